// Database access of the monitor daemon: the program's one database record and
// the statement functions every task uses. Single-threaded: the daemon runs its
// tasks one after the other, each on a connection of its own.
#pragma once

#include <apr_dbd.h>
#include <apr_pools.h>

// One per program. db_type, db_params and the push settings are read from
// the configuration file into `pool` and never change afterwards; driver,
// handle and task_pool belong to the task that holds the open connection.
struct monitor_db {
  const char *db_type;             // APR database driver name (zelkDbType)
  const char *db_params;           // connection parameter string (zelkDbParams)
  const apr_dbd_driver_t *driver;  // loaded by every monitor_connect, from task_pool
  apr_dbd_t *handle;               // the connection of the running task
  apr_pool_t *pool;                // long-lived root pool, parent of every task pool
  apr_pool_t *task_pool;           // per-connection pool: driver, results, task data
  apr_int32_t poll_interval;       // seconds slept at the end of each pass
  const char *push_url;            // push service send endpoint (zelkPushUrl)
  const char *push_ca_file;        // CA bundle for the push service, or null (zelkPushCaFile)
  const char *time_zone;           // session time zone of every connection, or null (zelkDbTimeZone)
  int lease_enabled;               // one active monitor by the lease row (zelkActiveLease, default on)
  apr_int32_t lease_seconds;       // how long a lease outlasts a pass (zelkLeaseSeconds, default 30)
};

// What monitor_select hands to a row function for every row. The current row
// and its entries are reused by the next fetch: copy what must outlive it.
struct monitor_row {
  const apr_dbd_driver_t *driver;
  apr_pool_t *pool;  // the task pool the result set was made from
  apr_dbd_results_t *res;
  apr_dbd_row_t *row;
  apr_int32_t num_cols;
};

// Row function: returns 0 to go on with the next row, non-zero to stop.
typedef int (*monitor_row_fn)(void *context, monitor_row *row);

// Default send endpoint of the push service.
extern const char kDefaultPushUrl[];

// Zero-fills `db`, creates its long-lived pool, initialises the database layer
// and reads the configuration file at `config_path` (keys zelkDbType,
// zelkDbParams, zelkPushUrl, zelkPushCaFile, zelkDbTimeZone, zelkActiveLease
// "on" or "off", zelkLeaseSeconds 5 to 3600). Returns only on success: every
// failure, an invalid lease value included, is fatal (exit status 1).
void monitor_db_init(monitor_db *db, const char *config_path);

// Releases the long-lived pool and zero-fills `db`.
void monitor_db_release(monitor_db *db);

// Opens a connection: creates task_pool under the long-lived pool, loads the
// driver from it, connects and prepares the session (character set, and the
// time zone when zelkDbTimeZone is set). Returns 0 with driver, handle and
// task_pool set, or -1 with nothing left open ("Cannot connect to database"
// or the session's error logged). A driver that cannot be loaded is fatal.
int monitor_connect(monitor_db *db);

// Closes the connection opened by monitor_connect and destroys the task pool,
// with everything allocated from it.
void monitor_close(monitor_db *db);

// Runs a statement without rows on the open connection. Returns the affected
// row count as the driver reports it (0 or more; MySQL counts rows actually
// changed), or -1 when the statement failed (driver's error text at level 4).
int monitor_exec(monitor_db *db, const char *statement);

// Runs a SELECT on the open connection as a sequential result set and calls
// `fn(context, row)` for each row in order until it returns non-zero. The
// result set lives in a scratch child of the current task_pool that is
// destroyed before the call returns, so the connection is ready for the next
// statement also when `fn` stopped early; row->pool is the task pool, for
// the copies a row function keeps. Returns 0 (also when `fn` stopped early),
// or -1 when the SELECT failed or the rows ended on an error rather than at
// their end (both logged at level 4).
int monitor_select(monitor_db *db, void *context, const char *statement, monitor_row_fn fn);

// Row function: stores column 0 of each row, read with atoi, into the
// apr_int32_t that `out` points to; an SQL NULL leaves it unchanged. A result
// with other than one column is fatal.
int monitor_read_int(void *out, monitor_row *row);

// Sets db->poll_interval: the smallest positive heartbeat interval of all
// hosts, at most 60 seconds; 60 when there is none or no connection.
void load_poll_interval(monitor_db *db);
