// The monitor's database record and statement functions.
#include "monitor_db.h"

#include <apr_strings.h>

#include <algorithm>
#include <cstdlib>

#include "config_file.h"
#include "console_log.h"
#include "db_connection.h"

const char kDefaultPushUrl[] = "https://gcm-http.googleapis.com/gcm/send";
const char kConfigPushUrl[] = "zelkPushUrl";
const char kConfigPushCaFile[] = "zelkPushCaFile";
const char kConfigDbTimeZone[] = "zelkDbTimeZone";
// No key may be part of another: the configuration reader finds a key
// anywhere in a line.
const char kConfigActiveLease[] = "zelkActiveLease";
const char kConfigLeaseSeconds[] = "zelkLeaseSeconds";

namespace {

constexpr apr_int32_t kDefaultLeaseSeconds = 30;
constexpr apr_int32_t kMinLeaseSeconds = 5;
constexpr apr_int32_t kMaxLeaseSeconds = 3600;
// The longest row lock wait of a statement, in seconds: the collector's
// default (db_lock_wait_limit of its 30-second read limit).
constexpr int kLongestLockWait = 10;

// Longest poll interval, also the interval when no host has one.
constexpr apr_int32_t kMaxPollInterval = 60;

const char *apr_error_text(apr_status_t status, char *buf, apr_size_t size) {
  return apr_strerror(status, buf, size);
}

}  // namespace

void monitor_db_init(monitor_db *db, const char *config_path) {
  *db = monitor_db{};
  char err[1024];
  apr_status_t rv = apr_pool_create(&db->pool, nullptr);
  if (rv != APR_SUCCESS) log_fatal("%s\n", apr_error_text(rv, err, sizeof(err)));
  rv = apr_dbd_init(db->pool);
  if (rv != APR_SUCCESS) log_fatal("%s\n", apr_error_text(rv, err, sizeof(err)));
  const char *lease = nullptr;
  const char *lease_seconds = nullptr;
  const config_key keys[] = {
      {kConfigDbType, &db->db_type, kDefaultDbType, 0},
      {kConfigDbParams, &db->db_params, nullptr, 1},
      {kConfigPushUrl, &db->push_url, kDefaultPushUrl, 0},
      {kConfigPushCaFile, &db->push_ca_file, nullptr, 0},
      {kConfigDbTimeZone, &db->time_zone, nullptr, 0},
      {kConfigActiveLease, &lease, "on", 0},
      {kConfigLeaseSeconds, &lease_seconds, nullptr, 0},
  };
  if (!config_path ||
      read_config_file(db->pool, config_path, keys, sizeof(keys) / sizeof(keys[0])) != 0)
    log_fatal("Failed to read database config, exiting\n");
  // An empty CA file name means the system's trusted authorities, as no key.
  if (db->push_ca_file && !*db->push_ca_file) db->push_ca_file = nullptr;
  if (db->time_zone && !*db->time_zone) db->time_zone = nullptr;
  if (apr_strnatcasecmp(lease, "on") == 0) {
    db->lease_enabled = 1;
  } else if (apr_strnatcasecmp(lease, "off") == 0) {
    db->lease_enabled = 0;
  } else {
    log_fatal("%s must be on or off, not '%s'\n", kConfigActiveLease, lease);
  }
  db->lease_seconds = kDefaultLeaseSeconds;
  if (lease_seconds) {
    char *end = nullptr;
    apr_int64_t v = apr_strtoi64(lease_seconds, &end, 10);
    if (end == lease_seconds || *end != '\0' || v < kMinLeaseSeconds || v > kMaxLeaseSeconds)
      log_fatal("%s must be a number of seconds from %d to %d, not '%s'\n", kConfigLeaseSeconds,
                kMinLeaseSeconds, kMaxLeaseSeconds, lease_seconds);
    db->lease_seconds = static_cast<apr_int32_t>(v);
  }
}

void monitor_db_release(monitor_db *db) {
  if (db->pool) apr_pool_destroy(db->pool);
  *db = monitor_db{};
}

int monitor_connect(monitor_db *db) {
  char err[1024];
  apr_status_t rv = apr_pool_create(&db->task_pool, db->pool);
  if (rv != APR_SUCCESS) log_fatal("%s\n", apr_error_text(rv, err, sizeof(err)));
  rv = apr_dbd_get_driver(db->task_pool, db->db_type, &db->driver);
  if (rv != APR_SUCCESS) log_fatal("Cannot open %s database driver\n", db->db_type);
  rv = apr_dbd_open(db->driver, db->task_pool, db->db_params, &db->handle);
  if (rv != APR_SUCCESS) {
    apr_pool_destroy(db->task_pool);
    db->task_pool = nullptr;
    db->handle = nullptr;
    db->driver = nullptr;
    log_error("Cannot connect to database\n");
    return -1;
  }
  log_debug("Opened connection to database backend\n");
  // A connection dropped in the middle of a task fails its statements; the
  // next task connects anew, with the session's settings.
  db_no_silent_reconnect(db->driver, db->handle);
  // A statement waits for a row lock a third of zelkLeaseSeconds at most,
  // and no longer than the collector's sessions by default (10 s), then
  // fails with the lock wait error and its task tries again in a later pass.
  // The server's own limit (50 s) would outlast the lease, and on a Galera
  // node a statement left waiting can hold the node's replication applier,
  // and every COMMIT of the node, that long.
  int lock_wait_s = std::min(db_lock_wait_limit(db->lease_seconds), kLongestLockWait);
  // Every connection reads and writes times in one zone (zelkDbTimeZone, or
  // the server's own when it is not set).
  // Traced like monitor_exec's statements.
  log_debug("Executing:\n\n%s\n", db_session_statement(db->task_pool, lock_wait_s));
  if (db->time_zone) log_debug("Executing:\n\nSET time_zone = '%s'\n", db->time_zone);
  rv = db_prepare_session(db->driver, db->task_pool, db->handle, db->time_zone, lock_wait_s);
  if (rv != 0) {
    log_error("Cannot prepare the database session: %s\n",
              apr_dbd_error(db->driver, db->handle, rv));
    monitor_close(db);
    return -1;
  }
  for (int i = db->time_zone ? 2 : 1; i > 0; --i) log_debug("Updated 0 rows\n");
  return 0;
}

void monitor_close(monitor_db *db) {
  apr_dbd_close(db->driver, db->handle);
  apr_pool_destroy(db->task_pool);
  db->task_pool = nullptr;
  db->handle = nullptr;
  db->driver = nullptr;
  log_debug("Closed connection to database backend\n");
}

int monitor_exec(monitor_db *db, const char *statement) {
  int nrows = -1;
  log_debug("Executing:\n\n%s\n", statement);
  int rv = apr_dbd_query(db->driver, db->handle, &nrows, statement);
  if (rv != 0) {
    log_info("%s\n", apr_dbd_error(db->driver, db->handle, rv));
    return -1;
  }
  log_debug("Updated %d rows\n", nrows);
  return nrows;
}

int monitor_select(monitor_db *db, void *context, const char *statement, monitor_row_fn fn) {
  log_debug("Executing:\n\n%s\n", statement);
  // The result set lives in a scratch pool of its own, destroyed before the
  // call returns: its clean-up (which reads the unread rest of the rows from
  // the connection) then always runs while the connection is open, whether
  // the row function stopped early or not.
  apr_pool_t *result_pool = nullptr;
  char err[1024];
  apr_status_t status = apr_pool_create(&result_pool, db->task_pool);
  if (status != APR_SUCCESS) log_fatal("%s\n", apr_error_text(status, err, sizeof(err)));
  apr_dbd_results_t *res = nullptr;
  int rv = apr_dbd_select(db->driver, result_pool, db->handle, &res, statement, 0);
  if (rv != 0) {
    log_info("%s\n", apr_dbd_error(db->driver, db->handle, rv));
    apr_pool_destroy(result_pool);
    return -1;
  }
  monitor_row row{db->driver, db->task_pool, res, nullptr, apr_dbd_num_cols(db->driver, res)};
  int result = 0;
  bool stopped = false;
  while (true) {
    if (apr_dbd_get_row(db->driver, result_pool, res, &row.row, -1) != 0) break;
    if (fn(context, &row) != 0) {
      stopped = true;
      break;
    }
  }
  // The driver ends the rows with -1 both at their end and on an error in
  // the middle (a statement killed, a lost connection, an aborted
  // transaction): only the native handle tells them apart.
  if (!stopped) {
    int fetch_error = db_fetch_error(db->driver, db->handle);
    if (fetch_error != 0) {
      log_info("Reading the rows failed: %s\n", apr_dbd_error(db->driver, db->handle, fetch_error));
      result = -1;
    }
  }
  apr_pool_destroy(result_pool);
  return result;
}

int monitor_read_int(void *out, monitor_row *row) {
  if (row->num_cols != 1) log_fatal("Expected single column in results\n");
  const char *value = apr_dbd_get_entry(row->driver, row->row, 0);
  if (value) *static_cast<apr_int32_t *>(out) = atoi(value);
  return 0;
}

void load_poll_interval(monitor_db *db) {
  db->poll_interval = kMaxPollInterval;
  if (monitor_connect(db) == 0) {
    monitor_select(db, &db->poll_interval,
                   "SELECT MIN(hbinterval) FROM Hosts WHERE hbinterval > 0", monitor_read_int);
    monitor_close(db);
    if (db->poll_interval > kMaxPollInterval) db->poll_interval = kMaxPollInterval;
  }
  log_notice("Database poll interval is set to %d seconds\n", db->poll_interval);
}
