// Console logging: one record per call, written unbuffered to the sink.
#include "console_log.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>

int log_threshold = LOG_NOTICE;
int log_sink = LOG_SINK_STDERR;
apr_file_t *log_file = nullptr;
const char *log_time_format = kSubmitterTimeFormat;

namespace {

// One writer at a time: every record reaches the sink in one piece, in the
// order the writes were made, whichever thread logs it.
std::mutex g_write_mutex;

[[noreturn]] void fail_with_status(apr_status_t status) {
  char buf[1024];
  apr_strerror(status, buf, sizeof buf);
  fprintf(stderr, "%s\n", buf);
  exit(1);
}

}  // namespace

void log_open(apr_pool_t *pool, const char *path) {
  apr_status_t rv;
  if (log_sink == LOG_SINK_FILE) {
    rv = apr_file_open(&log_file, path,
                       APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_APPEND | APR_FOPEN_XTHREAD,
                       APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD, pool);
  } else {
    rv = apr_file_open_stderr(&log_file, pool);
  }
  if (rv != APR_SUCCESS) {
    log_file = nullptr;
    fail_with_status(rv);
  }
}

void log_vmessage(int level, const char *fmt, va_list ap) {
  if (level > log_threshold) return;
  if (log_sink != LOG_SINK_STDERR && log_sink != LOG_SINK_FILE) {
    fprintf(stderr, "Unknown message sink type: %d\n", log_sink);
    exit(1);
  }
  if (log_file == nullptr) {
    fputs("Logging uninitialized\n", stderr);
    exit(1);
  }
  apr_pool_t *tmp = nullptr;
  apr_status_t rv = apr_pool_create(&tmp, nullptr);
  if (rv != APR_SUCCESS) fail_with_status(rv);

  char stamp[128];
  apr_size_t len = 0;
  apr_time_exp_t tm;
  apr_time_exp_lt(&tm, apr_time_now());
  if (apr_strftime(stamp, &len, sizeof stamp, log_time_format, &tm) != APR_SUCCESS) len = 0;
  stamp[len < sizeof stamp ? len : sizeof stamp - 1] = '\0';

  // The whole record is formatted first and written with one call: a record
  // of any length cannot be cut by another thread's (or, through the append
  // mode, another process's) record.
  const char *text = apr_pvsprintf(tmp, fmt, ap);
  const char *record = apr_pstrcat(tmp, stamp, ": ", text, nullptr);
  {
    std::lock_guard<std::mutex> hold(g_write_mutex);
    apr_size_t written = 0;
    apr_file_write_full(log_file, record, strlen(record), &written);
  }
  apr_pool_destroy(tmp);
}

void log_message(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vmessage(level, fmt, ap);
  va_end(ap);
}

#define ZELK_LEVEL_CALL(name, level)  \
  void name(const char *fmt, ...) {   \
    va_list ap;                       \
    va_start(ap, fmt);                \
    log_vmessage(level, fmt, ap);     \
    va_end(ap);                       \
  }

ZELK_LEVEL_CALL(log_error, LOG_ERROR)
ZELK_LEVEL_CALL(log_warning, LOG_WARNING)
ZELK_LEVEL_CALL(log_notice, LOG_NOTICE)
ZELK_LEVEL_CALL(log_info, LOG_INFO)
ZELK_LEVEL_CALL(log_debug, LOG_DEBUG)

#undef ZELK_LEVEL_CALL

void log_fatal(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vmessage(LOG_FATAL, fmt, ap);
  va_end(ap);
  exit(1);
}
