// The pool of database connections of one server record: made at child
// start-up (or late, on the first request after the database came back),
// shared by every request thread of the child.
#include <httpd.h>
#include <http_log.h>

#include <apr_dbd.h>
#include <apr_reslist.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>
#include <cstdint>

#include "collector.h"
#include "db.h"
#include "heartbeat.h"
#include "status_metrics.h"

APLOG_USE_MODULE(zelk);

namespace {

constexpr int kPoolMin = 1;
constexpr int kPoolSoftMax = 15;
constexpr int kPoolHardMax = 100;
constexpr apr_interval_time_t kPoolTtl = 30000000;             // 30 s
constexpr apr_interval_time_t kPoolAcquireTimeout = 5000000;  // 5 s

// Windows "module not found" / "procedure not found" as APR statuses.
constexpr apr_status_t kWinModNotFound = 720126;
constexpr apr_status_t kWinProcNotFound = 720127;

apr_status_t close_connection(void *data) {
  auto *conn = static_cast<db_connection *>(data);
  if (conn->handle) {
    apr_dbd_close(conn->driver, conn->handle);
    status_connections_open(-1);
  }
  conn->handle = nullptr;
  return APR_SUCCESS;
}

apr_status_t mark_shutting_down(void *data) {
  static_cast<hb_config *>(data)->shutting_down = 1;
  return APR_SUCCESS;
}

// The heartbeat's statements, prepared on the connection's session. A
// connection that cannot prepare them is still used: its heartbeats run the
// plain texts.
void prepare_statements(db_connection *conn, apr_pool_t *log_pool) {
  apr_pool_t *scratch = nullptr;
  if (apr_pool_create(&scratch, conn->pool) != APR_SUCCESS) return;
  apr_status_t rv = hb_prepare_statements(conn->driver, scratch, conn->handle);
  if (rv != APR_SUCCESS)
    ap_log_perror(APLOG_MARK, APLOG_WARNING, 0, log_pool,
                  "Cannot prepare the heartbeat's statements, they run unprepared: %s",
                  apr_dbd_error(conn->driver, conn->handle, rv));
  apr_pool_destroy(scratch);
}

apr_status_t conn_construct(void **resource, void *params, apr_pool_t *pool) {
  auto *cfg = static_cast<hb_config *>(params);
  apr_pool_t *sub = nullptr;
  apr_status_t rv = apr_pool_create(&sub, pool);
  if (rv != APR_SUCCESS) return rv;
  auto *conn = static_cast<db_connection *>(apr_pcalloc(sub, sizeof(db_connection)));
  conn->pool = sub;

  rv = apr_dbd_get_driver(sub, cfg->db_type, &conn->driver);
  if (rv != APR_SUCCESS) {
    if (rv == APR_ENOTIMPL)
      ap_log_perror(APLOG_MARK, APLOG_ERR, rv, pool, "Driver for %s not available", cfg->db_type);
    else if (rv == APR_EDSOOPEN || rv == kWinModNotFound)
      ap_log_perror(APLOG_MARK, APLOG_ERR, rv, pool, "Can't find driver for %s", cfg->db_type);
    else if (rv == APR_ESYMNOTFOUND || rv == kWinProcNotFound)
      ap_log_perror(APLOG_MARK, APLOG_ERR, rv, pool, "Driver for %s is invalid or corrupted",
                    cfg->db_type);
    else
      ap_log_perror(APLOG_MARK, APLOG_ERR, rv, pool,
                    "mod_zelk not compatible with APR in get_driver");
    apr_pool_destroy(sub);
    return rv;
  }

  const char *error = nullptr;
  rv = apr_dbd_open_ex(conn->driver, sub, cfg->db_params, &conn->handle, &error);
  if (rv != APR_SUCCESS) {
    ap_log_perror(APLOG_MARK, APLOG_ERR, rv, pool, "%s", error ? error : "");
    apr_pool_destroy(sub);
    return rv;
  }
  // From here the sub-pool closes the connection when it goes.
  apr_pool_cleanup_register(sub, conn, close_connection, apr_pool_cleanup_null);
  status_connections_open(1);
  db_limit_connection_io(conn->driver, conn->handle, cfg->db_timeout);

  rv = db_prepare_session(conn->driver, sub, conn->handle, cfg->db_time_zone,
                          db_lock_wait_limit(cfg->db_timeout));
  if (rv != APR_SUCCESS) {
    ap_log_perror(APLOG_MARK, APLOG_ERR, 0, pool, "Cannot set up database session: %s",
                  apr_dbd_error(conn->driver, conn->handle, rv));
    apr_pool_destroy(sub);
    return rv;
  }
  conn->session = db_session_id(conn->driver, conn->handle);
  prepare_statements(conn, pool);
  *resource = conn;
  return APR_SUCCESS;
}

apr_status_t conn_destruct(void *resource, void *params, apr_pool_t *pool) {
  auto *cfg = static_cast<hb_config *>(params);
  auto *conn = static_cast<db_connection *>(resource);
  if (!conn) {
    ap_log_perror(APLOG_MARK, APLOG_ERR, 0, pool, "Database connection is NULL");
    return APR_SUCCESS;
  }
  if (!cfg->shutting_down) apr_pool_destroy(conn->pool);
  return APR_SUCCESS;
}

}  // namespace

apr_status_t create_conn_pool(hb_config *cfg) {
  if (!cfg->pool) return APR_EGENERAL;
  // The list in a pool of its own: a list that cannot be made (database
  // down) leaves its memory, mutex and condition variable in the pool it was
  // made in, and while the database is away every heartbeat tries again.
  apr_pool_t *list_pool = nullptr;
  apr_status_t rv = apr_pool_create(&list_pool, cfg->pool);
  if (rv != APR_SUCCESS) return rv;
  apr_reslist_t *list = nullptr;
  rv = apr_reslist_create(&list, kPoolMin, kPoolSoftMax, kPoolHardMax, kPoolTtl, conn_construct,
                          conn_destruct, cfg, list_pool);
  if (rv != APR_SUCCESS) {
    apr_pool_destroy(list_pool);
    return rv;
  }
  apr_reslist_timeout_set(list, kPoolAcquireTimeout);
  // Registered after the list's own cleanup, so it runs before it: when the
  // list's pool goes (with the child pool), its sub-pools (the connections')
  // are destroyed before its cleanups, and the destructor must not destroy
  // them a second time.
  apr_pool_cleanup_register(list_pool, cfg, mark_shutting_down, apr_pool_cleanup_null);
  // Published last: other threads read conn_pool without the mutex.
  __atomic_store_n(&cfg->conn_pool, list, __ATOMIC_RELEASE);
  return APR_SUCCESS;
}

apr_status_t ensure_conn_pool(hb_config *cfg) {
  if (!cfg->pool_mutex) return APR_EGENERAL;
  apr_status_t rv = apr_thread_mutex_lock(cfg->pool_mutex);
  if (rv != APR_SUCCESS) {
    ap_log_perror(APLOG_MARK, APLOG_CRIT, rv, cfg->pool, "Failed to acquire thread mutex");
    return rv;
  }
  apr_status_t created = APR_SUCCESS;
  if (!__atomic_load_n(&cfg->conn_pool, __ATOMIC_ACQUIRE)) created = create_conn_pool(cfg);
  rv = apr_thread_mutex_unlock(cfg->pool_mutex);
  if (rv != APR_SUCCESS) {
    ap_log_perror(APLOG_MARK, APLOG_CRIT, rv, cfg->pool, "Failed to release thread mutex");
    if (created == APR_SUCCESS) return rv;
  }
  return created;
}

db_connection *acquire_connection(hb_context *ctx, hb_config *cfg, bool check, bool *checked) {
  *checked = false;
  apr_reslist_t *list = __atomic_load_n(&cfg->conn_pool, __ATOMIC_ACQUIRE);
  if (!list) {
    if (ensure_conn_pool(cfg) != APR_SUCCESS) return nullptr;
    list = __atomic_load_n(&cfg->conn_pool, __ATOMIC_ACQUIRE);
  }
  void *resource = nullptr;
  if (apr_reslist_acquire(list, &resource) != APR_SUCCESS || !resource)
    return nullptr;
  auto *conn = static_cast<db_connection *>(resource);
  // Busy connections skip the ping: it is a round trip per heartbeat. Only
  // the ping can reconnect (the transaction turns the silent reconnect off),
  // so the session of an unchecked connection is the one that was set up.
  if (check || conn->answered_at == 0 || apr_time_now() - conn->answered_at >= kUncheckedReuse) {
    // A connection the client reconnected by itself gets its session set up
    // again (time zone, character set), or is dropped.
    bool renewed = false;
    apr_status_t rv = db_check_session(conn->driver, ctx->pool, conn->handle, cfg->db_time_zone,
                                       db_lock_wait_limit(cfg->db_timeout), &conn->session,
                                       &renewed);
    if (rv == APR_SUCCESS && renewed) prepare_statements(conn, ctx->pool);
    if (rv != APR_SUCCESS) {
      hb_log(ctx, HB_LOG_ERR, "%s", apr_dbd_error(conn->driver, conn->handle, rv));
      apr_reslist_invalidate(list, conn);
      return nullptr;
    }
    *checked = true;
  }
  ctx->driver = conn->driver;
  ctx->handle = conn->handle;
  status_connections_in_use(1);  // given back where the heartbeat releases it
  return conn;
}
