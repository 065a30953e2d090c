#!/usr/bin/env bash
# A long run that must lose nothing, judged by a real Prometheus: the soak
# program counts for SECONDS (60 unless given) into one registry, through
# short-lived threads, with counts that wrap 32 bits again and again and a
# reporter that drains now and then, while Prometheus scrapes it every
# second; then every series Prometheus holds must be exactly what was
# counted, every scrape up, and resident memory after the first quarter of
# the run may grow by at most 20%. Prints one verdict line.
# Usage: tests/soak.sh SOAK PROMETHEUS [SECONDS]
# Both servers listen on 127.0.0.1 only, on ports they pick themselves, and
# are stopped by PID on every way out.
set -euo pipefail
soak=$1
prometheus=$2
seconds=${3:-60}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=servers.sh
source "$here/servers.sh"

"$soak" "$seconds" "$work/result.json" >"$work/soak.json" 2>"$work/soak.log" &
soak_pid=$!
pids+=("$soak_pid")
wait_for "$soak_pid" "the soak's start" test -s "$work/soak.json" ||
  { cat "$work/soak.log" >&2; exit 1; }
target_port=$(port_in "$work/soak.json")

cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: soak
    static_configs:
      - targets: ['127.0.0.1:$target_port']
YAML
start_prometheus "$prometheus" || exit 1

# The run itself, then a bounded wait for its result.
patience=$((seconds + 120)) wait_for "$soak_pid" "the soak's end" test -s "$work/result.json" ||
  { cat "$work/soak.log" >&2; exit 1; }
if ! python3 "$here/soak_check.py" "$work/result.json" "$prometheus_port"; then
  echo "--- soak log" >&2
  tail -n 20 "$work/soak.log" >&2
  echo "--- prometheus log" >&2
  tail -n 20 "$work/prometheus.log" >&2
  exit 1
fi
