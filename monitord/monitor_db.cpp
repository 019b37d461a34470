// The monitor's database record and statement functions.
#include "monitor_db.h"

#include <apr_strings.h>

#include <cstdlib>

#include "config_file.h"
#include "console_log.h"

const char kDefaultPushUrl[] = "https://gcm-http.googleapis.com/gcm/send";
const char kConfigPushUrl[] = "zelkPushUrl";
const char kConfigPushCaFile[] = "zelkPushCaFile";

namespace {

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
  const config_key keys[] = {
      {kConfigDbType, &db->db_type, kDefaultDbType, 0},
      {kConfigDbParams, &db->db_params, nullptr, 1},
      {kConfigPushUrl, &db->push_url, kDefaultPushUrl, 0},
      {kConfigPushCaFile, &db->push_ca_file, nullptr, 0},
  };
  if (!config_path ||
      read_config_file(db->pool, config_path, keys, sizeof(keys) / sizeof(keys[0])) != 0)
    log_fatal("Failed to read database config, exiting\n");
  // An empty CA file name means the system's trusted authorities, as no key.
  if (db->push_ca_file && !*db->push_ca_file) db->push_ca_file = nullptr;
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
  monitor_exec(db, "SET NAMES 'utf8mb4'");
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
  apr_dbd_results_t *res = nullptr;
  int rv = apr_dbd_select(db->driver, db->task_pool, db->handle, &res, statement, 0);
  if (rv != 0) {
    log_info("%s\n", apr_dbd_error(db->driver, db->handle, rv));
    return -1;
  }
  monitor_row row{db->driver, db->task_pool, res, nullptr, apr_dbd_num_cols(db->driver, res)};
  while (apr_dbd_get_row(db->driver, db->task_pool, res, &row.row, -1) == 0) {
    if (fn(context, &row) != 0) break;
  }
  return 0;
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
