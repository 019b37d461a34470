// Task results of a heartbeat: each `task-result` element completes its
// Host2Task row; results of the upload task types carry their file in base64.
#include "task_results.h"

#include <apr_base64.h>
#include <apr_dbd.h>
#include <apr_strings.h>

#include <cstring>

#include "db.h"
#include "sections.h"
#include "xml.h"

// Walks the heartbeat's task results in document order and, for each one, stores any upload before
// marking the task completed. That order matters: an upload that fails returns before the
// completion is written, and the first error ends the walk, leaving later results unprocessed.
// Each upload is decoded and inserted through a prepared statement in a scratch pool of its own,
// while the status update is SQL text built from escaped device values. A result without an id or
// status is skipped and does not count as an error.
const char *const kCfgBackupInsert =
    "INSERT INTO CfgBackup (hostid, taskid, cfg) VALUES (%s, %s, %pDt)";
const char *const kTroubleshootInsert =
    "INSERT INTO TroubleshootFile (hostid, taskid, data) VALUES (%s, %s, %pDb)";

namespace {

// Leaves the message column alone, so the text of a successful result is not written to Host2Task.
constexpr const char kTaskDone[] =
    "UPDATE Host2Task SET dateCompleted = NOW(), status = 'ok' "
    "WHERE idhost = '%s' AND idtask = '%s'";
constexpr const char kTaskFailed[] =
    "UPDATE Host2Task SET dateCompleted = NOW(), status = '%s', message = '%s' "
    "WHERE idhost = '%s' AND idtask = '%s'";

// All character-data chunks of the element itself, joined without separator.
const char *joined_text(hb_context *ctx, apr_array_header_t *join_list,
                        const apr_xml_elem *elem) {
  // The caller passes the same list for every element, so the previous element's chunks must go
  // first. The joined string is a new one from ctx->pool and outlives the next clear.
  apr_array_clear(join_list);
  for (const apr_text *t = elem->first_cdata.first; t; t = t->next)
    db_list_append(join_list, t->text);
  return apr_array_pstrcat(ctx->pool, join_list, 0);
}

// run_upload calls apr_dbd directly, so it has to log the error and note it in ctx itself.
void log_upload_failure(hb_context *ctx, const char *statement, int rv) {
  hb_log(ctx, HB_LOG_DEBUG, "SQL: %s", statement);
  hb_log(ctx, HB_LOG_ERR, "%s", apr_dbd_error(ctx->driver, ctx->handle, rv));
  db_note_failure(ctx, rv);
}

// The prepared statement belongs to `pool`: destroying the pool closes it,
// so a long run does not collect open statements on its connection.
apr_status_t run_upload(hb_context *ctx, apr_pool_t *pool, const char *text, upload_kind kind,
                        const char *host_id, const char *task_id, const char *statement) {
  char *plain = static_cast<char *>(apr_palloc(pool, apr_base64_decode_len(text) + 1));
  if (!plain) return APR_EGENERAL;
  // The decoded byte count, not the allocated size: "aGk=" gives 2. The bytes form needs it
  // because a file may contain zero bytes; the text form relies on the terminating zero that
  // apr_base64_decode writes.
  apr_size_t size = static_cast<apr_size_t>(apr_base64_decode(plain, text));

  apr_dbd_prepared_t *prepared = nullptr;
  int rv = apr_dbd_prepare(ctx->driver, pool, ctx->handle, statement, "whatever", &prepared);
  if (rv != 0) {
    log_upload_failure(ctx, statement, rv);
    return rv;
  }
  int nrows = 0;
  if (kind == upload_kind::text)
    rv = apr_dbd_pvbquery(ctx->driver, pool, ctx->handle, &nrows, prepared, host_id, task_id,
                          plain);
  else  // data, its length, and no table or column name
    rv = apr_dbd_pvbquery(ctx->driver, pool, ctx->handle, &nrows, prepared, host_id, task_id,
                          plain, &size, static_cast<const char *>(nullptr),
                          static_cast<const char *>(nullptr));
  if (rv != 0) {
    log_upload_failure(ctx, statement, rv);
    return rv;
  }
  // The driver reported no error here, so there is no code to note, and the result becomes
  // APR_EGENERAL.
  if (nrows != 1) {
    hb_log(ctx, HB_LOG_DEBUG, "SQL: %s", statement);
    hb_log(ctx, HB_LOG_ERR, "Rows affected: %d", nrows);
    return APR_EGENERAL;
  }
  return APR_SUCCESS;
}

}  // namespace

apr_status_t store_task_upload(const char *text, const char *status, hb_context *ctx,
                               upload_kind kind, const char *host_id, const char *task_id,
                               const char *statement) {
  // Success without storing anything lets the caller go on to record the failed status and its
  // message.
  if (!status || strcmp(status, "ok") != 0) return APR_SUCCESS;
  apr_pool_t *scratch = nullptr;
  if (apr_pool_create(&scratch, ctx->pool) != APR_SUCCESS) return APR_EGENERAL;
  apr_status_t rv = run_upload(ctx, scratch, text ? text : "", kind, host_id, task_id, statement);
  // Reached on success and failure alike; the decoded file is released here too, so uploads do not
  // pile up in ctx->pool.
  apr_pool_destroy(scratch);
  return rv;
}

apr_status_t update_task_status(const char *message, hb_context *ctx, const char *status,
                                const char *host_id, const char *task_id) {
  const char *task = db_escape(ctx, task_id);
  // For example, status "error" with text "disk full" sets status = 'error' and message = 'disk
  // full'; a null message is stored as empty text.
  const char *sql =
      strcmp(status, "ok") == 0
          ? apr_psprintf(ctx->pool, kTaskDone, host_id, task)
          : apr_psprintf(ctx->pool, kTaskFailed, db_escape(ctx, status),
                         db_escape(ctx, message ? message : ""), host_id, task);
  if (!sql) return APR_EGENERAL;
  int nrows = 0;
  return db_query(ctx, &nrows, sql);
}

apr_status_t process_task_results(hb_context *ctx, apr_array_header_t *join_list,
                                  const char *host_id) {
  for (const apr_xml_elem *e = ctx->doc->root->first_child; e; e = e->next) {
    if (strcmp(e->name, "task-result") != 0) continue;
    const char *text = joined_text(ctx, join_list, e);
    const char *id = xml_attr(e, "id");
    const char *status = xml_attr(e, "status");
    const char *type = xml_attr(e, "type");
    // Both name the row to complete; without them there is nothing to record.
    if (!id || !status) {
      hb_log(ctx, HB_LOG_WARNING, "Task result without '%s' attribute skipped",
             id ? "status" : "id");
      continue;
    }
    apr_status_t rv = APR_SUCCESS;
    // A result with another type, or none, skips both branches, keeps rv at APR_SUCCESS and only
    // gets its status updated.
    if (type && strcmp(type, "config-upload") == 0)
      rv = store_task_upload(text, status, ctx, upload_kind::text, host_id, id,
                             kCfgBackupInsert);
    else if (type && strcmp(type, "troubleshoot-upload") == 0)
      rv = store_task_upload(text, status, ctx, upload_kind::bytes, host_id, id,
                             kTroubleshootInsert);
    if (rv != APR_SUCCESS) return rv;
    rv = update_task_status(text, ctx, status, host_id, id);
    if (rv != APR_SUCCESS) return rv;
  }
  return APR_SUCCESS;
}
