# Sourced by the tests that start real servers. Sets `work`, a temporary
# directory, and `pids`, to which each server's PID is added as it starts;
# on every way out each one still running is stopped (TERM, then KILL after
# 10 s), the last started first, and the directory is removed. Also keeps
# every request off any proxy, since every address is on this machine, and
# defines free_port.

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy='*'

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

# Prints a port of 127.0.0.1 that was free a moment ago; a server fails at
# once if it has been taken since.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
