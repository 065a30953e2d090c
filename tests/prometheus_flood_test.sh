#!/usr/bin/env bash
# A registry limited to 1,000 names, flooded by four threads with the
# series of 10 million distinct paths, is scraped every second by a real
# Prometheus server whose scrape config sets `sample_limit: 1100`: every
# scrape must stay up, and the server's sum of the family and of the
# overflow name must equal the events counted. Usage:
#   tests/prometheus_flood_test.sh FIXTURE PROMETHEUS
# Both servers listen on 127.0.0.1 only, on free ports they pick
# themselves; both are stopped by PID on every way out, and the temporary
# directory goes with them.
set -euo pipefail
fixture=$1
prometheus=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=servers.sh
source "$here/servers.sh"

"$fixture" "$work/go" "$work/done.json" >"$work/fixture.json" 2>"$work/fixture.log" &
fixture_pid=$!
pids+=("$fixture_pid")
wait_for "$fixture_pid" "the fixture's start" test -s "$work/fixture.json" ||
  { cat "$work/fixture.log" >&2; exit 1; }
target_port=$(port_in "$work/fixture.json")

cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: flood
    sample_limit: 1100
    static_configs:
      - targets: ['127.0.0.1:$target_port']
YAML
start_prometheus "$prometheus" || exit 1

if ! python3 "$here/prometheus_flood_check.py" "$work/go" "$work/done.json" "$prometheus_port" \
  "$fixture_pid"; then
  echo "--- fixture log" >&2
  tail -n 20 "$work/fixture.log" >&2
  echo "--- prometheus log" >&2
  tail -n 20 "$work/prometheus.log" >&2
  exit 1
fi
