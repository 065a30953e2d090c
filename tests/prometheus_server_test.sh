#!/usr/bin/env bash
# A real Prometheus server scrapes the test endpoint, and its HTTP API must
# then hold every expected series with its exact value, no other series,
# and a healthy target. Usage:
#   tests/prometheus_server_test.sh FIXTURE PROMETHEUS [PROMTOOL]
# Both servers listen on 127.0.0.1 only, on free ports they pick themselves;
# both are stopped by PID on every way out, and the temporary directory goes
# with them.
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
wait_for "$fixture_pid" "the fixture's start" test -s "$work/fixture.json" ||
  { cat "$work/fixture.log" >&2; exit 1; }
target_port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["port"])' \
  "$work/fixture.json")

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
  --web.listen-address=127.0.0.1:0 --log.level=warn >"$work/prometheus.log" 2>&1 &
pids+=($!)
prometheus_port=$(listening_port "$!" Prometheus) || { cat "$work/prometheus.log" >&2; exit 1; }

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
