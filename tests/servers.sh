# Sourced by the tests that start real servers. Sets `work`, a temporary
# directory, and `pids`, to which each server's PID is added as it starts;
# on every way out each one still running is stopped (TERM, then KILL after
# 10 s), the last started first, and the directory is removed. Also keeps
# every request off any proxy, since every address is on this machine, and
# defines wait_for, sockets_of, ports_of, listening_port, port_in and
# start_prometheus.
#
# Servers are started on port 0, so that each picks a free port itself and
# no other process can take it between the choice and the bind; the test
# then reads which port the server listens on from /proc.

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy='*'

# How long, in seconds, a server may take to start; only a failing test
# waits so long.
patience=90

work=$(mktemp -d)
pids=()
stop() {
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM

# wait_for PID WHAT COMMAND...: runs COMMAND every 0.1 s until it succeeds.
# Fails, saying WHAT did not happen, once process PID has exited or after
# $patience seconds.
wait_for() {
  local pid=$1 what=$2 deadline=$((SECONDS + patience))
  shift 2
  until "$@"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$what: process $pid exited first" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "$what: not within $patience s" >&2
      return 1
    fi
    sleep 0.1
  done
}

# sockets_of PID: "tcp PORT" for each TCP port on which process PID
# listens and "udp PORT" for each UDP port it has bound, one a line.
sockets_of() {
  python3 - "$1" <<'PY'
import os, sys
pid = sys.argv[1]
try:
    inodes = set()
    for fd in os.listdir("/proc/%s/fd" % pid):
        try:
            link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
        except OSError:
            continue  # closed meanwhile
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    # The state that counts: 0A (LISTEN) for TCP, 07 (bound) for UDP.
    for table, kind, state in (("tcp", "tcp", "0A"), ("tcp6", "tcp", "0A"),
                               ("udp", "udp", "07"), ("udp6", "udp", "07")):
        with open("/proc/%s/net/%s" % (pid, table)) as f:
            next(f)  # the heading
            for line in f:
                fields = line.split()
                # local address:port in hex, state, inode
                if fields[3] == state and fields[9] in inodes:
                    print(kind, int(fields[1].rsplit(":", 1)[1], 16))
except OSError:
    pass  # the process is gone
PY
}

# ports_of PID: the TCP ports on which process PID listens, one a line.
ports_of() { sockets_of "$1" | sed -n 's/^tcp //p'; }

# listening_port PID WHAT: waits (as wait_for does) until process PID, a
# server started on port 0, listens on one TCP port, and prints that port.
listening_port() {
  local pid=$1 what=$2 port=""
  one_port() {
    port=$(ports_of "$pid")
    [ -n "$port" ] && [ "$(wc -l <<<"$port")" -eq 1 ]
  }
  wait_for "$pid" "$what listening" one_port || return 1
  echo "$port"
}

# port_in FILE: the "port" of the JSON object in FILE, as the tests'
# fixtures write it once they listen.
port_in() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["port"])' "$1"
}

# start_prometheus BINARY: starts the Prometheus server BINARY on
# $work/prometheus.yml, its data in $work/data and its log in
# $work/prometheus.log, listening on a free port of 127.0.0.1, which it
# sets `prometheus_port` to. Fails, printing the log, when the server does
# not listen (as listening_port waits).
start_prometheus() {
  "$1" --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
    --web.listen-address=127.0.0.1:0 --log.level=warn >"$work/prometheus.log" 2>&1 &
  pids+=($!)
  prometheus_port=$(listening_port "$!" Prometheus) || { cat "$work/prometheus.log" >&2; return 1; }
}
