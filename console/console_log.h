// Console logging shared by zelk-submitter and zelk-monitord: six numbered
// levels, one threshold, one sink (a log file or standard error), one
// timestamped record "<timestamp>: <message>" per call. Messages carry their
// own line end; nothing is added.
//
// The settings below are program-wide: the main function sets them once,
// right after the options are parsed (see apply_log_options in options.h),
// then calls log_open; afterwards they are only read. From then on the log
// calls may be made from several threads at once: each record is written
// whole, never mixed with another.
#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>

#include <cstdarg>

enum log_level_number {
  LOG_FATAL = 0,    // log_fatal: written, then exit status 1
  LOG_ERROR = 1,
  LOG_WARNING = 2,
  LOG_NOTICE = 3,   // lowest threshold: always written
  LOG_INFO = 4,     // with -v
  LOG_DEBUG = 5,    // with -vv or more
};

enum log_sink_kind {
  LOG_SINK_STDERR = 0,
  LOG_SINK_FILE = 1,
};

// Highest level written; greater levels are dropped. Starts at 3.
extern int log_threshold;
// Where records go. Starts as standard error.
extern int log_sink;
// The open sink; null until log_open has run.
extern apr_file_t *log_file;
// apr_strftime format of the record timestamp (local time). The submitter's
// "%F %T" is the default; the monitor sets kMonitorTimeFormat. Both give
// e.g. "2013-10-07 17:22:26".
extern const char *log_time_format;

constexpr const char kSubmitterTimeFormat[] = "%F %T";
constexpr const char kMonitorTimeFormat[] = "%Y-%m-%d %H:%M:%S";

// Opens the sink chosen by log_sink from `pool`: for the file sink the file
// at `path`, created with mode 0640 or appended to, unbuffered; for standard
// error `path` is not used. On failure writes the APR error text and "\n" to
// standard error and ends the process with exit status 1.
void log_open(apr_pool_t *pool, const char *path);

// Writes one record when `level` is not greater than log_threshold. The
// format is apr_pvsprintf's (a null text prints "(null)"). A record written
// before log_open ends the process with "Logging uninitialized\n" on
// standard error and exit status 1. Failed writes are ignored.
void log_message(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_vmessage(int level, const char *fmt, va_list ap);

// The level calls. log_fatal writes its record and ends the process with
// exit status 1; it never returns.
[[noreturn]] void log_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_notice(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
