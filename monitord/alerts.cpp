// Alert e-mail queueing: alarms whose host's profile (or network contact)
// wants them become EmailQueue rows, with subject and message expanded from
// the alert e-mail template of the system language.
//
// Alarms.emailed moves 0 -> -1 (archived, nobody is told) or 0 -> 1 (selected)
// -> 2 (queued). Every statement runs on its own, without a transaction.
#include "alerts.h"

#include <apr_dbd.h>
#include <apr_strings.h>
#include <apr_tables.h>

#include <cstring>

#include "console_log.h"
#include "monitor_db.h"
#include "templates.h"

namespace {

constexpr const char kAlertsTask[] = "alerts_manager";

// Type of the alert e-mail template in EmailTemplates.
constexpr int kAlertTemplateType = 1;

constexpr const char kArchiveAlerts[] =
    "UPDATE Alarms\n"
    "  INNER JOIN Hosts ON Alarms.hostId = Hosts.id\n"
    "  INNER JOIN AlarmProfiles ON Hosts.alarmProfileId = AlarmProfiles.id\n"
    "  INNER JOIN AlarmProfile2AlarmDef ON AlarmProfile2AlarmDef.alarmProfileId = AlarmProfiles.id\n"
    "    AND AlarmProfile2AlarmDef.alarmId = Alarms.alarmId\n"
    "SET emailed = -1\n"
    "WHERE Alarms.emailed = 0\n"
    "  AND (Alarms.cleared = 1 OR Alarms.status <> 'active')\n"
    "  AND AlarmProfiles.notify = 0\n"
    "  AND AlarmProfile2AlarmDef.notify = 0\n";

constexpr const char kSelectAlerts[] =
    "UPDATE Alarms\n"
    "  INNER JOIN Hosts ON Alarms.hostId = Hosts.id\n"
    "  INNER JOIN Networks ON Hosts.networkId = Networks.id\n"
    "  INNER JOIN AlarmProfiles ON Hosts.alarmProfileId = AlarmProfiles.id\n"
    "  INNER JOIN AlarmProfile2AlarmDef ON AlarmProfile2AlarmDef.alarmProfileId = AlarmProfiles.id\n"
    "    AND AlarmProfile2AlarmDef.alarmId = Alarms.alarmId\n"
    "SET emailed = 1\n"
    "WHERE Alarms.emailed = 0\n"
    "  AND AlarmProfile2AlarmDef.notify = 1\n"
    "  AND (AlarmProfiles.notify = 1 OR Networks.notifyContact = 1)\n";

constexpr const char kMarkAlertsProcessed[] = "UPDATE Alarms SET emailed = 2 WHERE emailed = 1";

// The alert query, read kAlertChunk rows at a time in alarm order: a pass
// holds one chunk in memory, however many alarms it queues. Every join is on
// a primary key, so an alarm gives at most one row and the chunks, each
// starting after the last alarm of the one before (the "%s": nothing for the
// first, kAfterAlarm after that), hold the rows of one query over all
// alarms, in the same order. The hints keep each chunk's cost to its own
// rows: the alarms are read in id order from the (emailed, id) entries of
// alarms_emailed, starting at the chunk's first alarm, and without join
// buffers the rows come out in that order, so the server stops after the
// LIMIT instead of joining and sorting every alarm left.
constexpr const char kAlertQuery[] =
    "SET STATEMENT join_cache_level = 0 FOR\n"
    "SELECT STRAIGHT_JOIN\n"
    "  Alarms.id AS AlarmId,\n"
    "  Networks.id AS NetworkId,\n"
    "  CONCAT_WS(',', IF(Networks.notifyContact, Networks.contactEmail, NULL), "
    "IF(AlarmProfiles.notify, AlarmProfiles.notifyEmail, NULL)) AS NotifyEmail,\n"
    "  formatted_date_time(Alarms.time, NULL) AS Time,\n"
    "  Alarms.msg AS Message,\n"
    "  Alarms.value AS Value,\n"
    "  Hosts.name AS Name,\n"
    "  Hosts.location AS Location,\n"
    "  Hosts.serialNo AS Serial,\n"
    "  Hosts.firmware AS Firmware,\n"
    "  Hosts.mac AS MAC,\n"
    "  INET_NTOA(Hosts.ipAddr) AS IP,\n"
    "  Networks.name AS Network,\n"
    "  host_customer_services_status_summary(Hosts.id, NULL) AS WarrantyInfo,\n"
    "  IFNULL(AlertNamePhrase.text, AlarmDefinition.name) AS AlertName,\n"
    "  AlertStatusPhrase.text AS AlertStatus\n"
    "FROM Alarms FORCE INDEX (alarms_emailed)\n"
    "  JOIN SystemSettings AS LanguageSetting ON LanguageSetting.key = 'SystemLanguageId'\n"
    "  JOIN AlarmDefinition ON AlarmDefinition.id = Alarms.alarmId\n"
    "  JOIN AlarmStatus2Translation ON AlarmStatus2Translation.status = Alarms.status\n"
    "  JOIN Translations AS AlertStatusPhrase ON AlertStatusPhrase.languageId = LanguageSetting.value\n"
    "    AND AlertStatusPhrase.phraseId = AlarmStatus2Translation.phraseId\n"
    "  LEFT JOIN AlarmName2Translation ON AlarmName2Translation.name = AlarmDefinition.name\n"
    "  LEFT JOIN Translations AS AlertNamePhrase ON AlertNamePhrase.languageId = LanguageSetting.value\n"
    "    AND AlertNamePhrase.phraseId = AlarmName2Translation.phraseId\n"
    "  JOIN Hosts ON Hosts.id = Alarms.hostId\n"
    "  JOIN Networks ON Networks.id = Hosts.networkId\n"
    "  JOIN AlarmProfiles ON AlarmProfiles.id = Hosts.alarmProfileId\n"
    "WHERE Alarms.emailed = 1%s\n"
    "ORDER BY Alarms.id\n"
    "LIMIT %d\n";
constexpr const char kAfterAlarm[] = " AND Alarms.id > %" APR_INT64_T_FMT;

constexpr const char kTemplateQuery[] =
    "SELECT subject, message, nullValue FROM EmailTemplates\n"
    "  JOIN SystemSettings AS LanguageSetting ON LanguageSetting.key = 'SystemLanguageId'\n"
    "    AND LanguageSetting.value = EmailTemplates.languageId\n"
    "WHERE EmailTemplates.type = %d\n";

// Literal percent signs are doubled: apr_dbd_prepare reads every '%' followed
// by a letter as a parameter, and this text has none besides the six below.
constexpr const char kQueueMessage[] =
    "INSERT\n"
    "  INTO EmailQueue(`event`, `alarmId`, `networkId`, `to`, `subject`, `message`)\n"
    "  VALUES (%pDt, %d, %d, %s, %pDt, %pDt)\n";
constexpr const char kQueueMessageLabel[] = "QueueMessage";
constexpr const char kAlertEvent[] = "alert";

// Queued e-mails go in up to kQueueBatch at a time, as one INSERT with that
// many VALUES lists: the same rows in the same order as one INSERT each, with
// one commit for the lot instead of one per e-mail. A batch the server refuses
// (it then stores none of it) is inserted again row by row, so that a row that
// fails still fails alone, warned about and counted, and the others are queued.
constexpr int kQueueBatch = 250;
constexpr int kQueueArgs = 6;  // arguments of one VALUES list
constexpr const char kQueueMoreValues[] = ",\n    (%pDt, %d, %d, %s, %pDt, %pDt)";

// Rows of the alert query per chunk: a whole number of batches, so that the
// INSERTs are those of one query over all alarms.
constexpr int kAlertChunk = 4 * kQueueBatch;
int alert_chunk_rows = kAlertChunk;  // kAlertChunk but in tests

// When a pass stops after some chunks were queued, these alarms (and only
// these: the ones after them were never read) are marked processed at once,
// so that the next pass does not queue them again.
constexpr const char kMarkQueuedAlerts[] =
    "UPDATE Alarms SET emailed = 2 WHERE emailed = 1 AND id <= %" APR_INT64_T_FMT;

// Columns of the alert query that the INSERT takes, by position.
constexpr int kColAlarmId = 0;
constexpr int kColNetworkId = 1;
constexpr int kColNotifyEmail = 2;
constexpr int kAlertColumns = 16;

// One collected row: its column values (null for SQL NULL), in column order.
struct collected_row {
  const char **values;
  collected_row *next;
};

// One chunk of the alert query's result copied into the chunk's pool, so the
// connection is free for the INSERTs while the rows are walked. The column
// names are read from the first chunk into names_pool and kept for the others.
struct row_list {
  apr_pool_t *pool;
  apr_pool_t *names_pool;
  int num_cols;
  const char **names;
  collected_row *first;
  collected_row *last;
  int count;
};

// Row function: appends a copy of the row to the row_list in ctx.
int collect_row(void *ctx, monitor_row *row) {
  row_list *list = static_cast<row_list *>(ctx);
  if (list->names == nullptr) {
    list->num_cols = row->num_cols;
    list->names = static_cast<const char **>(apr_pcalloc(
        list->names_pool, sizeof(const char *) * (row->num_cols > 0 ? row->num_cols : 1)));
    for (int i = 0; i < row->num_cols; ++i) {
      const char *name = apr_dbd_get_name(row->driver, row->res, i);
      list->names[i] = name ? apr_pstrdup(list->names_pool, name) : "";
    }
  }
  collected_row *r = static_cast<collected_row *>(apr_pcalloc(list->pool, sizeof(collected_row)));
  r->values = static_cast<const char **>(
      apr_pcalloc(list->pool, sizeof(const char *) * (list->num_cols > 0 ? list->num_cols : 1)));
  for (int i = 0; i < list->num_cols && i < row->num_cols; ++i) {
    const char *v = apr_dbd_get_entry(row->driver, row->row, i);
    r->values[i] = v ? apr_pstrdup(list->pool, v) : nullptr;
  }
  if (list->last) {
    list->last->next = r;
  } else {
    list->first = r;
  }
  list->last = r;
  ++list->count;
  return 0;
}

// Row function: copies the first row's three texts into the row's pool (the
// result set is gone once monitor_select returns) and stops.
int read_template_row(void *ctx, monitor_row *row) {
  email_template *t = static_cast<email_template *>(ctx);
  if (row->num_cols >= 3) {
    t->subject = apr_pstrdup(row->pool, apr_dbd_get_entry(row->driver, row->row, 0));
    t->message = apr_pstrdup(row->pool, apr_dbd_get_entry(row->driver, row->row, 1));
    t->nullValue = apr_pstrdup(row->pool, apr_dbd_get_entry(row->driver, row->row, 2));
  }
  return 1;
}

// Runs monitor_select with the result set in a scratch child of the task
// pool, so that destroying the scratch pool releases the result (and any
// unread rest of it) before the next statement. The task pool is restored in
// every case. Returns monitor_select's result, or -1 when no scratch pool
// could be made.
int select_in_scratch_pool(monitor_db *db, void *ctx, const char *statement, monitor_row_fn fn,
                           apr_pool_t **scratch) {
  apr_pool_t *task_pool = db->task_pool;
  if (apr_pool_create(scratch, task_pool) != APR_SUCCESS) return -1;
  db->task_pool = *scratch;
  int rv = monitor_select(db, ctx, statement, fn);
  db->task_pool = task_pool;
  return rv;
}

}  // namespace

email_template *fetch_email_template(monitor_db *db, apr_pool_t *pool) {
  email_template *result = static_cast<email_template *>(apr_pcalloc(pool, sizeof(email_template)));
  const char *statement = apr_psprintf(pool, kTemplateQuery, kAlertTemplateType);
  email_template found{nullptr, nullptr, nullptr};
  apr_pool_t *scratch = nullptr;
  int rv = select_in_scratch_pool(db, &found, statement, read_template_row, &scratch);
  if (rv == 0) {
    result->subject = found.subject ? apr_pstrdup(pool, found.subject) : nullptr;
    result->message = found.message ? apr_pstrdup(pool, found.message) : nullptr;
    result->nullValue = found.nullValue ? apr_pstrdup(pool, found.nullValue) : nullptr;
  }
  bool had_row = found.subject || found.message || found.nullValue;
  if (scratch) apr_pool_destroy(scratch);
  if (rv != 0) return nullptr;
  // A row whose three columns are all NULL is as unusable as no row at all.
  return had_row ? result : nullptr;
}

namespace {

// The INSERT of kQueueMessage with `n` VALUES lists, prepared in `pool`; null
// (with the driver's error logged) when the server refuses it.
apr_dbd_prepared_t *prepare_queue_batch(monitor_db *db, apr_pool_t *pool, int n) {
  // Written in one piece: appending a list at a time would leave every
  // shorter copy in the pool.
  const apr_size_t head = sizeof(kQueueMessage) - 2;  // no "\n"
  const apr_size_t more = sizeof(kQueueMoreValues) - 1;
  const apr_size_t lists = n > 1 ? static_cast<apr_size_t>(n - 1) : 0;
  char *text = static_cast<char *>(apr_palloc(pool, head + lists * more + 2));
  char *end = static_cast<char *>(std::memcpy(text, kQueueMessage, head)) + head;
  for (apr_size_t i = 0; i < lists; ++i, end += more) std::memcpy(end, kQueueMoreValues, more);
  end[0] = '\n';
  end[1] = '\0';
  apr_dbd_prepared_t *batch = nullptr;
  if (apr_dbd_prepare(db->driver, pool, db->handle, text, nullptr, &batch) != 0) {
    log_info("Queuing e-mails one by one, the batched statement was refused: %s\n",
             apr_dbd_error(db->driver, db->handle, 0));
    return nullptr;
  }
  return batch;
}

// Inserts the `n` e-mails whose arguments are `args` (kQueueArgs each): as one
// statement when `batch` (prepared for n) is given and the server takes it,
// else one `single` INSERT each. Returns the number of e-mails not queued.
int insert_queue_rows(monitor_db *db, apr_pool_t *pool, apr_dbd_prepared_t *batch,
                      apr_dbd_prepared_t *single, const char **args, int n) {
  int nrows = 0;
  if (batch != nullptr &&
      apr_dbd_pquery(db->driver, pool, db->handle, &nrows, batch, n * kQueueArgs, args) == 0)
    return 0;
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    int status = apr_dbd_pquery(db->driver, pool, db->handle, &nrows, single, kQueueArgs,
                                args + i * kQueueArgs);
    if (status != 0) {
      log_warning("Unable to queue alert notification email: %s\n",
                  apr_dbd_error(db->driver, db->handle, status));
      ++failed;
    }
  }
  return failed;
}

// What one pass of queue_alert_emails keeps from chunk to chunk: the template
// and statements of its first chunk, the arguments of the batch being
// gathered and the last alarm queued.
struct alert_pass {
  monitor_db *db;
  apr_pool_t *pool;                // the pass pool, parent of the others
  email_template *tmpl;            // of the system language
  apr_dbd_prepared_t *insert;      // kQueueMessage, one e-mail
  apr_dbd_prepared_t *full_batch;  // kQueueBatch e-mails, prepared on first use
  const char **args;               // kQueueArgs for each e-mail of the batch
  apr_pool_t *batch_pool;          // the batch's texts, cleared once it is in
  int failed;                      // e-mails whose INSERT failed
  apr_int64_t last_queued;         // the last alarm whose INSERT ran, 0 before any
};

// Reads the template and prepares the statements, once the first chunk has
// rows. Returns 0, or -1 (logged) when the alerts cannot be queued.
int begin_alert_pass(alert_pass *pass, const row_list &rows) {
  monitor_db *db = pass->db;
  if (rows.num_cols < kAlertColumns) {
    log_error("Alert query returned %d columns, expected %d\n", rows.num_cols, kAlertColumns);
    return -1;
  }
  pass->tmpl = fetch_email_template(db, pass->pool);
  if (pass->tmpl == nullptr || pass->tmpl->subject == nullptr || pass->tmpl->message == nullptr) {
    log_error("No usable alert e-mail template for the system language, alerts stay queued\n");
    return -1;
  }
  if (apr_dbd_prepare(db->driver, pass->pool, db->handle, kQueueMessage, kQueueMessageLabel,
                      &pass->insert) != 0) {
    log_error("Could not prepare a statement for queuing email messages: %s\n",
              apr_dbd_error(db->driver, db->handle, 0));
    return -1;
  }
  pass->args = static_cast<const char **>(
      apr_palloc(pass->pool, sizeof(const char *) * kQueueArgs * kQueueBatch));
  if (apr_pool_create(&pass->batch_pool, pass->pool) != APR_SUCCESS) return -1;
  return 0;
}

// Queues the e-mails of one chunk, kQueueBatch at a time, the last batch
// being the chunk's rest. Returns 0, or -1 when it stopped early (the alerts
// before the one that stopped it are queued).
int queue_chunk(alert_pass *pass, const row_list &rows, apr_pool_t *chunk_pool) {
  monitor_db *db = pass->db;
  apr_table_t *values = apr_table_make(chunk_pool, rows.num_cols);
  int pending = 0;
  const char *last_pending = nullptr;  // alarm id of the batch's last e-mail
  for (collected_row *r = rows.first; r != nullptr; r = r->next) {
    for (int i = 0; i < rows.num_cols; ++i) apr_table_setn(values, rows.names[i], r->values[i]);
    apr_pool_t *alert_pool = nullptr;
    if (apr_pool_create(&alert_pool, pass->batch_pool) != APR_SUCCESS) {
      log_error("Unable to create a memory pool for alert #%s\n", r->values[kColAlarmId]);
      // The alerts before this one are queued, as they would be one by one.
      insert_queue_rows(db, pass->batch_pool, nullptr, pass->insert, pass->args, pending);
      if (pending > 0) pass->last_queued = apr_atoi64(last_pending);
      return -1;
    }
    const char **a = pass->args + pending * kQueueArgs;
    a[0] = kAlertEvent;
    a[1] = r->values[kColAlarmId];
    a[2] = r->values[kColNetworkId];
    a[3] = r->values[kColNotifyEmail];
    a[4] = expand_template(alert_pool, pass->tmpl->subject, values, pass->tmpl->nullValue);
    a[5] = expand_template(alert_pool, pass->tmpl->message, values, pass->tmpl->nullValue);
    last_pending = r->values[kColAlarmId];
    if (++pending < kQueueBatch && r->next != nullptr) continue;
    apr_dbd_prepared_t *batch = nullptr;
    if (pending == kQueueBatch) {
      if (pass->full_batch == nullptr)
        pass->full_batch = prepare_queue_batch(db, pass->pool, pending);
      batch = pass->full_batch;
    } else if (pending > 1) {
      batch = prepare_queue_batch(db, pass->batch_pool, pending);
    }
    pass->failed += insert_queue_rows(db, pass->batch_pool, batch, pass->insert, pass->args,
                                      pending);
    pass->last_queued = apr_atoi64(last_pending);
    pending = 0;
    apr_pool_clear(pass->batch_pool);
  }
  return 0;
}

}  // namespace

int queue_alert_emails(monitor_db *db) {
  apr_pool_t *pass_pool = nullptr;
  if (apr_pool_create(&pass_pool, db->pool) != APR_SUCCESS) return -1;
  alert_pass pass{db, pass_pool, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0};
  row_list rows{nullptr, pass_pool, 0, nullptr, nullptr, nullptr, 0};

  // One chunk at a time: read it whole (the connection is busy until its last
  // row), queue it, let it go, and go on after its last alarm until a chunk
  // comes back short.
  int result = 0;
  for (bool first = true;; first = false) {
    apr_pool_t *chunk_pool = nullptr;
    if (apr_pool_create(&chunk_pool, pass_pool) != APR_SUCCESS) {
      result = -1;
      break;
    }
    rows.pool = chunk_pool;
    rows.first = rows.last = nullptr;
    rows.count = 0;
    const char *after = first ? "" : apr_psprintf(chunk_pool, kAfterAlarm, pass.last_queued);
    const char *statement = apr_psprintf(chunk_pool, kAlertQuery, after, alert_chunk_rows);
    apr_pool_t *result_pool = nullptr;
    result = select_in_scratch_pool(db, &rows, statement, collect_row, &result_pool);
    // Every row was read and copied: the result set can go now.
    if (result_pool) apr_pool_destroy(result_pool);
    if (result == 0 && first && rows.count > 0) result = begin_alert_pass(&pass, rows);
    if (result == 0 && rows.count > 0) result = queue_chunk(&pass, rows, chunk_pool);
    bool more = result == 0 && rows.count >= alert_chunk_rows;
    apr_pool_destroy(chunk_pool);
    if (!more) break;
  }

  if (result != 0 && pass.last_queued > 0) {
    // Alarms up to last_queued are in EmailQueue: left at emailed = 1 they
    // would be queued again with the rest in the next pass.
    log_error("Queuing alert e-mails stopped after alarm #%" APR_INT64_T_FMT
              "; the alarms queued so far are marked processed, the others stay for the next "
              "pass\n",
              pass.last_queued);
    if (monitor_exec(db, apr_psprintf(pass_pool, kMarkQueuedAlerts, pass.last_queued)) < 0)
      log_error("Could not mark the alarms up to #%" APR_INT64_T_FMT
                " processed: the next pass queues them again\n",
                pass.last_queued);
  }
  apr_pool_destroy(pass_pool);
  return result != 0 ? -1 : pass.failed;
}

int alerts_manager(monitor_db *db) {
  if (monitor_connect(db) != 0) {
    log_error("Unable to connect to database in %s, returning\n", kAlertsTask);
    return -1;
  }
  int result = 0;
  if (monitor_exec(db, kArchiveAlerts) < 0) {
    log_warning("Unable to mark alerts as archived in %s\n", kAlertsTask);
  }
  if (monitor_exec(db, kSelectAlerts) < 0) {
    log_error("Could not mark alerts for processing in %s\n", kAlertsTask);
    result = -1;
  } else if (queue_alert_emails(db) < 0) {
    log_error("Did not successfully process all alerts in %s\n", kAlertsTask);
    result = -1;
  } else if (monitor_exec(db, kMarkAlertsProcessed) < 0) {
    log_warning("Unable to mark alerts as processed in %s\n", kAlertsTask);
  }
  monitor_close(db);
  return result;
}

void zelk_testing::set_alert_chunk_rows(int rows) {
  alert_chunk_rows = rows > 0 ? rows : kAlertChunk;
}
