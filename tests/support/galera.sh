#!/usr/bin/env bash
# Private three-node MariaDB Galera cluster on loopback, for the cluster tests
# and the local cluster run.
#   galera.sh start DIR             a new cluster in DIR (anything there before is
#                                   removed): node 1 bootstrapped with
#                                   --wsrep-new-cluster, nodes 2 and 3 joined by
#                                   rsync state transfer, each with a health
#                                   responder for the load balancer
#   galera.sh stop DIR              stops every node and responder of DIR
#   galera.sh start-node DIR N      starts node N again; it joins the running
#                                   cluster (incremental state transfer when its
#                                   data are recent)
#   galera.sh stop-node DIR N       clean shutdown of node N
#   galera.sh kill-node DIR N       SIGKILL of node N
#   galera.sh status DIR            each node's cluster status and state
#
# Node N lives in DIR/nodeN (data, sock, pid, error.log, node.cnf) and its
# ports are in DIR/nodeN/ports as "name=value" lines: sql (client port),
# galera (group communication), ist, sst and health (HTTP responder). The
# nodes never use the system's data directory, socket or option files.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
cmd=${1:?usage: galera.sh start|stop|start-node|stop-node|kill-node|status DIR [N]}
dir=${2:?usage: galera.sh start|stop|start-node|stop-node|kill-node|status DIR [N]}
nodes=3
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

find_bin() {
  for b in "$@"; do
    if command -v "$b" >/dev/null 2>&1; then command -v "$b"; return 0; fi
    for p in /usr/sbin /usr/bin; do [ -x "$p/$b" ] && { echo "$p/$b"; return 0; }; done
  done
  echo "galera.sh: none of $* found" >&2
  exit 1
}

provider=
for p in /usr/lib/galera/libgalera_smm.so /usr/lib/libgalera_smm.so \
         /usr/lib/x86_64-linux-gnu/galera/libgalera_smm.so; do
  [ -f "$p" ] && { provider=$p; break; }
done

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

port_of() {  # node, name
  sed -n "s/^$2=//p" "$dir/node$1/ports"
}

client() {  # node, client arguments...
  local n=$1
  shift
  "$(find_bin mariadb mysql)" --no-defaults --socket="$dir/node$n/sock" --user=root \
    --connect-timeout=2 "$@"
}

# "Primary 4" for a node in the primary component and synced.
node_state() {
  client "$1" -N -B -e "SELECT MAX(IF(VARIABLE_NAME='WSREP_CLUSTER_STATUS', VARIABLE_VALUE, NULL)),
      MAX(IF(VARIABLE_NAME='WSREP_LOCAL_STATE', VARIABLE_VALUE, NULL))
      FROM information_schema.GLOBAL_STATUS
      WHERE VARIABLE_NAME IN ('WSREP_CLUSTER_STATUS', 'WSREP_LOCAL_STATE')" 2>/dev/null \
    | tr '\t' ' '
}

# Run by root, the nodes run as the database's system user: the state
# transfer's rsync daemon started as root would drop to nobody and could not
# write the joiner's data folder.
userarg=()
run_as=
if [ "$(id -u)" = 0 ]; then
  run_as=mysql
  id "$run_as" >/dev/null 2>&1 || run_as=root
  userarg=(--user="$run_as")
fi

node_pid() { [ -s "$dir/node$1/pid" ] && cat "$dir/node$1/pid"; }

node_alive() {
  local pid
  pid=$(node_pid "$1") || return 1
  kill -0 "$pid" 2>/dev/null
}

# The option file of node N: the system's settings (db/mariadb.cnf), sized
# down for three nodes on one small machine, and the replication settings.
write_cnf() {
  local n=$1 d=$dir/node$1 members=
  for i in $(seq 1 $nodes); do
    members+="${members:+,}127.0.0.1:$(port_of "$i" galera)"
  done
  cat >"$d/node.cnf" <<EOF
!include $src/db/mariadb.cnf
[mariadbd]
innodb_buffer_pool_size = 64M
innodb_log_file_size = 48M
innodb_log_buffer_size = 8M
max_connections = 400
# Galera replicates rows and needs InnoDB's interleaved auto-increment locks.
binlog_format = ROW
default_storage_engine = InnoDB
innodb_autoinc_lock_mode = 2
wsrep_on = ON
wsrep_provider = $provider
wsrep_cluster_name = zelk-test
wsrep_node_name = node$n
wsrep_node_address = 127.0.0.1
wsrep_node_incoming_address = 127.0.0.1:$(port_of "$n" sql)
wsrep_cluster_address = gcomm://$members
wsrep_sst_method = rsync
wsrep_sst_receive_address = 127.0.0.1:$(port_of "$n" sst)
wsrep_slave_threads = 2
# Loopback ports of this node; a small write-set cache; a dead peer is
# declared gone after 3 to 6 seconds instead of the default 5 to 15.
wsrep_provider_options = "gmcast.listen_addr=tcp://127.0.0.1:$(port_of "$n" galera);ist.recv_addr=127.0.0.1:$(port_of "$n" ist);gcache.size=64M;gcache.page_size=16M;evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S;evs.install_timeout=PT6S;evs.keepalive_period=PT1S"
EOF
}

start_responder() {
  local n=$1 d=$dir/node$1
  if [ -s "$d/health.pid" ] && kill -0 "$(cat "$d/health.pid")" 2>/dev/null; then return 0; fi
  setsid python3 "$src/db/galera/galera-health" --bind 127.0.0.1 --port "$(port_of "$n" health)" \
    --socket "$d/sock" --user root >>"$d/health.log" 2>&1 &
  echo $! >"$d/health.pid"
}

stop_responder() {
  local d=$dir/node$1
  [ -s "$d/health.pid" ] && kill "$(cat "$d/health.pid")" 2>/dev/null || true
  rm -f "$d/health.pid"
}

# Starts node N (extra mariadbd arguments after it) and waits until it is
# synced in the primary component.
start_node() {
  local n=$1 d=$dir/node$1
  shift
  if node_alive "$n" && [ "$(node_state "$n")" = "Primary 4" ]; then return 0; fi
  rm -f "$d/sock"
  # A session of its own (signals for the starter's process group never reach
  # it); temporary files in a folder of its own.
  setsid "$(find_bin mariadbd mysqld)" --defaults-file="$d/node.cnf" "${userarg[@]}" \
    --datadir="$d/data" --socket="$d/sock" --pid-file="$d/pid" --tmpdir="$d/tmp" \
    --bind-address=127.0.0.1 --port="$(port_of "$n" sql)" --log-error="$d/error.log" "$@" \
    >/dev/null 2>&1 &
  local starter=$!
  for _ in $(seq 1 1200); do
    if [ "$(node_state "$n")" = "Primary 4" ]; then
      start_responder "$n"
      return 0
    fi
    # The server ended (a failed join): no use waiting.
    if ! kill -0 "$starter" 2>/dev/null && ! node_alive "$n"; then break; fi
    sleep 0.1
  done
  echo "galera.sh: node $n in $dir did not join the cluster" >&2
  tail -25 "$d/error.log" >&2 || true
  return 1
}

stop_node() {
  local n=$1 pid
  stop_responder "$n"
  pid=$(node_pid "$n") || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/node$n/pid"
}

kill_node() {
  local n=$1 pid
  pid=$(node_pid "$n") || return 0
  kill -9 "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$dir/node$n/pid"
}

case "$cmd" in
start)
  [ -n "$provider" ] || { echo "galera.sh: the wsrep provider (package galera-4) is not installed" >&2; exit 1; }
  for i in $(seq 1 $nodes); do [ -d "$dir/node$i" ] && stop_node "$i"; done
  rm -rf "${dir:?}"/node*
  for i in $(seq 1 $nodes); do
    mkdir -p "$dir/node$i/tmp" "$dir/node$i/data"
    {
      echo "sql=$(free_port)"; echo "galera=$(free_port)"; echo "ist=$(free_port)"
      echo "sst=$(free_port)"; echo "health=$(free_port)"
    } >"$dir/node$i/ports"
  done
  for i in $(seq 1 $nodes); do write_cnf "$i"; done
  [ -n "$run_as" ] && chown -R "$run_as" "$dir"/node*
  # Node 1 gets the system tables; the others receive everything by state
  # transfer when they join.
  "$(find_bin mariadb-install-db mysql_install_db)" --no-defaults "${userarg[@]}" \
    --datadir="$dir/node1/data" --tmpdir="$dir/node1/tmp" \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 \
    || { cat "$dir/install.log" >&2; exit 1; }
  start_node 1 --wsrep-new-cluster
  for i in $(seq 2 $nodes); do
    start_node "$i"
  done
  ;;
stop)
  # Balancers that tests/support/haproxy.sh started in front of this cluster
  # and that are still running.
  if [ -f "$dir/haproxy.pids" ]; then
    while read -r pid; do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = haproxy ] && kill "$pid" 2>/dev/null || true
    done <"$dir/haproxy.pids"
    rm -f "$dir/haproxy.pids"
  fi
  # Node 1 last: it is the one safe to bootstrap from next time.
  for i in $(seq $nodes -1 1); do [ -d "$dir/node$i" ] && stop_node "$i"; done
  exit 0
  ;;
start-node)
  n=${3:?usage: galera.sh start-node DIR N}
  # A whole cluster that was stopped starts from its last node to leave.
  others=0
  for i in $(seq 1 $nodes); do [ "$i" != "$n" ] && node_alive "$i" && others=1; done
  if [ $others = 0 ]; then
    sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$dir/node$n/data/grastate.dat" 2>/dev/null || true
    start_node "$n" --wsrep-new-cluster
  else
    start_node "$n"
  fi
  ;;
stop-node)
  stop_node "${3:?usage: galera.sh stop-node DIR N}"
  ;;
kill-node)
  kill_node "${3:?usage: galera.sh kill-node DIR N}"
  ;;
status)
  rc=0
  for i in $(seq 1 $nodes); do
    if node_alive "$i"; then
      echo "node$i: port $(port_of "$i" sql), $(node_state "$i" || echo "not answering")"
    else
      echo "node$i: stopped"
      rc=1
    fi
  done
  exit $rc
  ;;
*)
  echo "usage: galera.sh start|stop|start-node|stop-node|kill-node|status DIR [N]" >&2
  exit 2
  ;;
esac
