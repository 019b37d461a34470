// Statement runners of the heartbeat library. Every statement runs on the
// context's driver and connection with results from the context's pool.
//
// Threads and ownership: a context, its connection and its pool belong to one
// thread at a time; nothing here keeps state between calls except the test
// seam. Result sets live in ctx->pool: that pool must go before the connection
// is closed or given back. Texts returned are copies in ctx->pool.
//
// Inside a transaction (ctx->in_transaction) a statement that ended the
// transaction (db_error_ends_transaction: deadlock, lost connection, ...) is
// remembered in ctx->statement_failed and every later statement returns that
// status without running, as the server has already rolled everything back.
// Any other failed statement is remembered too but does not stop the next
// one: the caller decides (a soft section rolls back to its savepoint).
#pragma once

#include <apr_dbd.h>
#include <apr_tables.h>

#include "db_connection.h"
#include "hb_context.h"

// Runs a SELECT as a sequential result set. Returns 0 with *res set, or the
// driver's error (MySQL: the server's error number), after logging the
// statement (level 7) and the error text (level 3). MySQL deadlocks (1213) are
// retried up to 10 times with a random pause of 1 to 1500 ms.
// The caller must read *res to the end before the next statement.
apr_status_t db_select(hb_context *ctx, apr_dbd_results_t **res, const char *sql);

// Statement texts with parameters mark each parameter's place with "?" (and
// hold no other "?"). A parameter is an SQL literal that the caller made: a
// quoted text escaped with db_escape ("'ZS0001'") or a number it formatted.
// db_bind gives the text with each "?" replaced by its parameter, in order, in
// ctx->pool; null when the counts differ.
const char *db_bind(hb_context *ctx, const char *text, int nparams, const char *const *params);

// A statement that connections keep prepared: a name of ours, unique per
// text, and the text, with "?" for its parameters (and no backslash).
struct db_named_statement {
  const char *name;
  const char *text;
};

// Prepares `statement` on the connection ("PREPARE <name> FROM '<text>'"),
// outside any transaction: at connection set-up, and again in a session that
// the client library reconnected. Returns 0 (also for other drivers, which
// prepare nothing) or the server's refusal. Logs nothing.
apr_status_t db_prepare_statement(const apr_dbd_driver_t *driver, apr_pool_t *pool,
                                  apr_dbd_t *handle, const db_named_statement &statement);

// Runs the SELECT with its parameters as db_select runs db_bind's text, the
// same rows, status, logging and retry rules, as "EXECUTE <name> USING
// <params>" of the statement that db_prepare_statement prepared on the
// connection: the server parses and resolves its text once per connection
// instead of once per heartbeat. Results come as from any SELECT, so no value
// is cut to a fixed buffer. A session that does not hold it (its preparing
// failed) runs the plain text, as do other drivers and the test seam.
// *plain (when given) gets that text, for the caller's own messages, or null
// when the parameters do not fit the text.
apr_status_t db_select_prepared(hb_context *ctx, apr_dbd_results_t **res,
                                const db_named_statement &statement, int nparams,
                                const char *const *params, const char **plain = nullptr);

// Runs a statement without results; *nrows gets the affected-row count.
// Same status, logging and retry rules as db_select.
apr_status_t db_query(hb_context *ctx, int *nrows, const char *sql);

// Joins the fragments of `list` (text pointers) with "," into the one "%s" of
// `fmt` and runs the result with db_query. An empty list runs nothing and
// returns 0; a statement that cannot be made gives APR_EGENERAL.
apr_status_t db_query_list(hb_context *ctx, apr_array_header_t *list, const char *fmt);

// Escapes `value` with the driver's escape function into the context's pool.
// A null value stays null, so "%s" prints it as "(null)".
const char *db_escape(hb_context *ctx, const char *value);

// `value` escaped and quoted as an SQL text literal ("'...'"), in the
// context's pool; a null value gives "'(null)'", as "'%s'" prints it.
const char *db_text_literal(hb_context *ctx, const char *value);

// Copies column `col` of `row` into the context's pool; an SQL NULL gives null.
const char *db_column(hb_context *ctx, apr_dbd_row_t *row, int col);

// Reads the next row of the sequential result set `res` (from ctx->pool).
// Returns 0 with *row set, -1 when the rows have ended, or the error that
// ended them early (see db_fetch_error), after logging "SQL: %s" with `sql`
// (level 7, when given) and "Can't fetch query results. %s" (level 3) and
// noting it like a failed statement. The driver reports both ends as -1: a
// caller that took an error for the end would commit a transaction the
// server had already rolled back, or miss a host and register it twice. A
// null `res` has no rows.
int db_next_row(hb_context *ctx, apr_dbd_results_t *res, apr_dbd_row_t **row,
                const char *sql = nullptr);

// Reads the remaining rows of a sequential result set and drops them.
// Returns 0, or the error that ended the rows (logged and noted as by
// db_next_row).
apr_status_t db_drain(hb_context *ctx, apr_dbd_results_t *res);

// The AUTO_INCREMENT value the connection's last statement generated or set
// with LAST_INSERT_ID(expr), read from the client library without a round
// trip; 0 when there is none or the driver is not MySQL.
apr_uint64_t db_last_insert_id(hb_context *ctx);

// True when db_last_insert_id reads what the connection's statements set (the
// MySQL driver, without the test seam). Sends nothing.
bool db_reports_insert_id(const hb_context *ctx);

// True when statements go to a MySQL server: the MySQL driver, neither
// runner replaced by the test seam. Sends nothing.
bool db_reaches_mysql(const hb_context *ctx);

// Notes the first failing statement of the heartbeat in ctx->statement_failed.
void db_note_failure(hb_context *ctx, apr_status_t status);

// MySQL's deadlock error, also what a cluster reports for a write-set
// certification conflict at COMMIT: the transaction was rolled back whole and
// may succeed when run again.
inline constexpr apr_status_t kDbDeadlock = 1213;

// MySQL's lock wait timeout: a statement waited for a row lock past the
// session's limit (db_lock_wait_limit). The server undoes the statement;
// the heartbeat's transaction is rolled back whole and may be run again.
inline constexpr apr_status_t kDbLockWaitTimeout = 1205;

// True for a status that says the connection itself failed: the server
// killed it (1927) or is shutting down (1053), or the MySQL library's own
// errors (2000-2999: connection lost, server gone, commands out of sync).
// The server then rolls back what the connection had not committed. Pure.
bool db_connection_failed(apr_status_t status);

// True for a status after which the transaction is gone or its connection
// can no longer be trusted: deadlock (1213), lock wait timeout (1205), the
// node not ready or not in its cluster's primary component (1047), a query
// interrupted (1317), and every status of db_connection_failed. Such a
// failure is never soft: the heartbeat is rolled back whole. Pure.
bool db_error_ends_transaction(apr_status_t status);

// Sleeps a random time of first_ms to first_ms + span_ms - 1 milliseconds
// before a statement or a transaction is run again after a deadlock, so
// that the transactions that met do not meet again at once. Thread-safe.
void db_retry_pause(int first_ms, int span_ms);

// A new list of SQL fragments (or other text pointers) from the context's pool,
// with room for 16 entries; it grows as entries are appended.
apr_array_header_t *db_new_list(hb_context *ctx);

// Appends one text pointer to a list made by db_new_list.
void db_list_append(apr_array_header_t *list, const char *entry);

// Appends the assignment "column = 'text'" with the text escaped.
void db_list_assign(hb_context *ctx, apr_array_header_t *list, const char *column,
                    const char *text);

// The assignments of `list` ("column = ..." or "column=...", each beginning
// with its column's name) with one per column, the last of each, in no
// particular order, each with `prefix` (such as "HostState.", or "") before
// it: what an INSERT may name once, and what a multi-table UPDATE, whose
// assignments the server applies in no order it promises, may name at all.
// Column names compare without regard to case, as the server compares them.
// Pure but for the allocations from ctx->pool.
apr_array_header_t *db_last_per_column(hb_context *ctx, const apr_array_header_t *list,
                                       const char *prefix);

// A column telling which of `conditions` (SQL conditions, in their order) a
// row meets: "CONCAT_WS(',', IF(<c0>, '0', NULL), IF(<c1>, '1', NULL), ...)",
// the places from 0 joined by "," and empty when it meets none. Each is
// evaluated by the server as in a WHERE clause, so a row is matched to a
// reported value with the column's own collation or conversion. The texts
// must be escaped already; an empty list gives "NULL".
const char *db_places_column(hb_context *ctx, const apr_array_header_t *conditions);

// The places of such a column's text ("0,2"; null or empty: none), as ints
// in ctx->pool, in their order.
apr_array_header_t *db_places(hb_context *ctx, const char *text);

namespace zelk_testing {
// Test seam: replaces the driver calls and the pause of the deadlock retry.
// Pass null to restore the real ones. Not for production use.
struct statement_hooks {
  int (*select)(hb_context *ctx, apr_dbd_results_t **res, const char *sql);
  int (*query)(hb_context *ctx, int *nrows, const char *sql);
  void (*pause)(apr_interval_time_t usec);
};
void set_statement_hooks(const statement_hooks *hooks);
}  // namespace zelk_testing
