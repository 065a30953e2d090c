#!/usr/bin/env bash
# A real Prometheus server scrapes the test endpoint, and its HTTP API must
# then hold every expected series with its exact value, no other series,
# and a healthy target. The server asks for OpenMetrics first, as it does by
# default from 2.42 on, so the scrape is in OpenMetrics. The same server also
# scrapes a small fake target that serves one OpenMetrics body whole and the
# same body cut short of its `# EOF`: the cut one must take its target down,
# with none of its samples stored. Usage:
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
target_port=$(port_in "$work/fixture.json")

# The fake target: /whole answers an OpenMetrics body, /cut the same less
# its last line; it stops by itself after $patience s and more.
python3 - "$work/fake.port" "$((patience * 3))" >"$work/fake.log" 2>&1 <<'PY' &
import http.server, os, sys, threading
body = (b"# HELP cut_events Events\n# TYPE cut_events counter\n"
        b'cut_events_total{kind="a"} 3\ncut_events_total{kind="b"} 4\n# EOF\n')
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        text = body if self.path == "/whole" else body[: body.rindex(b"# EOF")]
        self.send_response(200)
        self.send_header("Content-Type",
                         "application/openmetrics-text; version=1.0.0; charset=utf-8")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Timer(float(sys.argv[2]), server.shutdown).start()
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
PY
fake_pid=$!
pids+=("$fake_pid")
wait_for "$fake_pid" "the fake target's start" test -s "$work/fake.port" ||
  { cat "$work/fake.log" >&2; exit 1; }
fake_port=$(cat "$work/fake.port")

cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: velnora
    static_configs:
      - targets: ['127.0.0.1:$target_port']
  - job_name: whole
    metrics_path: /whole
    static_configs:
      - targets: ['127.0.0.1:$fake_port']
  - job_name: cut
    metrics_path: /cut
    static_configs:
      - targets: ['127.0.0.1:$fake_port']
YAML
start_prometheus "$prometheus" || exit 1

if ! python3 "$here/prometheus_server_check.py" "$work/fixture.json" "$prometheus_port"; then
  echo "--- prometheus log" >&2
  tail -n 20 "$work/prometheus.log" >&2
  exit 1
fi

# The body cut short of its `# EOF` is refused whole; the whole one is
# stored, so that the fake target is known to work.
if ! HERE="$here" python3 - "$prometheus_port" <<'PY'
import os, sys, time
sys.path.insert(0, os.environ["HERE"])
from prometheus_server_check import api, query
port = int(sys.argv[1])
deadline = time.monotonic() + 90
state = None
while time.monotonic() < deadline:
    targets = {t["labels"]["job"]: t for t in api(port, "targets")["activeTargets"]}
    cut, whole = targets.get("cut"), targets.get("whole")
    state = (cut, whole)
    if (cut and whole and cut["lastScrape"] != "0001-01-01T00:00:00Z"
            and whole["health"] == "up" and cut["health"] == "down"
            and query(port, 'cut_events_total{job="whole"}')):
        break
    time.sleep(0.5)
else:
    sys.exit("FAIL: the cut body did not take its target down within 90 s: %s" % (state,))
stored = [s["metric"] for s in query(port, '{job="cut",__name__=~"cut_.*"}')]
if stored:
    sys.exit("FAIL: samples of the cut body were stored: %s" % stored)
print("the body cut short of its # EOF was refused: %s" % cut["lastError"])
PY
then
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
