#!/usr/bin/env bash
# HAProxy in front of the private Galera cluster of tests/support/galera.sh,
# with the shipped configuration db/galera/haproxy.cfg: only the frontend's
# address, the nodes' addresses and health ports and the stats socket are
# replaced.
#   haproxy.sh start DIR GALERA_DIR   starts HAProxy on a free loopback port
#                                     (written to DIR/port); the stats socket
#                                     is DIR/stats.sock
#   haproxy.sh stop DIR               stops it
#   haproxy.sh status DIR             each backend's state (UP, DOWN ...)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
cmd=${1:?usage: haproxy.sh start|stop|status DIR [GALERA_DIR]}
dir=${2:?usage: haproxy.sh start|stop|status DIR [GALERA_DIR]}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

find_haproxy() {
  for p in "$(command -v haproxy 2>/dev/null || true)" /usr/sbin/haproxy; do
    [ -n "$p" ] && [ -x "$p" ] && { echo "$p"; return 0; }
  done
  echo "haproxy.sh: haproxy (package haproxy) is not installed" >&2
  exit 1
}

stats() {
  python3 - "$dir/stats.sock" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(3)
s.connect(sys.argv[1])
s.sendall(b"show stat\n")
out = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    out += b
for line in out.decode().splitlines():
    f = line.split(",")
    if len(f) > 17 and f[0] == "galera" and f[1] not in ("FRONTEND", "BACKEND"):
        print(f[1], f[17])
EOF
}

case "$cmd" in
start)
  gdir=${3:?usage: haproxy.sh start DIR GALERA_DIR}
  gdir=$(cd "$gdir" && pwd)
  port=$(free_port)
  echo "$port" >"$dir/port"
  # The example's lines, with this run's addresses. The log goes to stderr,
  # kept in DIR/haproxy.log.
  awk -v port="$port" -v sock="$dir/stats.sock" -v gdir="$gdir" '
    function node_port(n, name,   line, f) {
      while ((getline line < (gdir "/node" n "/ports")) > 0)
        if (index(line, name "=") == 1) f = substr(line, length(name) + 2)
      close(gdir "/node" n "/ports")
      return f
    }
    /^ *stats socket / { sub(/stats socket [^ ]+/, "stats socket " sock) }
    /^ *bind / { sub(/bind [^ ]+/, "bind 127.0.0.1:" port) }
    /^ *default-server / { sub(/ port [0-9]+/, " port @HEALTH@") }
    /^ *server node[0-9]+ / {
      n = $2; sub(/node/, "", n)
      sub(/[0-9.]+:[0-9]+/, "127.0.0.1:" node_port(n, "sql"))
      $0 = $0 " port " node_port(n, "health")
    }
    { sub(/ port @HEALTH@/, ""); print }
  ' "$src/db/galera/haproxy.cfg" >"$dir/haproxy.cfg"
  "$(find_haproxy)" -c -q -f "$dir/haproxy.cfg" >"$dir/check.log" 2>&1 \
    || { cat "$dir/check.log" >&2; exit 1; }
  rm -f "$dir/stats.sock"
  setsid "$(find_haproxy)" -db -f "$dir/haproxy.cfg" >>"$dir/haproxy.log" 2>&1 &
  echo $! >"$dir/pid"
  # Also noted beside the cluster: stopping the cluster stops a balancer
  # whose test died before it could stop it.
  echo $! >>"$gdir/haproxy.pids"
  for _ in $(seq 1 100); do
    if [ -S "$dir/stats.sock" ] && python3 -c 'import socket,sys; s=socket.socket(); s.settimeout(1); s.connect(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null; then
      exit 0
    fi
    sleep 0.1
  done
  echo "haproxy.sh: HAProxy in $dir did not start" >&2
  tail -20 "$dir/haproxy.log" >&2 || true
  exit 1
  ;;
stop)
  if [ -s "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
  ;;
status)
  stats
  ;;
*)
  echo "usage: haproxy.sh start|stop|status DIR [GALERA_DIR]" >&2
  exit 2
  ;;
esac
