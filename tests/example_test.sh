#!/usr/bin/env bash
# The example program serves its counts: started on a free loopback port,
# it answers scrapes with both of its families of series and exits 0 on
# SIGTERM.
# It takes its arguments strictly: each bad one gets the usage line and
# exit 2, a web configuration path that is a directory, a fifo or missing
# exits 1 naming it, and an IPv6 address is printed in brackets.
# What it serves must also pass `promtool check metrics` with no finding at
# all, when PROMTOOL is given.
# Usage: tests/example_test.sh EXAMPLE [PROMTOOL]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=servers.sh
source "$here/servers.sh"

# stopped PID: waits (as wait_for does) for process PID to exit after a
# TERM, and fails unless it exited 0.
stopped() {
  local pid=$1 status=0
  kill -TERM "$pid"
  exited() { ! kill -0 "$pid" 2>/dev/null; }
  local deadline=$((SECONDS + patience))
  until exited; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "the example did not exit on TERM" >&2; return 1; }
    sleep 0.1
  done
  wait "$pid" || status=$?
  # Reaped: no PID of it is left to stop.
  local kept=() other
  for other in "${pids[@]}"; do
    [ "$other" = "$pid" ] || kept+=("$other")
  done
  pids=("${kept[@]}")
  [ "$status" -eq 0 ] || { echo "the example exited with status $status" >&2; return 1; }
}

# Bad argument lists, as ARG|ARG|... with <empty> for an empty argument:
# none may start a server (the timeout would tell). Help is asked for by the
# first argument only: elsewhere "-h" and "--help" are bad arguments.
bad_arguments=(
  ''
  '9464abc' '0x10' '1.5' '70000' '65536' '-1' '+80' ' 80' '80 ' '1e3' '٣' '0|localhost' '0|127.1'
  '0|[::1]' '0|<empty>' '<empty>' '0|127.0.0.1|extra' '--web.config.file' '--web.config.file=' '--web.config.file|0'
  '--port|0' '0|-h' '0|--help'
)
for case in "${bad_arguments[@]}"; do
  IFS='|' read -r -a args <<<"$case"
  [ -n "$case" ] || args=()
  for i in "${!args[@]}"; do
    [ "${args[$i]}" != '<empty>' ] || args[$i]=''
  done
  status=0
  timeout "$patience" "$1" "${args[@]}" >"$work/bad.out" 2>"$work/bad.err" </dev/null || status=$?
  if [ "$status" -ne 2 ] || ! grep -q '^usage: .* \[--web.config.file FILE\] PORT \[ADDRESS\]$' "$work/bad.err"; then
    echo "arguments '$case': exit $status (expected 2 and the usage line); stderr:" >&2
    cat "$work/bad.err" >&2
    exit 1
  fi
  if [ -s "$work/bad.out" ]; then
    echo "arguments '$case' printed on stdout:" >&2
    cat "$work/bad.out" >&2
    exit 1
  fi
done
echo "${#bad_arguments[@]} bad argument lists: usage and exit 2"

# A web configuration path that is not a readable regular file stops the
# example with exit 1 and a message naming it: nothing is served, neither
# plain HTTP nor without auth.
mkdir "$work/web-dir"
mkfifo "$work/web-fifo"
for config in "$work/web-dir" "$work/web-fifo" "$work/web-missing"; do
  status=0
  timeout 10 "$1" --web.config.file "$config" 0 >"$work/bad.out" 2>"$work/bad.err" </dev/null ||
    status=$?
  if grep -q 'built without velnora::web_config' "$work/bad.err"; then
    echo "web configuration files: skipped, the example has no web_config"
    break
  fi
  if [ "$status" -ne 1 ] || ! grep -qF "\"$config\"" "$work/bad.err" || [ -s "$work/bad.out" ]; then
    echo "--web.config.file $config: exit $status (expected 1 naming it, nothing served)" >&2
    cat "$work/bad.out" "$work/bad.err" >&2
    exit 1
  fi
  echo "--web.config.file ${config##*/}: $(cat "$work/bad.err")"
done

# A started example prints its URL; IPv6 in brackets, when this machine has
# an IPv6 loopback.
if python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
  "$1" 0 ::1 >"$work/out6" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_for "$pid" "the example's start on ::1" grep -q '^serving ' "$work/out6" ||
    { cat "$work/out6" >&2; exit 1; }
  grep -Eq '^serving http://\[::1\]:[0-9]+/metrics$' "$work/out6" ||
    { echo "IPv6 URL not in brackets:" >&2; cat "$work/out6" >&2; exit 1; }
  stopped "$pid"
  echo "on ::1: $(cat "$work/out6")"
fi

"$1" 0 127.0.0.1 >"$work/out" 2>&1 &
pid=$!
pids+=("$pid")
wait_for "$pid" "the example's start" grep -q '^serving ' "$work/out" ||
  { cat "$work/out" >&2; exit 1; }
port=$(sed -n 's|^serving http://127\.0\.0\.1:\([0-9]*\)/metrics$|\1|p' "$work/out")
[ -n "$port" ] || { echo "no URL where the example serves:" >&2; cat "$work/out" >&2; exit 1; }
# Scraped until its threads have counted a request on the first route and
# bytes in, within a deadline: they run only once the machine lets them.
python3 - "$port" "$patience" "$work/exposition.txt" <<'PY'
import sys, time, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
deadline = time.monotonic() + int(sys.argv[2])
while True:
    with opener.open("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=10) as reply:
        body = reply.read().decode()
        assert reply.status == 200, reply.status
        assert reply.headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    for line in ("# TYPE example_requests_total counter", "# TYPE example_bytes_total counter"):
        assert line in body.splitlines(), body
    if 'example_requests_total{method="GET",route="/"} ' in body and \
            'example_bytes_total{direction="in"} ' in body:
        break
    assert time.monotonic() < deadline, "nothing counted within %s s: %s" % (sys.argv[2], body)
    time.sleep(0.05)
open(sys.argv[3], "w").write(body)
print("the example answered with", len(body.splitlines()), "lines")
PY
if [ -n "${2:-}" ]; then
  # promtool's lint of counters, help texts and names: any finding fails.
  findings=$("$2" check metrics <"$work/exposition.txt" 2>&1) || true
  if [ -n "$findings" ]; then
    echo "promtool check metrics found:" >&2
    echo "$findings" >&2
    exit 1
  fi
  echo "promtool check metrics: no finding"
else
  echo "promtool check metrics skipped: no PROMTOOL given (promtool not found)"
fi
stopped "$pid"
