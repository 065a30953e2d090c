#!/usr/bin/env bash
# A real Prometheus server scrapes the test endpoint, and its HTTP API must
# then hold every expected series with its exact value, no other series,
# and a healthy target. Usage:
#   tests/prometheus_server_test.sh FIXTURE PROMETHEUS [PROMTOOL]
# Both servers listen on 127.0.0.1 only, on free ports; both are stopped by
# PID on every way out, and the temporary directory goes with them.
set -euo pipefail
fixture=$1
prometheus=$2
promtool=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=servers.sh
source "$here/servers.sh"

"$fixture" >"$work/fixture.json" 2>"$work/fixture.log" &
fixture_pid=$!
pids+=("$fixture_pid")
for _ in $(seq 100); do
  [ -s "$work/fixture.json" ] && break
  kill -0 "$fixture_pid" 2>/dev/null || { cat "$work/fixture.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/fixture.json" ] || { echo "the fixture did not start" >&2; exit 1; }
target_port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["port"])' \
  "$work/fixture.json")

prometheus_port=$(free_port)
cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: velnora
    static_configs:
      - targets: ['127.0.0.1:$target_port']
YAML
"$prometheus" --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" --log.level=warn \
  >"$work/prometheus.log" 2>&1 &
pids+=($!)

if ! python3 "$here/prometheus_server_check.py" "$work/fixture.json" "$prometheus_port"; then
  echo "--- prometheus log" >&2
  tail -n 20 "$work/prometheus.log" >&2
  exit 1
fi

if [ -n "$promtool" ]; then
  # A second opinion only: promtool's parser and lint rules differ from the
  # server's, so its verdict is shown, not enforced.
  python3 -c 'import sys, urllib.request
sys.stdout.buffer.write(urllib.request.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=10).read())' \
    "$target_port" >"$work/exposition.txt"
  echo "promtool check metrics says:"
  "$promtool" check metrics <"$work/exposition.txt" 2>&1 | head -n 5 || true
fi
