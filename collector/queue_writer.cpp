#include "queue_writer.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>
#include <apr_time.h>

#include <climits>
#include <cstring>

#include "queue_format.h"

namespace {

void (*g_open_hook)(const char *path) = nullptr;

// Makes a new directory entry durable: without this a crash could leave the
// file's data on disk but its name lost.
apr_status_t sync_directory(const char *dir, apr_pool_t *pool) {
  apr_file_t *d = nullptr;
  apr_status_t rv = apr_file_open(&d, dir, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool);
  if (rv != APR_SUCCESS) return rv;
  rv = apr_file_sync(d);
  apr_file_close(d);
  return rv;
}

// Seeks to the end, writes the record's four pieces at once and makes them
// durable before the device is told its heartbeat was kept.
apr_status_t write_record(apr_file_t *file, const char *text, std::size_t len) {
  apr_off_t end = 0;
  apr_status_t rv = apr_file_seek(file, APR_END, &end);
  if (rv != APR_SUCCESS) return rv;
  static const char kLineEnd[] = "\n";
  struct iovec vec[4];
  vec[0].iov_base = const_cast<char *>(text);
  vec[0].iov_len = len;
  vec[1].iov_base = const_cast<char *>(kLineEnd);
  vec[1].iov_len = 1;
  vec[2].iov_base = const_cast<char *>(kQueueSeparator);
  vec[2].iov_len = kQueueSeparatorLen;
  vec[3].iov_base = const_cast<char *>(kLineEnd);
  vec[3].iov_len = 1;
  apr_size_t written = 0;
  rv = apr_file_writev_full(file, vec, 4, &written);
  if (rv != APR_SUCCESS) return rv;
  return apr_file_datasync(file);
}

}  // namespace

apr_uint64_t queue_total_size(apr_pool_t *pool, const char *dir, const char *prefix) {
  apr_dir_t *d = nullptr;
  if (!dir || apr_dir_open(&d, dir, pool) != APR_SUCCESS) return 0;
  std::size_t prefix_len = std::strlen(prefix);
  apr_uint64_t total = 0;
  apr_finfo_t fi;
  for (;;) {
    apr_status_t rv = apr_dir_read(&fi, APR_FINFO_NAME | APR_FINFO_SIZE, d);
    if (rv != APR_SUCCESS && rv != APR_INCOMPLETE) break;
    if (!(fi.valid & APR_FINFO_NAME) || !fi.name) continue;
    if (std::strncmp(fi.name, prefix, prefix_len) != 0) continue;
    if ((fi.valid & APR_FINFO_SIZE) && fi.size > 0) total += static_cast<apr_uint64_t>(fi.size);
  }
  apr_dir_close(d);
  return total;
}

apr_status_t scan_queue_numbers(apr_int32_t *first, apr_int32_t *last, apr_pool_t *pool,
                                const char *dir, const char *prefix) {
  *first = INT32_MAX;
  *last = INT32_MIN;
  apr_dir_t *d = nullptr;
  apr_status_t rv = apr_dir_open(&d, dir, pool);
  if (rv != APR_SUCCESS) return rv;
  std::size_t prefix_len = std::strlen(prefix);
  apr_finfo_t fi;
  for (;;) {
    rv = apr_dir_read(&fi, APR_FINFO_NAME, d);
    if (rv != APR_SUCCESS && rv != APR_INCOMPLETE) break;
    if (!(fi.valid & APR_FINFO_NAME) || !fi.name) continue;
    if (std::strncmp(fi.name, prefix, prefix_len) != 0) continue;
    apr_int32_t n = parse_decimal_int32(fi.name + prefix_len);
    if (n < *first) *first = n;
    if (n > *last) *last = n;
  }
  apr_dir_close(d);
  if (*last < 0) {
    *first = 1;
    *last = 1;
  }
  return APR_SUCCESS;
}

apr_status_t append_queue_record(hb_config *cfg, const char *text, std::size_t len,
                                 apr_pool_t *pool, hb_context *log_ctx) {
  // Without the mutex the queue was never prepared (start-up stopped early).
  if (!cfg->queue_mutex || !cfg->queue_path) return APR_EGENERAL;

  // Checked before taking the mutex: concurrent writers may pass the limit by
  // their own records.
  if (cfg->queue_max_size > 0) {
    apr_uint64_t total = queue_total_size(pool, cfg->queue_path, kQueuePrefix);
    if (total > static_cast<apr_uint64_t>(cfg->queue_max_size)) {
      if (log_ctx) hb_log(log_ctx, HB_LOG_ERR, "Queue size limit reached, heartbeat dropped");
      return APR_SUCCESS;
    }
  }

  apr_status_t rv = apr_thread_mutex_lock(cfg->queue_mutex);
  if (rv != APR_SUCCESS) return rv;

  bool locked = false;
  bool is_new = false;
  int tried = 0;
  cfg->queue_file = nullptr;
  for (;;) {
    if (cfg->queue_file) {
      // The previous number was rejected: move past it.
      if (locked) apr_file_unlock(cfg->queue_file);
      apr_file_close(cfg->queue_file);
      cfg->queue_file = nullptr;
      locked = false;
      if (cfg->queue_index == INT32_MAX) {
        rv = APR_EGENERAL;
        break;
      }
      ++cfg->queue_index;
    }
    if (tried++ == kQueueMaxFilesTried) {
      rv = APR_EGENERAL;
      break;
    }
    const char *path = nullptr;
    rv = queue_file_path(pool, cfg->queue_path, cfg->queue_index, &path);
    if (rv != APR_SUCCESS) break;
    apr_file_t *file = nullptr;
    rv = apr_file_open(&file, path, APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_XTHREAD,
                       APR_FPROT_UREAD | APR_FPROT_UWRITE, pool);
    if (rv != APR_SUCCESS) break;
    cfg->queue_file = file;
    if (g_open_hook) g_open_hook(path);

    apr_finfo_t fi;
    if (apr_file_info_get(&fi, APR_FINFO_SIZE, file) == APR_SUCCESS) {
      if (fi.size > cfg->queue_file_size) continue;
      is_new = fi.size == 0;
    }
    if (apr_file_lock(file, APR_FLOCK_EXCLUSIVE | APR_FLOCK_NONBLOCK) != APR_SUCCESS) continue;
    locked = true;
    // The submitter removes a file while holding its lock: a name that is gone
    // now belongs to a consumed file.
    if (apr_stat(&fi, path, APR_FINFO_SIZE, pool) != APR_SUCCESS) continue;

    rv = write_record(file, text, len);
    if (rv == APR_SUCCESS && is_new) rv = sync_directory(cfg->queue_path, pool);
    break;
  }
  if (cfg->queue_file) {
    apr_file_flush(cfg->queue_file);
    if (locked) apr_file_unlock(cfg->queue_file);
    apr_file_close(cfg->queue_file);
    cfg->queue_file = nullptr;
  }
  apr_thread_mutex_unlock(cfg->queue_mutex);
  return rv;
}

apr_status_t queue_heartbeat(hb_config *cfg, apr_pool_t *pool, const char *body,
                             std::size_t len, hb_context *log_ctx) {
  if (!cfg->queue_mutex) return APR_EGENERAL;
  if (has_queue_separator_line(body, len)) {
    // Queued as it is, the body would replay as several heartbeats, some of
    // which the device never sent as such.
    if (log_ctx) hb_log(log_ctx, HB_LOG_ERR, "Heartbeat holds a queue separator line, not queued");
    return APR_EGENERAL;
  }
  const char *text = nullptr;
  std::size_t text_len = 0;
  apr_status_t rv =
      insert_req_time(pool, body, len, apr_time_sec(apr_time_now()), &text, &text_len);
  if (rv != APR_SUCCESS) return APR_EGENERAL;
  return append_queue_record(cfg, text, text_len, pool, log_ctx);
}

void zelk_testing::set_queue_open_hook(void (*hook)(const char *path)) { g_open_hook = hook; }
