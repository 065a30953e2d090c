#!/usr/bin/env bash
# The real Pushgateway and the real Prometheus server judge the Pushgateway
# client. Two gateways run: one over plain HTTP that a Prometheus server
# scrapes with `honor_labels: true`, and one over TLS with basic auth (the
# gateway's own web configuration, with certificates and a bcrypt hash made
# here). pushgateway_check.py then pushes through the fixture and checks
# what the gateways and the server hold. Usage:
#   tests/pushgateway_test.sh FIXTURE PUSHGATEWAY PROMETHEUS BCRYPT_HASH [EXAMPLE]
# EXAMPLE, velnora-push-example, is checked too when given; PROMTOOL in the
# environment, when set, then judges what the gateway serves for its push.
# Every server listens on 127.0.0.1 only, on a free port it picks itself,
# and is stopped by PID on every way out; the temporary directory goes with
# them.
set -euo pipefail
fixture=$1
pushgateway=$2
prometheus=$3
bcrypt_hash=$4
example=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=servers.sh
source "$here/servers.sh"

# The TLS gateways' certificates, signed by a CA made for this run, name
# localhost only and 127.0.0.1 only; a second CA signs nothing.
openssl_quiet() { openssl "$@" >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }; }
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl_quiet req -x509 "${ec[@]}" -days 2 -subj /CN=velnora-test-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem"
openssl_quiet req -x509 "${ec[@]}" -days 2 -subj /CN=velnora-other-ca \
  -keyout "$work/other-ca.key" -out "$work/other-ca.pem"
openssl_quiet req "${ec[@]}" -subj /CN=localhost -keyout "$work/server.key" -out "$work/server.csr"
for cert in server:DNS:localhost ip-server:IP:127.0.0.1; do
  name=${cert%%:*}
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "${cert#*:}" >"$work/$name.ext"
  openssl_quiet x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/$name.ext" -out "$work/$name.pem"
done
# A password and its bcrypt hash (libcrypt's), for the gateway's
# basic_auth_users; the lowest cost bcrypt takes keeps the test quick.
python3 -c 'import secrets; print(secrets.token_urlsafe(18), end="")' >"$work/password"
hash=$("$bcrypt_hash" 4 <"$work/password")
cat >"$work/web.yml" <<YAML
tls_server_config:
  cert_file: $work/server.pem
  key_file: $work/server.key
basic_auth_users:
  pusher: '$hash'
YAML
sed "s|/server.pem|/ip-server.pem|" "$work/web.yml" >"$work/ip-web.yml"

# gateway NAME [ARG...]: starts a gateway on a port it picks, logging to
# NAME.log, and sets `port` to that port.
gateway() {
  local name=$1
  shift
  "$pushgateway" --web.listen-address=127.0.0.1:0 --persistence.file= --log.level=warn "$@" \
    >"$work/$name.log" 2>&1 &
  pids+=($!)
  port=$(listening_port "$!" "the $name") || { cat "$work/$name.log" >&2; exit 1; }
}
gateway gateway
gateway_port=$port
gateway tls-gateway --web.config.file="$work/web.yml"
tls_port=$port
gateway ip-tls-gateway --web.config.file="$work/ip-web.yml"
ip_tls_port=$port

cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: pushgateway
    honor_labels: true
    static_configs:
      - targets: ['127.0.0.1:$gateway_port']
YAML
start_prometheus "$prometheus" || exit 1

if ! python3 "$here/pushgateway_check.py" "$fixture" "$gateway_port" "$tls_port:$ip_tls_port" \
  "$prometheus_port" "$work" ${example:+"$example"}; then
  for log in gateway tls-gateway ip-tls-gateway prometheus; do
    echo "--- $log log" >&2
    tail -n 20 "$work/$log.log" >&2
  done
  exit 1
fi
