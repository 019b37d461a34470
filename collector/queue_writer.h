// The collector's queue writer: appends heartbeats that could not be stored
// to the queue files (format in queue_format.h) for the submitter to replay.
//
// Lock protocol: within one process the record's queue_mutex admits one
// writer at a time; across processes a writer appends only under an exclusive
// non-blocking lock on the file and moves on to the next file number when the
// lock is refused, the file is too big, or the file was removed after it was
// opened. Every function here may be called from several threads at once
// with the same record.
#pragma once

#include <apr_errno.h>
#include <apr_pools.h>

#include <cstddef>

#include "hb_config.h"
#include "hb_context.h"

// Most file numbers one append tries before it gives up with APR_EGENERAL
// (every file too big or locked, e.g. with a negative queue_file_size).
inline constexpr int kQueueMaxFilesTried = 1000;

// Stamps `body` (len bytes, not zero-terminated) with the current time as the
// request-time element and appends it as one record. Returns 0 when the record
// was written (and made durable) or dropped by the total size limit;
// APR_EGENERAL when the body has neither a "<serial-number>" nor a heartbeat
// root start tag, or when the queue was never prepared (no queue_mutex);
// otherwise the failed file operation's status. `log_ctx` (may be null)
// receives "Queue size limit reached, heartbeat dropped" through hb_log.
// Temporary memory comes from `pool`.
apr_status_t queue_heartbeat(hb_config *cfg, apr_pool_t *pool, const char *body,
                             std::size_t len, hb_context *log_ctx = nullptr);

// Appends one record made of `text` (len bytes) to the current queue file
// with write_queue_record (which first cuts an incomplete record left at the
// file's end, and cuts its own record back when its write fails), moving on
// to the next number as needed, then syncs the directory when the file was
// new. A file whose name names another file after the lock (removed and made
// anew meanwhile) is opened again. Every failure is logged through `log_ctx`
// (when given) with the path and the status text. Returns as queue_heartbeat.
apr_status_t append_queue_record(hb_config *cfg, const char *text, std::size_t len,
                                 apr_pool_t *pool, hb_context *log_ctx = nullptr);

// Sum of the sizes of the entries of `dir` whose names begin with `prefix`;
// 0 when the directory cannot be opened.
apr_uint64_t queue_total_size(apr_pool_t *pool, const char *dir, const char *prefix);

// Lowest and highest number of the queue files in `dir` (names beginning
// with `prefix`); both 1 when there is none. Returns 0, or the status of
// opening the directory (the outputs then hold the scan's start values).
apr_status_t scan_queue_numbers(apr_int32_t *first, apr_int32_t *last, apr_pool_t *pool,
                                const char *dir, const char *prefix);

namespace zelk_testing {
// Test seam: called by the writer between opening a queue file and locking
// it, with the file's path. Pass null to remove. Not for production use.
void set_queue_open_hook(void (*hook)(const char *path));
}  // namespace zelk_testing
