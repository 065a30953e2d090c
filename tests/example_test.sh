#!/usr/bin/env bash
# The example program serves its counts: started on a free loopback port,
# it answers one scrape with both of its families and exits 0 on SIGTERM.
# Usage: tests/example_test.sh EXAMPLE
set -euo pipefail
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
work=$(mktemp -d)
pid=""
stop() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM

"$1" 0 127.0.0.1 >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q '^serving ' "$work/out" && break
  sleep 0.1
done
port=$(sed -n 's|^serving http://127\.0\.0\.1:\([0-9]*\)/metrics$|\1|p' "$work/out")
[ -n "$port" ] || { echo "the example did not start:" >&2; cat "$work/out" >&2; exit 1; }
sleep 0.2  # let its threads count a little
python3 - "$port" <<'PY'
import sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
with opener.open("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=10) as reply:
    body = reply.read().decode()
    assert reply.status == 200, reply.status
    assert reply.headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
for line in ("# TYPE example_requests counter", "# TYPE example_bytes counter"):
    assert line in body.splitlines(), body
assert 'example_requests{route="GET /"} ' in body and 'example_bytes{direction="in"} ' in body, body
print("the example answered with", len(body.splitlines()), "lines")
PY
kill -TERM "$pid"
status=0
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || { echo "the example exited with status $status" >&2; exit 1; }
