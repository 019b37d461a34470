/*
 * Sets up database sessions, notices when a session has been replaced, and bounds how long the
 * client library waits on the socket. db_check_session compares server session ids after checking
 * the connection, and a changed id makes it run db_prepare_session again. db_limit_connection_io
 * installs limited_io_wait as the library's wait callback, which counts expired waits per thread
 * for db_io_waits_timed_out.
 */
#include "db_connection.h"

#include <apr_strings.h>

#include <mysql.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

int db_fetch_error(const apr_dbd_driver_t *driver, apr_dbd_t *handle) {
  if (!driver || !handle || strcmp(apr_dbd_name(driver), "mysql") != 0) return 0;
  auto *mysql = static_cast<MYSQL *>(apr_dbd_native_handle(driver, handle));
  return mysql ? static_cast<int>(mysql_errno(mysql)) : 0;
}

int db_lock_wait_limit(int io_limit_s) {
  if (io_limit_s <= 0) return 0;
  // A third of the I/O limit, but at least 1 s: 10 gives 3, 2 gives 1. From 2 s up, the server's
  // lock error can thus arrive before the client's wait runs out.
  return io_limit_s >= 3 ? io_limit_s / 3 : 1;
}

const char *db_session_statement(apr_pool_t *pool, int lock_wait_s) {
  if (lock_wait_s <= 0) return kSetNames;
  return apr_psprintf(pool, "%s, SESSION innodb_lock_wait_timeout = %d", kSetNames, lock_wait_s);
}

apr_status_t db_prepare_session(const apr_dbd_driver_t *driver, apr_pool_t *pool,
                                apr_dbd_t *handle, const char *time_zone, int lock_wait_s) {
  int nrows = 0;
  int rv = apr_dbd_query(driver, handle, &nrows, db_session_statement(pool, lock_wait_s));
  if (rv != 0 || !time_zone || !*time_zone) return rv;
  const char *sql = apr_psprintf(pool, "SET time_zone = '%s'",
                                 apr_dbd_escape(driver, pool, time_zone, handle));
  return apr_dbd_query(driver, handle, &nrows, sql);
}

unsigned long db_session_id(const apr_dbd_driver_t *driver, apr_dbd_t *handle) {
  if (!driver || !handle || strcmp(apr_dbd_name(driver), "mysql") != 0) return 0;
  auto *mysql = static_cast<MYSQL *>(apr_dbd_native_handle(driver, handle));
  return mysql ? mysql_thread_id(mysql) : 0;
}

void db_no_silent_reconnect(const apr_dbd_driver_t *driver, apr_dbd_t *handle) {
  if (!driver || !handle || strcmp(apr_dbd_name(driver), "mysql") != 0) return;
  auto *mysql = static_cast<MYSQL *>(apr_dbd_native_handle(driver, handle));
  // A reconnect inside the library would drop the open transaction and the session's settings
  // without the caller noticing.
  my_bool off = 0;
  if (mysql) mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &off);
}

apr_status_t db_check_session(const apr_dbd_driver_t *driver, apr_pool_t *pool,
                              apr_dbd_t *handle, const char *time_zone, int lock_wait_s,
                              unsigned long *session, bool *renewed) {
  if (renewed) *renewed = false;
  apr_status_t rv = apr_dbd_check_conn(driver, pool, handle);
  if (rv != APR_SUCCESS) return rv;
  unsigned long now = db_session_id(driver, handle);
  if (now == *session) return APR_SUCCESS;
  rv = db_prepare_session(driver, pool, handle, time_zone, lock_wait_s);
  // The stored id changes only after the set-up has succeeded, so a failed set-up is tried again
  // at the next check.
  if (rv != APR_SUCCESS) return rv;
  *session = now;
  if (renewed) *renewed = true;
  return APR_SUCCESS;
}

namespace {

std::atomic<int> g_io_limit_ms{0};
thread_local unsigned long t_io_timeouts = 0;

int limited_io_wait(my_socket fd, my_bool is_read, int timeout_ms) {
  int limit = g_io_limit_ms.load(std::memory_order_relaxed);
  // A negative timeout means waiting without end, so it is cut to the limit too. With a limit of
  // 5000, both -1 and 9000 become 5000, while 200 stays.
  if (limit > 0 && (timeout_ms < 0 || timeout_ms > limit)) timeout_ms = limit;
  struct pollfd p = {fd, static_cast<short>(is_read ? POLLIN : POLLOUT), 0};
  int rc;
  do {
    rc = poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  // A wait of no time is a look, not a wait that ran out.
  if (rc == 0 && timeout_ms != 0) ++t_io_timeouts;
  return rc;
}

}  // namespace

unsigned long db_io_waits_timed_out() { return t_io_timeouts; }

void db_limit_connection_io(const apr_dbd_driver_t *driver, apr_dbd_t *handle, int limit_s) {
  if (limit_s <= 0 || !driver || !handle || strcmp(apr_dbd_name(driver), "mysql") != 0) return;
  auto *mysql = static_cast<MYSQL *>(apr_dbd_native_handle(driver, handle));
  if (!mysql) return;
  // One limit serves the whole process, so the latest call also governs connections limited
  // earlier. It is capped because more than 2147483 s would overflow an int of milliseconds, and
  // stored first so that the callback finds it.
  g_io_limit_ms.store(limit_s > INT_MAX / 1000 ? INT_MAX : limit_s * 1000,
                      std::memory_order_relaxed);
  mysql_optionsv(mysql, MARIADB_OPT_IO_WAIT, limited_io_wait);
}
