// The submitter's side of the queue files (format in queue_format.h): waits
// for the lowest-numbered queue file, holds it under a shared non-blocking
// lock (which makes every collector process move on to a new file), hands out
// its records one at a time as bucket brigades over the file, parses them, and
// removes the file while still holding the lock. The main thread reads the
// files; the record functions below take pools and contexts of the calling
// thread, and reject_queue_record and the stop calls may be used by several
// threads at once.
#pragma once

#include <apr_buckets.h>
#include <apr_file_io.h>
#include <apr_pools.h>

#include "hb_context.h"

// Name of the file in the queue directory that collects records which could
// not be replayed (not well-formed XML, or failing every try). It is in the
// queue record format: renamed to a queue file name, it is replayed.
inline constexpr char kRejectedFileName[] = "zelkrejected";

// Waits until a queue file of ctx->config->queue_path can be opened and
// locked, rescanning every second. Only names made of the prefix and a plain
// decimal number (no sign, no leading zero) that are regular files count;
// the lowest number is taken. Sets *file (from ctx->pool),
// ctx->config->queue_first and ctx->config->queue_file_name and returns 0;
// returns APR_EINTR (with *file null) when a stop was requested meanwhile.
// A queue directory that cannot be opened is fatal.
apr_status_t wait_queue_file(hb_context *ctx, apr_file_t **file);

// The next complete record of `file` from *offset: a brigade (allocator and
// brigade from `pool`) of file buckets over the record's bytes, which end
// with the line end before the separator line; *offset moves past that
// separator line. Empty records are skipped. Returns null when no complete
// record follows: *status (when given) is then APR_EOF at the end of the
// file (also after a last record without separator line), or the status of
// the failed read or seek, after which the rest of the file is unknown.
apr_bucket_brigade *read_queue_record(apr_pool_t *pool, apr_file_t *file, apr_off_t *offset,
                                      apr_status_t *status = nullptr);

// Parses the record into ctx->doc (from ctx->pool). Returns 0, APR_ENOMEM
// when no parser can be made, or the parser's failure status after logging
// its message at error level.
apr_status_t parse_queue_record(apr_bucket_brigade *bb, hb_context *ctx);

// Removes the consumed file by ctx->config->queue_file_name while it is still
// locked, then unlocks and closes it and sets *file null. Returns 0; a file
// that cannot be removed is fatal.
apr_status_t finish_queue_file(hb_context *ctx, apr_file_t **file);

// Appends the record in `bb` to kRejectedFileName in the queue directory as
// one queue record (its heartbeat text unchanged, "\n", the separator, "\n"),
// so that the file's records read back byte for byte as they were here, and
// syncs it (write_queue_record: an incomplete record at the file's end is cut
// first, and a failed write leaves nothing behind). Sets *path (from ctx->pool) to that file. Returns 0 or the failed
// operation's status. Appends of several threads follow one another.
apr_status_t reject_queue_record(hb_context *ctx, apr_bucket_brigade *bb, const char **path);

// Stop requests (SIGTERM, SIGINT): the waits above, the main loop and the
// replay threads look at this between steps. request_stop is safe in a
// signal handler; both may be called from any thread.
bool stop_requested();
void request_stop();
