#include "queue_reader.h"

#include <apr_file_info.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <apr_time.h>
#include <apr_xml.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "console_log.h"
#include "queue_format.h"
#include "xml.h"

namespace {

// Set from a signal handler, read by every thread: lock-free, so both are
// safe.
std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set in a signal handler");

// The rejected file is appended to by every replay thread. Its file lock
// keeps other processes out; threads of this one would share that lock.
std::mutex g_reject_mutex;

constexpr apr_interval_time_t kPollPause = apr_time_from_sec(1);

const char *error_text(apr_status_t rv, char *buf, apr_size_t size) {
  return apr_strerror(rv, buf, size);
}

// One scan of the queue directory: the lowest number among the regular files
// named by the prefix and a plain number. Returns the count of such files.
int scan_queue_directory(const char *dir, apr_int32_t *first) {
  *first = INT32_MAX;
  apr_pool_t *scratch = nullptr;
  apr_status_t rv = apr_pool_create(&scratch, nullptr);
  char err[256];
  if (rv != APR_SUCCESS) log_fatal("%s\n", error_text(rv, err, sizeof err));

  apr_dir_t *d = nullptr;
  rv = apr_dir_open(&d, dir, scratch);
  if (rv != APR_SUCCESS) log_fatal("Cannot open %s directory. %s\n", dir, error_text(rv, err, sizeof err));

  int matches = 0;
  apr_finfo_t fi;
  for (;;) {
    memset(&fi, 0, sizeof fi);
    rv = apr_dir_read(&fi, APR_FINFO_NAME | APR_FINFO_TYPE, d);
    // APR_INCOMPLETE: some fields could not be had; the name still can.
    if (rv != APR_SUCCESS && rv != APR_INCOMPLETE) break;
    if (!fi.name || !queue_name_is_plain(fi.name)) continue;
    // Only regular files: a directory or link named like a queue file could
    // never be opened and read as one.
    if (!(fi.valid & APR_FINFO_TYPE) || fi.filetype != APR_REG) continue;
    apr_int32_t n = queue_name_number(fi.name);
    if (n < *first) *first = n;
    ++matches;
  }
  apr_dir_close(d);
  apr_pool_destroy(scratch);
  return matches;
}

}  // namespace

bool stop_requested() { return stop_flag.load(); }
void request_stop() { stop_flag.store(true); }

apr_status_t wait_queue_file(hb_context *ctx, apr_file_t **file) {
  hb_config *cfg = ctx->config;
  *file = nullptr;
  log_notice("Polling directory %s for queue files\n", cfg->queue_path);
  apr_status_t last_open_error = APR_SUCCESS;
  for (;;) {
    if (stop_requested()) return APR_EINTR;
    if (scan_queue_directory(cfg->queue_path, &cfg->queue_first) == 0) {
      apr_sleep(kPollPause);
      continue;
    }
    // Each attempt in a pool of its own (a child of the context's pool, kept
    // when the file is taken): a file that stays locked for long costs
    // nothing per retry.
    apr_pool_t *attempt = nullptr;
    apr_status_t rv = apr_pool_create(&attempt, ctx->pool);
    char err[256];
    if (rv != APR_SUCCESS) log_fatal("%s\n", error_text(rv, err, sizeof err));
    const char *path = nullptr;
    rv = queue_file_path(attempt, cfg->queue_path, cfg->queue_first, &path);
    if (rv != APR_SUCCESS)
      log_fatal("Cannot open %s directory. %s\n", cfg->queue_path, error_text(rv, err, sizeof err));
    apr_file_t *f = nullptr;
    // Buffered: records are read line by line.
    rv = apr_file_open(&f, path, APR_FOPEN_READ | APR_FOPEN_BUFFERED, APR_FPROT_OS_DEFAULT,
                       attempt);
    bool opened = rv == APR_SUCCESS;
    if (opened) rv = apr_file_lock(f, APR_FLOCK_SHARED | APR_FLOCK_NONBLOCK);
    if (rv != APR_SUCCESS) {
      // A collector appending to it holds an exclusive lock: try again later.
      // A file that cannot be opened at all (not readable by this user, say)
      // is tried again too, but said once, or the queue would wait in
      // silence.
      if (!opened && !APR_STATUS_IS_ENOENT(rv) && rv != last_open_error) {
        log_error("Cannot open %s. %s\n", path, error_text(rv, err, sizeof err));
        last_open_error = rv;
      }
      apr_pool_destroy(attempt);  // closes the file
      apr_sleep(kPollPause);
      continue;
    }
    log_notice("Opened %s\n", path);
    cfg->queue_file_name = path;
    *file = f;
    return APR_SUCCESS;
  }
}

apr_bucket_brigade *read_queue_record(apr_pool_t *pool, apr_file_t *file, apr_off_t *offset,
                                      apr_status_t *status) {
  apr_status_t unused;
  apr_status_t &rv = status ? *status : unused;
  apr_off_t pos = *offset;
  rv = apr_file_seek(file, APR_SET, &pos);
  if (rv != APR_SUCCESS) return nullptr;
  if (apr_file_eof(file) == APR_EOF) {
    rv = APR_EOF;
    return nullptr;
  }

  apr_off_t start = *offset;
  apr_off_t end = start;
  bool at_line_start = true;
  char line[1024];
  for (;;) {
    rv = apr_file_gets(line, sizeof line, file);
    if (rv != APR_SUCCESS) return nullptr;
    std::size_t len = std::strlen(line);
    bool ends_line = len > 0 && line[len - 1] == '\n';
    if (at_line_start && is_queue_separator_line(line, len)) {
      // The rest of a long separator line belongs to no record.
      while (!ends_line) {
        rv = apr_file_gets(line, sizeof line, file);
        if (rv == APR_EOF) break;
        if (rv != APR_SUCCESS) return nullptr;
        len = std::strlen(line);
        ends_line = len > 0 && line[len - 1] == '\n';
      }
      apr_off_t here = 0;
      rv = apr_file_seek(file, APR_CUR, &here);
      if (rv != APR_SUCCESS) return nullptr;
      *offset = here;
      if (end == start) {
        // An empty record: the collector never writes one; go on after it.
        start = end = here;
        at_line_start = true;
        continue;
      }
      apr_bucket_alloc_t *alloc = apr_bucket_alloc_create(pool);
      if (!alloc) log_fatal("Cannot allocate memory for bucket\n");
      apr_bucket_brigade *bb = apr_brigade_create(pool, alloc);
      if (!bb) log_fatal("Cannot create bucket brigade\n");
      apr_brigade_insert_file(bb, file, start, end - start, pool);
      rv = APR_SUCCESS;
      return bb;
    }
    apr_off_t here = 0;
    rv = apr_file_seek(file, APR_CUR, &here);
    if (rv != APR_SUCCESS) return nullptr;
    end = here;
    at_line_start = ends_line;
  }
}

apr_status_t parse_queue_record(apr_bucket_brigade *bb, hb_context *ctx) {
  apr_pool_t *scratch = nullptr;
  if (apr_pool_create(&scratch, nullptr) != APR_SUCCESS) scratch = nullptr;
  xml_parse_hooks hooks{};
  hooks.baton = scratch;
  if (log_threshold >= LOG_DEBUG && scratch)
    hooks.on_chunk = [](void *baton, const char *data, apr_size_t len) {
      log_debug("XML '%s'\n", apr_pstrmemdup(static_cast<apr_pool_t *>(baton), data, len));
    };
  hooks.on_error = [](void *, xml_parse_error kind, const char *text) {
    if (kind == xml_parse_error::bucket_read)
      log_error("Bucket read error. %s\n", text);
    else
      log_error("%s\n", text);
  };
  apr_status_t rv = xml_parse_brigade(ctx->pool, bb, &ctx->doc, hooks);
  if (scratch) apr_pool_destroy(scratch);
  return rv;
}

apr_status_t finish_queue_file(hb_context *ctx, apr_file_t **file) {
  const char *name = ctx->config->queue_file_name;
  apr_status_t rv = apr_file_remove(name, ctx->pool);
  apr_file_unlock(*file);
  apr_file_close(*file);
  *file = nullptr;
  if (rv != APR_SUCCESS) {
    char err[256];
    log_fatal("Cannot remove %s. %s\n", name, error_text(rv, err, sizeof err));
  }
  log_notice("Removed %s\n", name);
  return APR_SUCCESS;
}

apr_status_t reject_queue_record(hb_context *ctx, apr_bucket_brigade *bb, const char **path) {
  const char *dir = ctx->config->queue_path;
  std::size_t dir_len = std::strlen(dir);
  *path = apr_pstrcat(ctx->pool, dir, dir_len > 0 && dir[dir_len - 1] == '/' ? "" : "/",
                      kRejectedFileName, nullptr);
  char *text = nullptr;
  apr_size_t len = 0;
  apr_status_t rv = apr_brigade_pflatten(bb, &text, &len, ctx->pool);
  if (rv != APR_SUCCESS) return rv;
  // The record ends with the line end that preceded its separator line; the
  // format below writes it again.
  if (len > 0 && text[len - 1] == '\n') --len;

  std::lock_guard<std::mutex> one_writer(g_reject_mutex);
  // Owner-only like the queue files, and never through a link planted in the
  // queue directory: the submitter may run with more rights than its writer.
  // Read as well: the writer looks at the end of the file before appending.
  int fd = open(*path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return APR_FROM_OS_ERROR(errno);
  apr_file_t *f = nullptr;
  apr_os_file_t os_fd = fd;
  rv = apr_os_file_put(&f, &os_fd, APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_APPEND,
                       ctx->pool);
  if (rv != APR_SUCCESS) {
    close(fd);
    return rv;
  }
  rv = apr_file_lock(f, APR_FLOCK_EXCLUSIVE);
  if (rv == APR_SUCCESS) {
    queue_write_result res{};
    rv = write_queue_record(f, text, len, &res);
    if (res.cut > 0)
      log_error("%s ended in an incomplete record: %" APR_OFF_T_FMT " bytes cut\n", *path,
                res.cut);
    apr_file_unlock(f);
  }
  apr_status_t close_rv = apr_file_close(f);
  return rv != APR_SUCCESS ? rv : close_rv;
}
