#!/usr/bin/env bash
# A real Prometheus server scrapes the test endpoint and the example over
# HTTPS with basic auth, both configured by one web configuration file:
# - certificates made here with the openssl command-line tool (a CA, and a
#   server certificate for 127.0.0.1 that it signs), the bcrypt hash of a
#   fresh random password made here with libcrypt;
# - the fixture's target must be up with every value exact, scraped with
#   tls_config: {ca_file} and basic_auth: {username, password_file};
# - the example's target must be up the same way;
# - a job with a wrong password must be down, its lastError naming 401;
# - curl with no credential gets 401 and WWW-Authenticate, and plain HTTP to
#   the TLS port gets no 200.
# Usage: tests/prometheus_tls_test.sh FIXTURE EXAMPLE BCRYPT_HASH PROMETHEUS
# Exits 77 (skipped) when openssl or curl is missing. Every server listens on
# 127.0.0.1 only, on a free port it picks itself, and is stopped by PID on
# every way out.
set -euo pipefail
fixture=$1
example=$2
bcrypt_hash=$3
prometheus=$4
here=$(cd "$(dirname "$0")" && pwd)
for tool in openssl curl python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

# shellcheck source=servers.sh
source "$here/servers.sh"
cd "$work"

# The CA, and the server's certificate for 127.0.0.1 signed by it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=velnora test CA" -keyout ca.key -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>openssl.log
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2>>openssl.log
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1" >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>>openssl.log

# A random password, its hash at bcrypt's usual cost, and a wrong one.
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
printf '%s' "$password" >password
printf '%s' "wrong-$password" >wrong-password
hash=$(printf '%s' "$password" | "$bcrypt_hash" 10)
mkdir web
# Paths relative to the file's directory, as Prometheus's servers take them.
cat >web/web.yml <<YAML
tls_server_config:
  cert_file: ../server.pem
  key_file: ../server.key
  min_version: TLS12
basic_auth_users:
  prometheus: '$hash'
YAML

"$fixture" --web.config.file web/web.yml ca.pem prometheus password \
  >fixture.json 2>fixture.log &
pids+=($!)
wait_for "$!" "the fixture's start" test -s fixture.json || { cat fixture.log >&2; exit 1; }
"$example" --web.config.file web/web.yml 0 127.0.0.1 >example.out 2>&1 &
pids+=($!)
wait_for "$!" "the example's start" grep -q '^serving ' example.out || { cat example.out >&2; exit 1; }
fixture_port=$(port_in fixture.json)
example_port=$(sed -n 's|^serving https://127\.0\.0\.1:\([0-9]*\)/metrics$|\1|p' example.out)
[ -n "$example_port" ] || { echo "the example did not serve https:" >&2; cat example.out >&2; exit 1; }

# curl: no credential, a good one, and plain HTTP to the TLS port.
status=$(curl -sS --max-time 10 --cacert ca.pem -D headers -o body -w '%{http_code}' \
  "https://127.0.0.1:$example_port/metrics")
[ "$status" = 401 ] || { echo "no credential: HTTP $status, expected 401" >&2; exit 1; }
grep -qi '^WWW-Authenticate: Basic realm="velnora", charset="UTF-8"' headers ||
  { echo "no WWW-Authenticate in the 401:" >&2; cat headers >&2; exit 1; }
printf 'user = "prometheus:%s"\n' "$password" >curl.config
status=$(curl -sS --max-time 10 --cacert ca.pem -K curl.config -o body -w '%{http_code}' \
  "https://127.0.0.1:$example_port/metrics")
[ "$status" = 200 ] && grep -q '^# TYPE example_requests_total counter$' body ||
  { echo "good credential: HTTP $status" >&2; head -n 5 body >&2; exit 1; }
status=$(curl -sS --max-time 10 -o body -w '%{http_code}' "http://127.0.0.1:$example_port/metrics" \
  2>curl.err) || true
[ "$status" != 200 ] || { echo "plain HTTP to the TLS port got 200" >&2; exit 1; }
echo "curl: 401 with WWW-Authenticate without a credential, 200 with one;" \
  "plain HTTP to the TLS port: status '$status' ($(tr -d '\n' <curl.err))"

job() {  # job NAME PORT PASSWORD_FILE
  cat <<YAML
  - job_name: $1
    scheme: https
    tls_config:
      ca_file: $work/ca.pem
    basic_auth:
      username: prometheus
      password_file: $work/$3
    static_configs:
      - targets: ['127.0.0.1:$2']
YAML
}
{
  printf 'global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n'
  job velnora "$fixture_port" password
  job example "$example_port" password
  job wrong_password "$fixture_port" wrong-password
} >prometheus.yml
start_prometheus "$prometheus" || exit 1

if ! python3 "$here/prometheus_server_check.py" fixture.json "$prometheus_port" velnora; then
  echo "--- prometheus log" >&2
  tail -n 20 prometheus.log >&2
  exit 1
fi

# The example's target up, the wrong password's down with 401; bounded.
python3 - "$prometheus_port" <<'PY'
import json, sys, time, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
deadline = time.monotonic() + 60
state = {}
while time.monotonic() < deadline:
    with opener.open("http://127.0.0.1:%s/api/v1/targets" % sys.argv[1], timeout=20) as r:
        targets = json.load(r)["data"]["activeTargets"]
    state = {t["labels"]["job"]: (t["health"], t["lastError"]) for t in targets}
    example = state.get("example", ("unknown", ""))
    wrong = state.get("wrong_password", ("unknown", ""))
    if example == ("up", "") and wrong[0] == "down":
        break
    time.sleep(0.5)
else:
    sys.exit("targets did not settle within 60 s: %r" % state)
if "401" not in wrong[1]:
    sys.exit("the wrong password's target is down, but not for 401: %r" % wrong[1])
print("example: up; wrong password: down with %r" % wrong[1])
PY
