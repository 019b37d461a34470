// Connection-level helpers of the MySQL driver that every program uses on
// its own connections: the session set-up, the time limit of reads and
// writes, and the error behind the end of a result set. They take a driver
// and a handle, not a heartbeat context, and log nothing.
//
// Threads: each call works on one connection, on the thread that owns it;
// db_limit_connection_io also sets the process's one limit (atomically).
#pragma once

#include <apr_dbd.h>
#include <apr_pools.h>

// Sent on every new connection: texts travel as UTF-8 of up to four bytes a
// character, so that a device name with an emoji is stored, not refused.
inline constexpr char kSetNames[] = "SET NAMES utf8mb4";

// The time a statement waits for a row lock held by another transaction,
// for a time limit of `io_limit_s` seconds that the wait must end well inside
// (the collector's and the submitter's read and write limit, the monitor's
// lease): a third of it, at least 1 s; 0 (the server's own limit) when there
// is no such limit.
// The wait must end on the server, with the lock wait error on a connection
// that is still answered, before the client gives the statement up: a
// statement given up on keeps waiting on the server, and its transaction
// keeps its locks, until the server's own limit (50 s by default). On a
// Galera node such a transaction can also hold the node's replication
// applier (when the database fails to abort it for the applier's write-set),
// and with it every COMMIT of the node, past the clients' read limits: the
// heartbeats waiting there get the error reply although their COMMIT later
// takes effect. Pure.
int db_lock_wait_limit(int io_limit_s);

// The first statement of every new connection: kSetNames, with the
// session's InnoDB lock wait limit when lock_wait_s is above 0
// ("SET NAMES utf8mb4, SESSION innodb_lock_wait_timeout = N"). Allocated
// from `pool` when it has the limit.
const char *db_session_statement(apr_pool_t *pool, int lock_wait_s);

// The session settings of every new connection of the programs, before its
// first statement: db_session_statement, then, when time_zone is
// neither null nor empty, the session time zone ("SET time_zone = '...'",
// the value escaped), so that NOW() and the stored times are read in one
// zone whatever the server's is. Returns 0, or the first failing
// statement's status (the caller logs it with apr_dbd_error and drops the
// connection). `pool` receives the statements' texts.
apr_status_t db_prepare_session(const apr_dbd_driver_t *driver, apr_pool_t *pool,
                                apr_dbd_t *handle, const char *time_zone, int lock_wait_s);

// The server's id of the connection's current session (MySQL: the thread
// id, which a client's own silent reconnection changes); 0 for other
// drivers. No round trip. Pure.
unsigned long db_session_id(const apr_dbd_driver_t *driver, apr_dbd_t *handle);

// Checks a connection that was set up with db_prepare_session before it is
// used again: the driver's check, which reconnects a lost connection by
// itself (the driver's default), into a new session that has none of the
// settings. When the session is not the one `*session` names (the id
// db_session_id gave after the set-up), the settings (the same time zone
// and lock wait limit) are made again and
// `*session` is updated, and *renewed (when given) set true, so that the
// caller prepares its statements again. Returns 0, or the check's or the
// set-up's status (the caller drops the connection). `pool` receives the
// escaped text.
apr_status_t db_check_session(const apr_dbd_driver_t *driver, apr_pool_t *pool,
                              apr_dbd_t *handle, const char *time_zone, int lock_wait_s,
                              unsigned long *session, bool *renewed = nullptr);

// Turns off the client library's silent reconnection on `handle` (MySQL;
// other drivers: nothing): a statement on a connection the database dropped
// then fails, instead of running in a new session without the settings of
// db_prepare_session. For connections that are not checked with
// db_check_session before each use (the monitor's, one per task).
void db_no_silent_reconnect(const apr_dbd_driver_t *driver, apr_dbd_t *handle);

// Bounds every read and write of the MySQL connection `handle` (and of the
// client's own reconnections, which keep the setting) to `limit_s` seconds:
// the database layer has no time limits of its own, so a connection to a
// hung server (one that keeps its sockets open and never answers) would hold
// its thread for ever. The client waits for its socket through a function it
// lets the application replace; ours never waits longer than the limit. That
// function takes no context: the limit is one per process, the last one set.
// 0 or less, or another driver: nothing changes. Thread-safe.
void db_limit_connection_io(const apr_dbd_driver_t *driver, apr_dbd_t *handle, int limit_s);

// How many waits for the socket of a connection limited as above ended at
// their time limit on the calling thread (the database did not answer in
// time), since the thread began: a caller compares the count before and
// after its statements to tell a hung database from a dropped connection.
unsigned long db_io_waits_timed_out();

// After apr_dbd_get_row gave -1 on a sequential result set: 0 when the rows
// really ended, otherwise the error that ended them (MySQL: the server's or
// client's error number read from the native handle, such as 1242 for a
// subquery that returned two rows, 1213 for a transaction the server aborted,
// 2013 for a connection lost mid-result). The driver reports both as -1.
// Other drivers: always 0. Pure; call it on the thread that owns the handle.
int db_fetch_error(const apr_dbd_driver_t *driver, apr_dbd_t *handle);
