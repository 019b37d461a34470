// Task results and uploads: completes the Host2Task rows of reported task
// results and stores uploaded configuration and troubleshooting files.
#pragma once

#include "hb_context.h"

// How an uploaded file is bound to its statement.
enum class upload_kind {
  text,   // configuration backup: stored up to its first zero byte
  bytes,  // troubleshooting file: stored whole, zero bytes included
};

// Statements of the two upload task types. The two %s are the host id and
// the task id; the last parameter is the decoded file.
extern const char *const kCfgBackupInsert;
extern const char *const kTroubleshootInsert;

// Stores the base64 file in `text` with `statement` when `status` is "ok";
// any other status stores nothing and returns 0. Decoding stops at the first
// character outside the base64 alphabet. The statement is prepared and run
// once (no deadlock retry) in a scratch pool released before returning.
// Returns 0, the driver's error after logging it (noted in
// ctx->statement_failed), or APR_EGENERAL when the statement affected other
// than one row.
apr_status_t store_task_upload(const char *text, const char *status, hb_context *ctx,
                               upload_kind kind, const char *host_id, const char *task_id,
                               const char *statement);

// Marks the host's Host2Task row of `task_id` completed with `status`; a
// status other than "ok" also stores `message`. An update that matches no
// row is no error. Returns 0, APR_EGENERAL or the error of db_query.
apr_status_t update_task_status(const char *message, hb_context *ctx, const char *status,
                                const char *host_id, const char *task_id);
