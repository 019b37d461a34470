#include "db_gate.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <climits>
#include <ctime>

struct db_gate {
  int semid;
  int places;
  pid_t owner;  // the process that made it
};

namespace {

// semctl's fourth argument, which the C library leaves to the program.
union semun_arg {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

apr_status_t remove_gate(void *data) {
  auto *gate = static_cast<db_gate *>(data);
  // Only the process that made it removes it: a forked child clearing its
  // copy of the pool must leave the server's gate alone.
  if (gate->semid >= 0 && gate->owner == getpid()) semctl(gate->semid, 0, IPC_RMID);
  gate->semid = -1;
  return APR_SUCCESS;
}

// A clock that no setting of the time moves: the wait for a place is an
// interval, not a time of day.
apr_interval_time_t monotonic_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<apr_interval_time_t>(ts.tv_sec) * APR_USEC_PER_SEC + ts.tv_nsec / 1000;
}

}  // namespace

apr_status_t create_db_gate(db_gate **out, int places, apr_pool_t *pool, uid_t uid, gid_t gid) {
  *out = nullptr;
  if (places <= 0) return APR_SUCCESS;
  auto *gate = static_cast<db_gate *>(apr_pcalloc(pool, sizeof(db_gate)));
  gate->owner = getpid();
  gate->places = places > SHRT_MAX ? SHRT_MAX : places;
  gate->semid = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  if (gate->semid < 0) return APR_FROM_OS_ERROR(errno);
  apr_pool_cleanup_register(pool, gate, remove_gate, apr_pool_cleanup_null);
  semun_arg arg;
  arg.val = gate->places;
  if (semctl(gate->semid, 0, SETVAL, arg) != 0) return APR_FROM_OS_ERROR(errno);
  if (geteuid() == 0) {
    struct semid_ds ds = {};
    arg.buf = &ds;
    if (semctl(gate->semid, 0, IPC_STAT, arg) != 0) return APR_FROM_OS_ERROR(errno);
    ds.sem_perm.uid = uid;
    ds.sem_perm.gid = gid;
    if (semctl(gate->semid, 0, IPC_SET, arg) != 0) return APR_FROM_OS_ERROR(errno);
  }
  *out = gate;
  return APR_SUCCESS;
}

gate_entry db_gate_enter(db_gate *gate, apr_interval_time_t wait) {
  if (!gate || gate->semid < 0) return gate_entry::no_gate;
  struct sembuf take = {0, -1, SEM_UNDO};
  apr_interval_time_t deadline = monotonic_now() + wait;
  for (;;) {
    apr_interval_time_t left = deadline - monotonic_now();
    if (left < 0) left = 0;
    struct timespec limit = {static_cast<time_t>(apr_time_sec(left)),
                             static_cast<long>(apr_time_usec(left) * 1000)};
    if (semtimedop(gate->semid, &take, 1, &limit) == 0) return gate_entry::place;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return gate_entry::timed_out;
    // Removed (a restart made a new one for the new children) or unusable:
    // heartbeats are not held back for want of a gate.
    return gate_entry::no_gate;
  }
}

void db_gate_leave(db_gate *gate) {
  if (!gate || gate->semid < 0) return;
  struct sembuf give = {0, 1, SEM_UNDO};
  while (semop(gate->semid, &give, 1) != 0 && errno == EINTR) {
  }
}

int db_gate_waiting(const db_gate *gate) {
  if (!gate || gate->semid < 0) return 0;
  int n = semctl(gate->semid, 0, GETNCNT);
  return n < 0 ? 0 : n;
}

int db_gate_in_use(const db_gate *gate) {
  if (!gate || gate->semid < 0) return 0;
  int free_places = semctl(gate->semid, 0, GETVAL);
  if (free_places < 0) return 0;
  return free_places >= gate->places ? 0 : gate->places - free_places;
}

int db_gate_places(const db_gate *gate) { return gate ? gate->places : 0; }
