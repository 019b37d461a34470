#include "queue_writer.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>
#include <apr_time.h>

#include <climits>
#include <cstring>

#include "queue_format.h"
#include "status_metrics.h"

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

const char *error_text(apr_status_t rv, char *buf, apr_size_t size) {
  return apr_strerror(rv, buf, size);
}

// True when the open file is still the one the path names: another process
// may have removed the file and made a new one of the same name between the
// open and the lock, and a record written to the removed one would be lost.
bool still_named_by(apr_file_t *file, const char *path, apr_pool_t *pool, bool *name_gone) {
  apr_finfo_t open_fi, path_fi;
  *name_gone = false;
  if (apr_stat(&path_fi, path, APR_FINFO_IDENT, pool) != APR_SUCCESS) {
    *name_gone = true;
    return false;
  }
  if (apr_file_info_get(&open_fi, APR_FINFO_IDENT, file) != APR_SUCCESS) return false;
  return open_fi.device == path_fi.device && open_fi.inode == path_fi.inode;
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
      status_count(cfg, status_counter::dropped);
      return APR_SUCCESS;
    }
  }

  apr_status_t rv = apr_thread_mutex_lock(cfg->queue_mutex);
  if (rv != APR_SUCCESS) {
    char err[256];
    if (log_ctx)
      hb_log(log_ctx, HB_LOG_ERR, "Cannot lock the queue of %s: %s", cfg->queue_path,
             error_text(rv, err, sizeof err));
    return rv;
  }

  bool locked = false;
  bool is_new = false;
  bool same_number = false;  // retry the number just rejected
  int tried = 0;
  char err[256];
  const char *path = nullptr;
  cfg->queue_file = nullptr;
  for (;;) {
    if (cfg->queue_file) {
      // The previous pass rejected the file: move past it (or, when its name
      // now names another file, take that one).
      if (locked) apr_file_unlock(cfg->queue_file);
      apr_file_close(cfg->queue_file);
      cfg->queue_file = nullptr;
      locked = false;
      if (!same_number) {
        if (cfg->queue_index == INT32_MAX) {
          rv = APR_EGENERAL;
          if (log_ctx)
            hb_log(log_ctx, HB_LOG_ERR, "Cannot save heartbeat in %s: no queue file number left",
                   cfg->queue_path);
          break;
        }
        ++cfg->queue_index;
      }
      same_number = false;
    }
    if (tried++ == kQueueMaxFilesTried) {
      rv = APR_EGENERAL;
      if (log_ctx)
        hb_log(log_ctx, HB_LOG_ERR,
               "Cannot save heartbeat in %s: no queue file took it after %d tries (too big or "
               "locked)",
               cfg->queue_path, kQueueMaxFilesTried);
      break;
    }
    rv = queue_file_path(pool, cfg->queue_path, cfg->queue_index, &path);
    if (rv != APR_SUCCESS) {
      if (log_ctx)
        hb_log(log_ctx, HB_LOG_ERR, "Cannot make a queue file name in %s: %s", cfg->queue_path,
               error_text(rv, err, sizeof err));
      break;
    }
    apr_file_t *file = nullptr;
    // Read as well: the writer looks at the end of the file before appending.
    // Owner read and write, group read (0640), never world: a submitter
    // running as a user of its own reads the files through the group of the
    // queue directory (setgid, as the package makes it); in a directory this
    // module made (0700) nobody else reaches them.
    rv = apr_file_open(&file, path,
                       APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_XTHREAD,
                       APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD, pool);
    if (rv != APR_SUCCESS) {
      if (log_ctx)
        hb_log(log_ctx, HB_LOG_ERR, "Cannot open queue file %s: %s", path,
               error_text(rv, err, sizeof err));
      break;
    }
    cfg->queue_file = file;
    if (g_open_hook) g_open_hook(path);

    apr_finfo_t fi;
    if (apr_file_info_get(&fi, APR_FINFO_SIZE, file) == APR_SUCCESS) {
      if (fi.size > cfg->queue_file_size) continue;
      is_new = fi.size == 0;
    }
    if (apr_file_lock(file, APR_FLOCK_EXCLUSIVE | APR_FLOCK_NONBLOCK) != APR_SUCCESS) continue;
    locked = true;
    // The submitter removes a file while holding its lock: a name that is
    // gone now belongs to a consumed file, so the next number is taken. A
    // name that names another file now (made anew after the removal) is
    // opened again.
    bool name_gone = false;
    if (!still_named_by(file, path, pool, &name_gone)) {
      same_number = !name_gone;
      continue;
    }
    // The size seen before the lock may be stale.
    if (apr_file_info_get(&fi, APR_FINFO_SIZE, file) == APR_SUCCESS) {
      if (fi.size > cfg->queue_file_size) continue;
      is_new = fi.size == 0;
    }

    queue_write_result res{};
    rv = write_queue_record(file, text, len, &res);
    if (res.cut > 0 && log_ctx)
      hb_log(log_ctx, HB_LOG_ERR,
             "Queue file %s ended in an incomplete record: %" APR_OFF_T_FMT " bytes cut", path,
             res.cut);
    if (rv != APR_SUCCESS) {
      if (log_ctx)
        hb_log(log_ctx, HB_LOG_ERR, "Cannot %s queue file %s: %s", res.failed_at, path,
               error_text(rv, err, sizeof err));
      break;
    }
    if (is_new) {
      rv = sync_directory(cfg->queue_path, pool);
      if (rv != APR_SUCCESS && log_ctx)
        hb_log(log_ctx, HB_LOG_ERR, "Cannot sync queue directory %s: %s", cfg->queue_path,
               error_text(rv, err, sizeof err));
    }
    break;
  }
  if (cfg->queue_file) {
    apr_file_flush(cfg->queue_file);
    if (locked) apr_file_unlock(cfg->queue_file);
    apr_file_close(cfg->queue_file);
    cfg->queue_file = nullptr;
  }
  apr_thread_mutex_unlock(cfg->queue_mutex);
  if (rv == APR_SUCCESS) status_count(cfg, status_counter::queued);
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
