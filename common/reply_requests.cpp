// Requested items of the reply: the statistics to sample, the alarms to watch
// and the tasks that are due, from the host's assignments.
#include <apr_base64.h>
#include <apr_strings.h>

#include <cstring>

#include "db.h"
#include "xml.h"
#include "sections.h"

namespace {

constexpr const char kSelectStats[] =
    "SELECT StatsDef.oid,StatsDef.oid,StatsDef.name \t\t\t       FROM Hosts JOIN Host2Stats ON "
    "(Hosts.id=Host2Stats.hostid) \t\t\t       JOIN StatsDef ON "
    "(Host2Stats.statsid=StatsDef.id) \t\t\t       WHERE Hosts.id='%s'";
constexpr const char kSelectAlarms[] =
    "SELECT AlarmDefinition.id,AlarmDefinition.oid,AlarmDefinition.name, \t\t\t       "
    "AlarmDefinition.threshold,AlarmDefinition.desc,AlarmDefinition.op \t\t\t       FROM Hosts "
    "JOIN Host2Alarm ON (Hosts.id=Host2Alarm.hostid) \t\t\t       JOIN AlarmDefinition ON "
    "(Host2Alarm.alarmid=AlarmDefinition.id) \t\t\t       WHERE Hosts.id='%s' and "
    "Host2Alarm.ignoreEndTime < NOW()";
constexpr const char kSelectTasks[] =
    "SELECT Task.id,Task.type,Task.text_data \t\t\t       FROM Hosts JOIN Host2Task ON "
    "(Hosts.id=Host2Task.idhost) \t\t\t       JOIN Task ON (Host2Task.idtask=Task.id) "
    "\t\t\t\t   WHERE Hosts.id='%s' AND dateCompleted IS NULL AND (dateExecute IS NULL OR "
    "(TIMESTAMPDIFF(SECOND, NOW(), dateExecute) < IFNULL(Hosts.effectiveHBInterval, "
    "Hosts.hbInterval))) \t\t\t       ORDER BY IFNULL(dateExecute, dateSubmitted)";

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

// Runs the statement `fmt` for the host. Returns 0 with *res, or the error.
apr_status_t select_for_host(hb_context *ctx, const char *fmt, const char *host_id,
                             apr_dbd_results_t **res) {
  const char *sql = apr_psprintf(ctx->pool, fmt, host_id);
  if (!sql) return APR_EGENERAL;
  return db_select(ctx, res, sql);
}

// Reads the next row into *row: 0, -1 at the end, or the fetch error (logged
// and noted by db_next_row), which fails the section as a failed SELECT does.
int next_row(hb_context *ctx, apr_dbd_results_t *res, apr_dbd_row_t **row) {
  return db_next_row(ctx, res, row);
}

}  // namespace

apr_status_t reply_requested_stats(hb_context *ctx, const char *host_id,
                                   apr_array_header_t *reply) {
  apr_dbd_results_t *res = nullptr;
  apr_status_t rv = select_for_host(ctx, kSelectStats, host_id, &res);
  if (rv != APR_SUCCESS) return rv;
  db_list_append(reply, kStatsOpen);
  apr_dbd_row_t *row = nullptr;
  int got;
  while ((got = next_row(ctx, res, &row)) == 0) {
    db_list_append(reply, apr_psprintf(ctx->pool, kStatEntry, column(ctx, row, 0, ""),
                               column(ctx, row, 1, ""), column(ctx, row, 2, "")));
  }
  if (got != -1) return got;
  db_list_append(reply, kStatsClose);
  return APR_SUCCESS;
}

apr_status_t reply_requested_alarms(hb_context *ctx, const char *host_id,
                                    apr_array_header_t *reply) {
  apr_dbd_results_t *res = nullptr;
  apr_status_t rv = select_for_host(ctx, kSelectAlarms, host_id, &res);
  if (rv != APR_SUCCESS) return rv;
  db_list_append(reply, kAlarmsOpen);
  apr_dbd_row_t *row = nullptr;
  int got;
  while ((got = next_row(ctx, res, &row)) == 0) {
    db_list_append(reply, apr_psprintf(ctx->pool, kAlarmEntry, column(ctx, row, 0, ""),
                               column(ctx, row, 1, ""), column(ctx, row, 2, ""),
                               column(ctx, row, 4, ""), column(ctx, row, 3, ""),
                               column(ctx, row, 5, "")));
  }
  if (got != -1) return got;
  db_list_append(reply, kAlarmsClose);
  return APR_SUCCESS;
}

apr_status_t reply_tasks(hb_context *ctx, const char *host_id, apr_array_header_t *reply) {
  apr_dbd_results_t *res = nullptr;
  apr_status_t rv = select_for_host(ctx, kSelectTasks, host_id, &res);
  if (rv != APR_SUCCESS) return rv;
  apr_dbd_row_t *row = nullptr;
  int got;
  while ((got = next_row(ctx, res, &row)) == 0) {
    const char *id = column(ctx, row, 0, "(null)");
    const char *type = apr_dbd_get_entry(ctx->driver, row, 1);
    const char *text = apr_dbd_get_entry(ctx->driver, row, 2);
    // A task without a type is none of the types that carry content.
    const char *kind = type ? type : "";
    bool encoded = strcmp(kind, "config-download") == 0 || strcmp(kind, "licence-download") == 0;
    bool plain =
        strcmp(kind, "firmware-download") == 0 || strcmp(kind, "firmware-upgrade") == 0;
    if (encoded || plain) {
      if (!text) {
        // The result set must be read to the end before the next statement.
        db_drain(ctx, res);
        return APR_EGENERAL;
      }
      const char *content = xml_quote(ctx->pool, text, false);
      if (encoded) {
        int len = static_cast<int>(strlen(text));
        char *buf = static_cast<char *>(apr_palloc(ctx->pool, apr_base64_encode_len(len) + 1));
        apr_base64_encode(buf, text, len);
        content = buf;
      }
      db_list_append(reply, apr_psprintf(ctx->pool, kTaskWithContent, id,
                                         xml_quote(ctx->pool, type, true), content));
    } else {
      db_list_append(reply, apr_psprintf(ctx->pool, kTaskWithoutContent, id,
                                         type ? xml_quote(ctx->pool, type, true) : "(null)"));
    }
  }
  if (got != -1) return got;
  return APR_SUCCESS;
}
