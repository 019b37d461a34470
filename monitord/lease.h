// One active monitor per database: a lease row of table MonitorLease that a
// monitor takes, renews and gives back with one UPDATE each, so that two
// monitors against one database (a single server or a cluster) never both
// run a pass.
//
// The UPDATE's WHERE decides: it changes the row only when the lease is this
// monitor's own (its random token) or has run out, and the affected-row
// count says who won. Expiry is the database's clock (UNIX_TIMESTAMP() in
// the statement), never a monitor host's, and Unix seconds are the same in
// every session time zone. On a Galera cluster two nodes updating the row at
// once cannot both commit: the loser's statement fails (certification,
// 1213) and counts as not held. The nodes' clocks must agree to well within
// the lease (NTP).
//
// A lease lasts from the renewal to the end of the next sleep plus
// zelkLeaseSeconds; before each step that may take long (a mailer run, a
// push request) it is extended by that step's own limit, and a monitor that
// finds it lost stops the pass there. Single-threaded, like the monitor.
#pragma once

#include <apr.h>

struct monitor_db;

// At start: makes this process's identity (host name, pid, a random token)
// and, when the lease is on and the database answers, checks that the lease
// table and its row exist. A missing table or row is fatal (exit status 1);
// an unreachable database is not (each pass then tries again).
void lease_prepare(monitor_db *db);

// Before a pass, on a connection of its own: takes or renews the lease for
// the pass and the sleep after it. Returns true when this monitor holds it
// (always with the lease off). A monitor that does not logs once at level 4
// that it is standing by and who holds the lease, until it holds it again.
bool lease_begin_pass(monitor_db *db);

// Between two tasks of a pass, on a connection of its own when one is
// needed: renews the held lease for the rest of the pass and its sleep once
// half of zelkLeaseSeconds has gone by since the last renewal (monotonic
// clock), so a slow pass keeps it; otherwise does nothing. Returns true
// when it is still held (always with the lease off); false, with a warning,
// when it was lost: the caller runs no more tasks in this pass.
bool lease_keep(monitor_db *db);

// Inside a pass, on the task's open connection: extends the held lease by
// `seconds` (a step's limit) plus the pass margin. Returns true when it is
// still held (always with the lease off); false, with a warning, when it was
// lost or cannot be renewed: the caller stops its pass there.
bool lease_extend(monitor_db *db, apr_int32_t seconds);

// At stop, on a connection of its own: gives the held lease back, so that a
// stand-by monitor takes over in its next pass. Nothing when none is held.
void lease_release(monitor_db *db);
