#include "db_connect.h"

#include <apr_allocator.h>
#include <apr_strings.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "console_log.h"
#include "db.h"
#include "heartbeat.h"
#include "queue_reader.h"

namespace {

// How often a waiting caller looks at the stop flag.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

// Attempts given up on that may still be waiting for a hung server. More
// are not started: each holds a thread until the server answers.
constexpr int kMaxAbandoned = 4;
std::atomic<int> g_abandoned{0};

// One attempt, shared by the caller and the helper thread; whichever is
// last frees it.
struct attempt {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool abandoned = false;
  const apr_dbd_driver_t *driver = nullptr;
  std::string params;
  // The connection's memory: an unmanaged pool over an allocator of its own
  // (kept here too, so that a leak checker at exit finds it reachable while
  // an attempt given up on still waits).
  apr_allocator_t *allocator = nullptr;
  apr_pool_t *pool = nullptr;
  apr_dbd_t *handle = nullptr;
  apr_status_t status = APR_SUCCESS;
  std::string error;
};

void run_attempt(std::shared_ptr<attempt> a) {
  apr_dbd_t *handle = nullptr;
  const char *error = nullptr;
  apr_status_t rv = apr_dbd_open_ex(a->driver, a->pool, a->params.c_str(), &handle, &error);
  std::lock_guard<std::mutex> lock(a->mutex);
  if (a->abandoned) {
    if (rv == APR_SUCCESS) apr_dbd_close(a->driver, handle);
    apr_pool_destroy(a->pool);
    a->pool = nullptr;
    g_abandoned.fetch_sub(1);
    return;
  }
  a->status = rv;
  a->handle = rv == APR_SUCCESS ? handle : nullptr;
  if (error) a->error = error;
  a->done = true;
  a->ended.notify_all();
}

apr_status_t destroy_pool(void *data) {
  apr_pool_destroy(static_cast<apr_pool_t *>(data));
  return APR_SUCCESS;
}

// Starts the helper thread with the stop signals blocked, so that they
// reach the main thread.
apr_status_t start_thread(std::shared_ptr<attempt> a) {
  sigset_t stop_signals, previous;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  apr_status_t rv = APR_SUCCESS;
  try {
    std::thread(run_attempt, a).detach();
  } catch (const std::system_error &e) {
    rv = e.code().value() ? e.code().value() : APR_EGENERAL;
  } catch (...) {
    rv = APR_ENOMEM;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return rv;
}

}  // namespace

void submitter_prepare_statements(const apr_dbd_driver_t *driver, apr_pool_t *pool,
                                  apr_dbd_t *handle) {
  apr_status_t rv = hb_prepare_statements(driver, pool, handle);
  if (rv != APR_SUCCESS)
    log_warning("Cannot prepare the heartbeat's statements, they run unprepared: %s\n",
                apr_dbd_error(driver, handle, rv));
}

apr_status_t open_limited_connection(const apr_dbd_driver_t *driver, const hb_config *cfg,
                                     apr_pool_t *owner, apr_dbd_t **handle, const char **error) {
  *handle = nullptr;
  if (error) *error = nullptr;
  if (g_abandoned.load() >= kMaxAbandoned) {
    if (error) *error = "earlier connection attempts are still waiting for the database";
    return APR_EBUSY;
  }
  std::shared_ptr<attempt> a;
  try {
    a = std::make_shared<attempt>();
    a->params = cfg->db_params ? cfg->db_params : "";
  } catch (...) {
    return APR_ENOMEM;
  }
  a->driver = driver;
  apr_status_t rv = apr_allocator_create(&a->allocator);
  if (rv != APR_SUCCESS) return rv;
  rv = apr_pool_create_unmanaged_ex(&a->pool, nullptr, a->allocator);
  if (rv != APR_SUCCESS) {
    apr_allocator_destroy(a->allocator);
    return rv;
  }
  apr_allocator_owner_set(a->allocator, a->pool);  // destroyed with the pool
  rv = start_thread(a);
  if (rv != APR_SUCCESS) {
    apr_pool_destroy(a->pool);
    return rv;
  }

  const auto limit = std::chrono::seconds(cfg->db_timeout > 0 ? cfg->db_timeout : 0);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(a->mutex);
  while (!a->done) {
    if (stop_requested()) {
      rv = APR_EINTR;
      break;
    }
    if (cfg->db_timeout > 0 && std::chrono::steady_clock::now() >= deadline) {
      rv = APR_TIMEUP;
      if (error)
        *error = apr_psprintf(owner, "no answer from the database within %d s", cfg->db_timeout);
      break;
    }
    a->ended.wait_for(lock, kStopCheck);
  }
  if (!a->done) {
    // The helper thread frees the attempt when it ends.
    a->abandoned = true;
    g_abandoned.fetch_add(1);
    return rv;
  }
  apr_pool_t *pool = a->pool;
  a->pool = nullptr;
  if (a->status != APR_SUCCESS) {
    if (error) *error = apr_pstrdup(owner, a->error.c_str());
    rv = a->status;
    apr_pool_destroy(pool);
    return rv;
  }
  apr_dbd_t *h = a->handle;
  lock.unlock();

  db_limit_connection_io(driver, h, cfg->db_timeout);
  rv = db_prepare_session(driver, pool, h, cfg->db_time_zone, db_lock_wait_limit(cfg->db_timeout));
  if (rv != APR_SUCCESS) {
    if (error)
      *error = apr_psprintf(owner, "Cannot set up database session: %s",
                            apr_dbd_error(driver, h, rv));
    apr_dbd_close(driver, h);
    apr_pool_destroy(pool);
    return rv;
  }
  submitter_prepare_statements(driver, pool, h);
  apr_pool_cleanup_register(owner, pool, destroy_pool, apr_pool_cleanup_null);
  *handle = h;
  return APR_SUCCESS;
}
