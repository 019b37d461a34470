// One heartbeat, one transaction: the unit every host program runs a
// heartbeat through when it wants all of it stored or none of it.
//
// Threads and ownership: one call per heartbeat on the caller's thread, with
// the caller's context, connection and pool; nothing is shared between calls.
// The caller owns `pool` and destroys it after the call and before the
// connection is closed or given back (the result sets of the heartbeat live
// there and free themselves through the connection).
#pragma once

#include <apr_pools.h>

#include "hb_context.h"

enum class hb_outcome {
  committed,    // every change of the heartbeat is stored
  rolled_back,  // nothing of it is stored (also when no transaction began)
  unknown,      // the connection failed at COMMIT: stored or not, nobody knows
};

// Runs the parsed heartbeat in ctx->doc with process_heartbeat inside one
// transaction on the connection in ctx: starts it, runs the sections (those
// whose failures only log run behind savepoints, see process_heartbeat),
// commits when nothing failed and rolls back otherwise, and ends it.
//
// Everything of the heartbeat (statement texts, result sets, the reply) is
// allocated from `pool`: ctx->pool is switched to it for the call and set
// back before returning. Clears ctx->statement_failed first.
//
// Returns 0 with *outcome committed and *reply set (or left as the caller set
// it, for a new device behind a proxy that finds no proxy row). Otherwise the
// status of the first failure: the section's error, the statement that
// failed (kDbDeadlock when the heartbeat lost a deadlock or, on a cluster, a
// certification conflict at COMMIT, kDbLockWaitTimeout when a statement
// waited for a row lock past the session's limit: run it again as a whole;
// the transaction is rolled back, its locks are gone), or the COMMIT's
// own error; *outcome then says rolled_back, or unknown when the connection
// was lost at COMMIT (logged at level 3 with "outcome unknown" and the
// device's MAC address): the caller keeps the heartbeat, preferring a
// duplicate to a loss.
//
// MySQL: the connection is left with autocommit off and no transaction open,
// and the client's silent reconnect is off while the transaction runs (a
// reconnect in the middle would run the rest of it on a new session in
// autocommit mode). A caller that runs statements on the connection outside
// this unit turns autocommit on first ("SET autocommit=1").
apr_status_t process_heartbeat_in_transaction(hb_context *ctx, apr_pool_t *pool,
                                              const char **reply, hb_outcome *outcome);
