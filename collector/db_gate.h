// Admission to the database for the heartbeats of the whole web server: at
// most cfg->db_concurrency of them, over all its processes and threads, hold
// a pooled connection at once; the others wait, in arrival order, for a place.
//
// The places are a System V semaphore made before the children are forked.
// Each process's places are taken and given back with SEM_UNDO, so the
// places of a process that dies (even killed) come back by themselves.
#pragma once

#include <apr_pools.h>
#include <apr_time.h>
#include <sys/types.h>

#include "hb_config.h"

// Makes cfg->gate with cfg->db_concurrency places, owned by `uid`/`gid` (the
// children's user) when the caller is root, and removed when `pool` is
// cleared. Without a limit no gate is made and every heartbeat goes in.
apr_status_t create_db_gate(hb_config *cfg, apr_pool_t *pool, uid_t uid, gid_t gid);

enum class gate_entry {
  place,      // a place was taken: give it back with db_gate_leave
  no_gate,    // no limit (or the gate is gone after a restart): nothing to give back
  timed_out,  // no place came free within the wait
};

// Takes a place, waiting at most `wait` for one. Thread-safe.
gate_entry db_gate_enter(hb_config *cfg, apr_interval_time_t wait);

// Gives back a place taken by db_gate_enter.
void db_gate_leave(hb_config *cfg);

// How many heartbeats wait for a place now (over all processes); 0 without a gate.
int db_gate_waiting(const hb_config *cfg);

// How many places are taken now (over all processes); 0 without a gate.
int db_gate_in_use(const hb_config *cfg);
