#!/usr/bin/env bash
# The example serves as a web configuration file with mutual TLS says,
# judged by a real Prometheus, curl and openssl s_client, and takes in
# changes to the file without a restart:
# - certificates made here with openssl: a CA, an RSA server certificate
#   for IP 127.0.0.1 (RSA, so that RSA key exchange is the server's to
#   refuse), a client certificate from the CA and one from a stranger CA;
# - Prometheus scraping with the client certificate: target up; without
#   one: target down;
# - curl: the configured headers on a 200, HTTP/1.1 even when offered
#   HTTP/2, no answer without a client certificate or with the stranger's;
# - s_client: TLS 1.1 refused with a protocol version alert even from a
#   client at security level 0, RSA key exchange and CBC refused, ECDHE
#   with AES-GCM and ChaCha20-Poly1305 served, a group outside the defaults
#   refused and X25519 served; each check whose suite, group or version
#   this openssl cannot offer is skipped with a SKIP line;
# - a renewed certificate served (its serial changes); a broken file, then
#   an emptied one (which would drop TLS), each answering every request 500
#   (never plain HTTP, never the metrics), so that Prometheus's target goes
#   down on the connection it keeps alive, each reported once on stderr; a
#   mended file served again and the target up, all without a restart.
# Usage: tests/web_config_server_test.sh EXAMPLE PROMETHEUS
# Exits 77 (skipped) when openssl, curl or python3 is missing. Every server
# listens on 127.0.0.1 only, on a free port, and is stopped by PID on every
# way out; every wait is bounded.
set -euo pipefail
example=$1
prometheus=$2
here=$(cd "$(dirname "$0")" && pwd)
for tool in openssl curl python3 timeout; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

# shellcheck source=servers.sh
source "$here/servers.sh"
cd "$work"

fail() {
  echo "$*" >&2
  echo "--- example's stderr" >&2
  cat example.err >&2 || true
  exit 1
}

# Runs until CONDITION (a command) succeeds, for at most 30 s.
eventually() {
  for _ in $(seq 150); do
    "$@" && return 0
    sleep 0.2
  done
  "$@"
}

ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
ca_ext=(-addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
openssl req -x509 "${ec[@]}" -days 2 -subj "/CN=velnora test CA" -keyout ca.key -out ca.pem \
  "${ca_ext[@]}" 2>>openssl.log
openssl req -x509 "${ec[@]}" -days 2 -subj "/CN=stranger CA" -keyout stranger-ca.key \
  -out stranger-ca.pem "${ca_ext[@]}" 2>>openssl.log
# sign NAME CA EXTENSIONS KEY_OPTIONS...: NAME.pem and NAME.key signed by CA.
sign() {
  local name=$1 ca=$2 extensions=$3
  shift 3
  openssl req -new "$@" -nodes -subj "/CN=$name" -keyout "$name.key" -out "$name.csr" \
    2>>openssl.log
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "$extensions" >"$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 2 -extfile "$name.ext" -out "$name.pem" 2>>openssl.log
}
server_ext=$'keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1'
client_ext=$'keyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\nsubjectAltName=DNS:prometheus.test'
sign server ca "$server_ext" -newkey rsa:2048
sign client ca "$client_ext" "${ec[@]:0:4}"
sign stranger stranger-ca "$client_ext" "${ec[@]:0:4}"

mkdir web
good_config='tls_server_config:
  cert_file: ../server.pem
  key_file: ../server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ../ca.pem
  client_allowed_sans: [prometheus.test]
http_server_config:
  http2: true
  headers:
    Strict-Transport-Security: max-age=31536000
    X-Content-Type-Options: nosniff'
# As an operator should: a new file renamed over the old one.
write_config() {
  printf '%s\n' "$1" >web/web.yml.new
  mv web/web.yml.new web/web.yml
}
write_config "$good_config"

"$example" --web.config.file web/web.yml 0 127.0.0.1 >example.out 2>example.err &
pids+=($!)
eventually grep -q '^serving ' example.out || fail "the example did not start"
port=$(sed -n 's|^serving https://127\.0\.0\.1:\([0-9]*\)/metrics$|\1|p' example.out)
[ -n "$port" ] || fail "the example did not serve https: $(cat example.out)"
url="https://127.0.0.1:$port/metrics"

client=(--cacert ca.pem --cert client.pem --key client.key)
# The status of a GET with the client certificate, "000" when none came.
status() { curl -sS --max-time 10 "${client[@]}" -o /dev/null -w '%{http_code}' "$url" 2>/dev/null || true; }

# --- curl -------------------------------------------------------------------
code=$(curl -sS --max-time 10 "${client[@]}" --http2 -D headers -o body \
  -w '%{http_code} %{http_version}' "$url")
[ "$code" = "200 1.1" ] || fail "with the client certificate and HTTP/2 offered: '$code'"
if ! grep -qi '^Strict-Transport-Security: max-age=31536000' headers ||
  ! grep -qi '^X-Content-Type-Options: nosniff' headers; then
  fail "the configured headers are missing: $(cat headers)"
fi
grep -q '^# TYPE example_requests_total counter$' body || fail "not the example's counts"
for who in none stranger; do
  extra=()
  [ "$who" = stranger ] && extra=(--cert stranger.pem --key stranger.key)
  code=$(curl -sS --max-time 10 --cacert ca.pem "${extra[@]}" -o /dev/null -w '%{http_code}' \
    "$url" 2>/dev/null) || true
  [ "$code" != 200 ] || fail "a client with certificate '$who' was served"
done
code=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/metrics" \
  2>/dev/null) || true
[ "$code" != 200 ] || fail "plain HTTP was served"
echo "curl: 200 over HTTP/1.1 with the headers; no certificate, a stranger's and plain HTTP refused"

# --- openssl s_client ---------------------------------------------------------
# What the client cannot offer is skipped with a SKIP line, never failed,
# and the other checks go on: which suites, groups and versions this openssl
# has depends on its build and the system's policy (OPENSSL_CONF).
openssl_version=$(openssl version)
skipped=0
skip() {
  echo "SKIP: $*"
  skipped=$((skipped + 1))
}
# handshake OPTIONS...: s_client's output for one handshake, with the client
# certificate.
handshake() {
  timeout 20 openssl s_client -connect "127.0.0.1:$port" -CAfile ca.pem -cert client.pem \
    -key client.key "$@" </dev/null 2>&1 || true
}
# The suite a handshake's output shows agreed on, "(NONE)" or nothing when
# it failed.
suite_of() { sed -n 's/^New, [^,]*, Cipher is \(.*\)$/\1/p' <<<"$1" | head -n 1; }
negotiated() { suite_of "$(handshake "$@")"; }
# cannot_offer VERSION LIST [SUITE...]: why s_client with the version option
# VERSION (-tls1_2, ...) and `-cipher LIST` cannot offer each SUITE, or any
# suite when none is named; nothing when it can. `-cipher` drops a name
# this openssl lacks without a word as long as another is left, and a suite
# it has may still be left out at that version or security level: `openssl
# ciphers -s` lists what would be offered.
cannot_offer() {
  local version=$1 list=$2 offered name
  shift 2
  offered=$(openssl ciphers -s "$version" "$list" 2>/dev/null) || true
  if [ -z "$offered" ]; then
    echo "the client offers no suite with s_client $version and the list '$list' ($openssl_version)"
    return
  fi
  for name in "$@"; do
    case ":$offered:" in
      *":$name:"*) ;;
      *) echo "the client cannot offer $name with s_client $version ($openssl_version)" && return ;;
    esac
  done
}
reason=$(cannot_offer -tls1_1 'DEFAULT:@SECLEVEL=0')
if [ -n "$reason" ]; then
  skip "TLS 1.1 refused by version: $reason"
else
  old=$(handshake -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0')
  grep -q 'alert protocol version' <<<"$old" || fail "TLS 1.1 was not refused by version: $old"
fi
for suite in AES128-SHA AES256-GCM-SHA384 ECDHE-RSA-AES128-SHA ECDHE-RSA-AES128-SHA256; do
  reason=$(cannot_offer -tls1_2 "$suite" "$suite")
  if [ -n "$reason" ]; then
    skip "the weak suite $suite refused: $reason"
    continue
  fi
  got=$(negotiated -tls1_2 -cipher "$suite")
  [ -z "$got" ] || [ "$got" = "(NONE)" ] || fail "the weak suite $suite was negotiated"
done
for suite in ECDHE-RSA-AES128-GCM-SHA256 ECDHE-RSA-CHACHA20-POLY1305; do
  reason=$(cannot_offer -tls1_2 "$suite" "$suite")
  if [ -n "$reason" ]; then
    skip "$suite served: $reason"
    continue
  fi
  [ "$(negotiated -tls1_2 -cipher "$suite")" = "$suite" ] || fail "$suite was not served"
done
# A group is looked for by s_client itself, which names one it lacks and
# stops before connecting.
reason=$(cannot_offer -tls1_3 DEFAULT)
if [ -n "$reason" ]; then
  skip "the groups X448 and X25519 over TLS 1.3: $reason"
else
  out=$(handshake -tls1_3 -groups X448)
  if grep -q 'SSL_CONF_cmd(-groups' <<<"$out"; then
    skip "the group X448 refused: the client cannot offer X448 ($openssl_version)"
  else
    got=$(suite_of "$out")
    [ -z "$got" ] || [ "$got" = "(NONE)" ] || fail "the group X448, not among Go's, was used"
  fi
  out=$(handshake -tls1_3 -groups X25519)
  if grep -q 'SSL_CONF_cmd(-groups' <<<"$out"; then
    skip "the group X25519 served: the client cannot offer X25519 ($openssl_version)"
  else
    # Whichever TLS 1.3 suite the system's policy leaves: the group is the point.
    if ! grep -q '^New, TLSv1.3, Cipher is TLS_' <<<"$out" ||
      ! grep -q '^Server Temp Key: X25519' <<<"$out"; then
      fail "the group X25519 was refused: $out"
    fi
  fi
fi
echo "s_client: TLS 1.1 refused by version; RSA key exchange and CBC refused; ECDHE AES-GCM and" \
  "ChaCha20-Poly1305 served; X448 refused, X25519 served; $skipped of these skipped"

# --- Prometheus ----------------------------------------------------------------
cat >prometheus.yml <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: with_certificate
    scheme: https
    tls_config: {ca_file: $work/ca.pem, cert_file: $work/client.pem, key_file: $work/client.key}
    static_configs: [{targets: ['127.0.0.1:$port']}]
  - job_name: without_certificate
    scheme: https
    tls_config: {ca_file: $work/ca.pem}
    static_configs: [{targets: ['127.0.0.1:$port']}]
YAML
start_prometheus "$prometheus" || fail "Prometheus did not start"
# targets WITH WITHOUT [ERROR]: waits up to 60 s for Prometheus to see the
# job with a client certificate as WITH (up, down) and the one without as
# WITHOUT, the first's last error holding ERROR when given; prints what it
# saw.
targets() {
  python3 - "$prometheus_port" "$@" <<'PY' || { tail -n 20 prometheus.log >&2; fail "Prometheus did not judge"; }
import json, sys, time, urllib.request
port, want_with, want_without = sys.argv[1:4]
error = sys.argv[4] if len(sys.argv) > 4 else ""
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
deadline = time.monotonic() + 60
state = {}
while time.monotonic() < deadline:
    try:
        with opener.open("http://127.0.0.1:%s/api/v1/targets" % port, timeout=20) as r:
            targets = json.load(r)["data"]["activeTargets"]
    except OSError:
        time.sleep(0.5)
        continue
    state = {t["labels"]["job"]: (t["health"], t["lastError"]) for t in targets}
    with_certificate = state.get("with_certificate", ("", ""))
    if with_certificate[0] == want_with and error in with_certificate[1] and \
            state.get("without_certificate", ("",))[0] == want_without:
        break
    time.sleep(0.5)
else:
    sys.exit("targets did not settle within 60 s: %r" % state)
print("prometheus: with a client certificate %s%s; without one %s (%s)"
      % (want_with, " (%s)" % state["with_certificate"][1] if error else "", want_without,
         state["without_certificate"][1]))
PY
}
targets up down

# --- Reloading ------------------------------------------------------------------
serial() {
  handshake | openssl x509 -noout -serial 2>/dev/null || true
}
before=$(serial)
[ -n "$before" ] || fail "no serial served"
cp server.pem old-server.pem
cp server.key old-server.key
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout renewed.key \
  -out renewed.csr 2>>openssl.log
printf '%s\n' "basicConstraints=critical,CA:FALSE" "$server_ext" >renewed.ext
openssl x509 -req -in renewed.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" \
  -days 2 -extfile renewed.ext -out renewed.pem 2>>openssl.log
mv renewed.key server.key
mv renewed.pem server.pem
renewed() { [ "$(serial)" != "$before" ] && [ -n "$(serial)" ]; }
eventually renewed || fail "the renewed certificate was not served"
echo "reload: $before, then $(serial)"

served() { [ "$(status)" = 200 ]; }
refused() { [ "$(status)" = 500 ]; }
# refuses WHAT: every request is answered 500 while the file is refused,
# checked again at every connection for a few seconds, and never plain
# HTTP; Prometheus's target goes down on a 500.
refuses() {
  eventually refused || fail "$1: requests were not answered 500"
  for _ in $(seq 15); do
    code=$(curl -sS --max-time 10 "${client[@]}" -o body -w '%{http_code}' "$url" 2>/dev/null) || true
    [ "$code" = 500 ] || fail "$1: a request got '$code'"
    ! grep -q example_requests_total body || fail "$1: the metrics were served"
    code=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/metrics" \
      2>/dev/null) || true
    [ "$code" != 200 ] || fail "$1: fell back to plain HTTP"
    sleep 0.2
  done
  targets down down "500"
}

write_config 'tls_server_config: [broken'
refuses "a broken file"
[ "$(grep -c 'cannot be used' example.err)" = 1 ] ||
  fail "the broken file was not reported exactly once"
write_config "$good_config"
eventually served || fail "the mended file was not served"
targets up down

# Emptied in place, as `: > web.yml` does: it would drop TLS.
: >web/web.yml
refuses "an emptied file"
[ "$(grep -c 'cannot be used' example.err)" = 2 ] ||
  fail "the emptied file was not reported exactly once"
grep -q 'would serve without TLS' example.err || fail "the emptied file's report names no TLS"
write_config "$good_config"
eventually served || fail "the mended file was not served"
targets up down
[ "$(grep -c 'reloaded' example.err)" -ge 3 ] || fail "the changes were not reported"
kill -0 "${pids[0]}" || fail "the example is no longer running"
echo "reload: broken, then emptied: every request 500, target down, each reported once; mended," \
  "served again; stderr:"
sed 's/^/  /' example.err
