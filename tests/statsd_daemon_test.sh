#!/usr/bin/env bash
# The real StatsD daemon (statsd@0.9.0 from npm) judges the StatsD reporter:
# installs it once into a cache directory, starts it on 127.0.0.1 with a
# UDP server, a TCP server and its management port, each on a free port it
# picks itself, then runs the test binary (statsd_daemon_test.cpp) against
# it. Exits 77 (skipped) when node or npm is missing or npm cannot install
# the daemon. Usage:
#   tests/statsd_daemon_test.sh TEST_BINARY FALLBACK_CACHE_DIR [GTEST_ARG...]
# The cache is $VELNORA_NPM_CACHE, else ~/.cache/velnora when the home
# directory is writable, else FALLBACK_CACHE_DIR (in the build tree). The
# daemon is stopped by PID on every way out (servers.sh).
set -euo pipefail
binary=$1
fallback_cache=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
version=0.9.0

for tool in node npm python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (apt-get install nodejs npm python3)"
    exit 77
  fi
done

if [ -n "${VELNORA_NPM_CACHE:-}" ]; then
  cache=$VELNORA_NPM_CACHE
elif [ -n "${HOME:-}" ] && mkdir -p "$HOME/.cache/velnora" 2>/dev/null && [ -w "$HOME/.cache/velnora" ]; then
  cache=$HOME/.cache/velnora
else
  cache=$fallback_cache
fi
mkdir -p "$cache"
daemon_dir=$cache/statsd-$version
stats_js=$daemon_dir/node_modules/statsd/stats.js
# One install at a time; a finished one is renamed into place whole.
exec 9>"$cache/statsd-$version.lock"
flock 9
if [ ! -f "$stats_js" ]; then
  staging=$(mktemp -d "$cache/statsd-$version.XXXXXX")
  if ! timeout 300 npm install --prefix "$staging" --no-audit --no-fund --omit=optional \
    --ignore-scripts --no-save --loglevel=error "statsd@$version" >"$staging.log" 2>&1; then
    cat "$staging.log"
    rm -rf "$staging" "$staging.log"
    echo "skipped: npm could not install statsd@$version (is the npm registry reachable?)"
    exit 77
  fi
  rm -f "$staging.log"
  rm -rf "$daemon_dir"
  mv "$staging" "$daemon_dir"
fi
flock -u 9
installed=$(node -p "require('$daemon_dir/node_modules/statsd/package.json').version")
[ "$installed" = "$version" ] || { echo "the cache holds statsd $installed, not $version" >&2; exit 1; }

# shellcheck source=servers.sh
source "$here/servers.sh"

# Port "0" (a string: the daemon takes 0 for its default port) lets each
# server pick a free one. No flush within the test: counters stay as sent.
cat >"$work/config.js" <<JS
{
  servers: [
    { server: "./servers/udp", address: "127.0.0.1", port: "0" },
    { server: "./servers/tcp", address: "127.0.0.1", port: "0" }
  ],
  mgmt_address: "127.0.0.1",
  mgmt_port: "0",
  backends: ["$here/statsd_probe_backend.js"],
  flushInterval: 3600000,
  automaticConfigReload: false
}
JS
node "$stats_js" "$work/config.js" >"$work/daemon.log" 2>&1 &
daemon=$!
pids+=("$daemon")

all_up() {
  found=$(sockets_of "$daemon")
  [ "$(grep -c '^udp ' <<<"$found")" -eq 1 ] && [ "$(grep -c '^tcp ' <<<"$found")" -eq 2 ]
}
wait_for "$daemon" "the StatsD daemon listening" all_up || { cat "$work/daemon.log" >&2; exit 1; }
udp_port=$(sed -n 's/^udp //p' <<<"$found")
# Of the two TCP ports, the management one answers "ERROR" to a counter
# line, which the other takes as a counter of 0.
mapfile -t tcp_ports < <(sed -n 's/^tcp //p' <<<"$found")
mgmt_port=$(python3 - "${tcp_ports[@]}" <<'PY'
import socket, sys, time
ports = [int(p) for p in sys.argv[1:]]
conns = []
for port in ports:
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn.sendall(b"velnora_probe:0|c\n")
    conn.setblocking(False)
    conns.append(conn)
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    for port, conn in zip(ports, conns):
        try:
            if b"ERROR" in conn.recv(100):
                print(port)
                sys.exit(0)
        except BlockingIOError:
            pass
    time.sleep(0.05)
sys.exit("no port answered as the management port does")
PY
)
tcp_port=${tcp_ports[0]}
[ "$tcp_port" != "$mgmt_port" ] || tcp_port=${tcp_ports[1]}
echo "statsd $version (pid $daemon): udp $udp_port, tcp $tcp_port, management $mgmt_port"

status=0
VELNORA_STATSD_UDP_PORT=$udp_port VELNORA_STATSD_TCP_PORT=$tcp_port \
  VELNORA_STATSD_MGMT_PORT=$mgmt_port "$binary" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- daemon log" >&2
  tail -n 30 "$work/daemon.log" >&2
fi
exit "$status"
