// Admission to the database for the heartbeats of the whole web server: at
// most a set number of them (zelkDbConcurrency), over all its processes and
// threads, hold a pooled connection at once; the others wait, in arrival
// order, for a place.
//
// The places are a System V semaphore made before the children are forked.
// Each process's places are taken and given back with SEM_UNDO, so the
// places of a process that dies (even killed) come back by themselves.
#pragma once

#include <apr_pools.h>
#include <apr_time.h>
#include <sys/types.h>

struct db_gate;

// Makes *gate with `places` places (at most SHRT_MAX), owned by `uid`/`gid`
// (the children's user) when the caller is root, and removed when `pool` is
// cleared. With 0 or fewer places no gate is made (*gate null) and every
// heartbeat goes in. Every call below takes a null gate as "no limit".
apr_status_t create_db_gate(db_gate **gate, int places, apr_pool_t *pool, uid_t uid, gid_t gid);

enum class gate_entry {
  place,      // a place was taken: give it back with db_gate_leave
  no_gate,    // no limit (or the gate is gone after a restart): nothing to give back
  timed_out,  // no place came free within the wait
};

// Takes a place, waiting at most `wait` (measured on the monotonic clock)
// for one. Thread-safe.
gate_entry db_gate_enter(db_gate *gate, apr_interval_time_t wait);

// Gives back a place taken by db_gate_enter.
void db_gate_leave(db_gate *gate);

// How many heartbeats wait for a place now (over all processes); 0 without a gate.
int db_gate_waiting(const db_gate *gate);

// How many places are taken now (over all processes); 0 without a gate.
int db_gate_in_use(const db_gate *gate);

// The number of places; 0 without a gate.
int db_gate_places(const db_gate *gate);
