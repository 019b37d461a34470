#!/usr/bin/env bash
# Private MariaDB server for the test suite and the local run.
#   mariadb.sh start DIR [CNF]   initialise DIR (once) and start mariadbd on DIR/sock
#                                and a free loopback port (written to DIR/port)
#   mariadb.sh stop DIR          stop the server started in DIR
#   mariadb.sh status DIR        exit 0 when it answers
# CNF is an extra option file with server settings. The server never uses the
# system's data directory, socket or option files.
set -euo pipefail

cmd=${1:?usage: mariadb.sh start|stop|status DIR [CNF]}
dir=${2:?usage: mariadb.sh start|stop|status DIR [CNF]}
cnf=${3:-}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
sock="$dir/sock"

find_bin() {
  for b in "$@"; do
    if command -v "$b" >/dev/null 2>&1; then command -v "$b"; return 0; fi
    for p in /usr/sbin /usr/bin; do [ -x "$p/$b" ] && { echo "$p/$b"; return 0; }; done
  done
  echo "mariadb.sh: none of $* found" >&2
  exit 1
}

alive() {
  [ -S "$sock" ] && "$(find_bin mariadb-admin mysqladmin)" --no-defaults --socket="$sock" \
      --user=root --connect-timeout=2 ping >/dev/null 2>&1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

case "$cmd" in
start)
  if alive; then exit 0; fi
  userarg=()
  [ "$(id -u)" = 0 ] && userarg=(--user=root)
  if [ ! -d "$dir/data/mysql" ]; then
    rm -rf "$dir/data"
    mkdir -p "$dir/tmp"
    "$(find_bin mariadb-install-db mysql_install_db)" --no-defaults "${userarg[@]}" \
      --datadir="$dir/data" --tmpdir="$dir/tmp" --auth-root-authentication-method=normal \
      --skip-test-db >"$dir/install.log" 2>&1 \
      || { cat "$dir/install.log" >&2; exit 1; }
  fi
  port=$(free_port)
  echo "$port" >"$dir/port"
  rm -f "$sock" "$dir/pid"
  # The option file, when given, replaces every other option file and sizes
  # the server itself.
  sizing=()
  [ -z "$cnf" ] && sizing=(--innodb-buffer-pool-size=128M --max-connections=1000)
  if [ -n "$cnf" ]; then
    set -- "$(find_bin mariadbd mysqld)" --defaults-file="$cnf"
  else
    set -- "$(find_bin mariadbd mysqld)" --no-defaults
  fi
  # A session of its own: signals meant for the process group of whoever
  # started it (a test, a shell) never reach the server. Temporary tables in
  # a folder of its own: servers started side by side never meet in /tmp.
  mkdir -p "$dir/tmp"
  setsid "$@" "${userarg[@]}" --datadir="$dir/data" --socket="$sock" \
    --pid-file="$dir/pid" --tmpdir="$dir/tmp" --bind-address=127.0.0.1 --port="$port" \
    --log-error="$dir/error.log" --skip-name-resolve "${sizing[@]}" \
    >/dev/null 2>&1 &
  for _ in $(seq 1 300); do
    if alive; then exit 0; fi
    sleep 0.1
  done
  echo "mariadb.sh: server in $dir did not start" >&2
  tail -20 "$dir/error.log" >&2 || true
  exit 1
  ;;
stop)
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
  ;;
status)
  alive
  ;;
*)
  echo "usage: mariadb.sh start|stop|status DIR [CNF]" >&2
  exit 2
  ;;
esac
