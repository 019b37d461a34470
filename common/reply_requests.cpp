// Requested items of the reply: the statistics to sample, the alarms to watch
// and the tasks that are due, from the host's assignments.
#include <apr_base64.h>
#include <apr_strings.h>

#include <cstring>

#include "db.h"
#include "xml.h"
#include "sections.h"

namespace {

// The reads below share their columns and their joins with the one statement
// that reads them all (kSelectItems). "?" is the host's id.
#define ZELK_STATS_COLUMNS "StatsDef.oid,StatsDef.oid,StatsDef.name"
#define ZELK_STATS_FROM                                  \
  " \t\t\t       FROM Hosts JOIN Host2Stats ON "         \
  "(Hosts.id=Host2Stats.hostid) \t\t\t       JOIN StatsDef ON " \
  "(Host2Stats.statsid=StatsDef.id) \t\t\t       WHERE Hosts.id=?"
#define ZELK_ALARMS_COLUMNS                                            \
  "AlarmDefinition.id,AlarmDefinition.oid,AlarmDefinition.name, \t\t\t       " \
  "AlarmDefinition.threshold,AlarmDefinition.desc,AlarmDefinition.op"
#define ZELK_ALARMS_FROM                                                        \
  " \t\t\t       FROM Hosts "                                                    \
  "JOIN Host2Alarm ON (Hosts.id=Host2Alarm.hostid) \t\t\t       JOIN AlarmDefinition ON " \
  "(Host2Alarm.alarmid=AlarmDefinition.id) \t\t\t       WHERE Hosts.id=? and "        \
  "Host2Alarm.ignoreEndTime < NOW()"
constexpr const char kSelectStats[] = "SELECT " ZELK_STATS_COLUMNS ZELK_STATS_FROM;
constexpr const char kSelectAlarms[] = "SELECT " ZELK_ALARMS_COLUMNS ZELK_ALARMS_FROM;
#define ZELK_TASKS_COLUMNS "Task.id,Task.type,Task.text_data"
#define ZELK_TASKS_FROM                                                                 \
  " \t\t\t       FROM Hosts JOIN Host2Task ON "                                       \
  "(Hosts.id=Host2Task.idhost) \t\t\t       JOIN Task ON (Host2Task.idtask=Task.id) "  \
  "\t\t\t\t   WHERE Hosts.id=? AND dateCompleted IS NULL AND (dateExecute IS NULL OR "     \
  "(TIMESTAMPDIFF(SECOND, NOW(), dateExecute) < IFNULL(Hosts.effectiveHBInterval, "    \
  "Hosts.hbInterval))) \t\t\t       ORDER BY IFNULL(dateExecute, dateSubmitted)"
constexpr db_named_statement kSelectTasks = {"zelk_reply_tasks",
                                             "SELECT " ZELK_TASKS_COLUMNS ZELK_TASKS_FROM};
// The reads as one statement: the first column tells a statistic (1), an
// alarm (2), the host's heartbeat interval (3) and a task (4) apart; each row
// carries its own read's columns in places of their own, the other reads' as
// NULL, so that no column's type is merged with another's and every value
// reads as it does from its own statement. UNION ALL gives the rows of each
// read as that read gives them, one read after the other; the tasks' ORDER BY
// holds inside the UNION with a LIMIT, one that no count of rows reaches.
constexpr db_named_statement kSelectItems = {
    "zelk_reply_items",
    "SELECT 1, " ZELK_STATS_COLUMNS ", NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL"
    ZELK_STATS_FROM
    " UNION ALL SELECT 2, NULL, NULL, NULL, " ZELK_ALARMS_COLUMNS ", NULL, NULL, NULL, NULL"
    ZELK_ALARMS_FROM
    " UNION ALL SELECT 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, Hosts.hbinterval,"
    " NULL, NULL, NULL FROM Hosts WHERE Hosts.id=?"
    " UNION ALL (SELECT 4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    ZELK_TASKS_COLUMNS ZELK_TASKS_FROM " LIMIT 18446744073709551615)"};
#undef ZELK_STATS_COLUMNS
#undef ZELK_STATS_FROM
#undef ZELK_ALARMS_COLUMNS
#undef ZELK_ALARMS_FROM
#undef ZELK_TASKS_COLUMNS
#undef ZELK_TASKS_FROM
constexpr int kStatsAt = 1;      // first column of a statistic in that statement
constexpr int kAlarmsAt = 4;     // first column of an alarm
constexpr int kIntervalAt = 10;  // the interval's column
constexpr int kTasksAt = 11;     // first column of a task

constexpr const char kStatsOpen[] = "\t<requested-statistics>";
constexpr const char kStatEntry[] = "\t\t<stat id=\"%s\" oid=\"%s\" desc=\"%s\" />";
constexpr const char kStatsClose[] = "\t</requested-statistics>";
constexpr const char kAlarmsOpen[] = "\t<requested-alarms>";
constexpr const char kAlarmEntry[] =
    "\t\t<alarm id=\"%s\" oid=\"%s\" name=\"%s\" desc=\"%s\" threshold=\"%s\" op=\"%s\"/>";
constexpr const char kAlarmsClose[] = "\t</requested-alarms>";
constexpr const char kTaskWithContent[] = "\t<task id=\"%s\" type=\"%s\">%s</task>";
constexpr const char kTaskWithoutContent[] = "\t<task id=\"%s\" type=\"%s\" />";

// Column `col` of `row` as stored, quoted for the reply (an operator such as
// "<" must not break the document), or `null_text` for an SQL NULL.
const char *column(hb_context *ctx, apr_dbd_row_t *row, int col, const char *null_text) {
  const char *v = apr_dbd_get_entry(ctx->driver, row, col);
  return v ? xml_quote(ctx->pool, v, true) : null_text;
}

// Reads the next row into *row: 0, -1 at the end, or the fetch error (logged
// and noted by db_next_row), which fails the section as a failed SELECT does.
int next_row(hb_context *ctx, apr_dbd_results_t *res, apr_dbd_row_t **row) {
  return db_next_row(ctx, res, row);
}

// The entry of a requested statistic whose columns begin at `at`.
const char *stat_entry(hb_context *ctx, apr_dbd_row_t *row, int at) {
  return apr_psprintf(ctx->pool, kStatEntry, column(ctx, row, at, ""),
                      column(ctx, row, at + 1, ""), column(ctx, row, at + 2, ""));
}

// The entry of a requested alarm whose columns begin at `at`.
const char *alarm_entry(hb_context *ctx, apr_dbd_row_t *row, int at) {
  return apr_psprintf(ctx->pool, kAlarmEntry, column(ctx, row, at, ""),
                      column(ctx, row, at + 1, ""), column(ctx, row, at + 2, ""),
                      column(ctx, row, at + 4, ""), column(ctx, row, at + 3, ""),
                      column(ctx, row, at + 5, ""));
}

// Runs the read `sql` ("?": the host's id) and appends one entry per row,
// made by `entry`, between `open` and `close`. Returns 0, or the error.
apr_status_t reply_block(hb_context *ctx, const char *sql, const char *host_id,
                         const char *open, const char *close,
                         const char *(*entry)(hb_context *, apr_dbd_row_t *, int),
                         apr_array_header_t *reply) {
  const char *params[] = {db_text_literal(ctx, host_id)};
  const char *bound = db_bind(ctx, sql, 1, params);
  if (!bound) return APR_EGENERAL;
  apr_dbd_results_t *res = nullptr;
  apr_status_t rv = db_select(ctx, &res, bound);
  if (rv != APR_SUCCESS) return rv;
  db_list_append(reply, open);
  apr_dbd_row_t *row = nullptr;
  int got;
  while ((got = next_row(ctx, res, &row)) == 0) db_list_append(reply, entry(ctx, row, 0));
  if (got != -1) return got;
  db_list_append(reply, close);
  return APR_SUCCESS;
}

// The line of a task whose columns begin at `at`, or null for a task of a
// type that carries content without any.
const char *task_entry(hb_context *ctx, apr_dbd_row_t *row, int at) {
  const char *id = column(ctx, row, at, "(null)");
  const char *type = apr_dbd_get_entry(ctx->driver, row, at + 1);
  const char *text = apr_dbd_get_entry(ctx->driver, row, at + 2);
  // A task without a type is none of the types that carry content.
  const char *kind = type ? type : "";
  bool encoded = strcmp(kind, "config-download") == 0 || strcmp(kind, "licence-download") == 0;
  bool plain = strcmp(kind, "firmware-download") == 0 || strcmp(kind, "firmware-upgrade") == 0;
  if (!encoded && !plain)
    return apr_psprintf(ctx->pool, kTaskWithoutContent, id,
                        type ? xml_quote(ctx->pool, type, true) : "(null)");
  if (!text) return nullptr;
  const char *content = xml_quote(ctx->pool, text, false);
  if (encoded) {
    int len = static_cast<int>(strlen(text));
    char *buf = static_cast<char *>(apr_palloc(ctx->pool, apr_base64_encode_len(len) + 1));
    apr_base64_encode(buf, text, len);
    content = buf;
  }
  return apr_psprintf(ctx->pool, kTaskWithContent, id, xml_quote(ctx->pool, type, true), content);
}

}  // namespace

apr_status_t reply_requested_stats(hb_context *ctx, const char *host_id,
                                   apr_array_header_t *reply) {
  return reply_block(ctx, kSelectStats, host_id, kStatsOpen, kStatsClose, stat_entry, reply);
}

apr_status_t reply_requested_alarms(hb_context *ctx, const char *host_id,
                                    apr_array_header_t *reply) {
  return reply_block(ctx, kSelectAlarms, host_id, kAlarmsOpen, kAlarmsClose, alarm_entry,
                     reply);
}

bool reply_requested_items(hb_context *ctx, const char *host_id, apr_array_header_t *reply,
                           const char **interval, apr_status_t *tasks) {
  *tasks = APR_SUCCESS;
  const char *id = db_text_literal(ctx, host_id);
  const char *params[] = {id, id, id, id};
  apr_status_t failed_before = ctx->statement_failed;
  apr_dbd_results_t *res = nullptr;
  apr_status_t rv = db_select_prepared(ctx, &res, kSelectItems, 4, params);
  apr_array_header_t *stats = db_new_list(ctx);
  apr_array_header_t *alarms = db_new_list(ctx);
  apr_array_header_t *task_lines = db_new_list(ctx);
  const char *found_interval = nullptr;
  if (rv == APR_SUCCESS) {
    apr_dbd_row_t *row = nullptr;
    while ((rv = next_row(ctx, res, &row)) == 0) {
      const char *kind = apr_dbd_get_entry(ctx->driver, row, 0);
      if (kind && strcmp(kind, "1") == 0) {
        db_list_append(stats, stat_entry(ctx, row, kStatsAt));
      } else if (kind && strcmp(kind, "2") == 0) {
        db_list_append(alarms, alarm_entry(ctx, row, kAlarmsAt));
      } else if (kind && strcmp(kind, "3") == 0) {
        found_interval = db_column(ctx, row, kIntervalAt);
      } else {
        const char *line = task_entry(ctx, row, kTasksAt);
        if (!line) {
          // The result set must be read to the end before the next statement.
          db_drain(ctx, res);
          *tasks = APR_EGENERAL;
          return true;
        }
        db_list_append(task_lines, line);
      }
    }
    if (rv == -1) {
      if (interval) *interval = found_interval;
      db_list_append(reply, kStatsOpen);
      apr_array_cat(reply, stats);
      db_list_append(reply, kStatsClose);
      db_list_append(reply, kAlarmsOpen);
      apr_array_cat(reply, alarms);
      db_list_append(reply, kAlarmsClose);
      apr_array_cat(reply, task_lines);
      return true;
    }
  }
  if (!db_error_ends_transaction(rv)) ctx->statement_failed = failed_before;
  return false;
}

apr_status_t reply_prepare_statements(const apr_dbd_driver_t *driver, apr_pool_t *pool,
                                      apr_dbd_t *handle) {
  apr_status_t rv = db_prepare_statement(driver, pool, handle, kSelectItems);
  return rv == APR_SUCCESS ? db_prepare_statement(driver, pool, handle, kSelectTasks) : rv;
}

apr_status_t reply_tasks(hb_context *ctx, const char *host_id, apr_array_header_t *reply) {
  apr_dbd_results_t *res = nullptr;
  const char *params[] = {db_text_literal(ctx, host_id)};
  apr_status_t rv = db_select_prepared(ctx, &res, kSelectTasks, 1, params);
  if (rv != APR_SUCCESS) return rv;
  apr_dbd_row_t *row = nullptr;
  int got;
  while ((got = next_row(ctx, res, &row)) == 0) {
    const char *line = task_entry(ctx, row, 0);
    if (!line) {
      // The result set must be read to the end before the next statement.
      db_drain(ctx, res);
      return APR_EGENERAL;
    }
    db_list_append(reply, line);
  }
  if (got != -1) return got;
  return APR_SUCCESS;
}
