// Alarm ingestion: one Alarms row per reported alarm, with its message taken
// from the system language's templates or composed from the alarm's data.
#include "alarms.h"

#include <apr_strings.h>

#include <cstring>

#include "db.h"
#include "sample_values.h"
#include "sections.h"
#include "templates.h"
#include "xml.h"

namespace {

constexpr const char kLoadTemplates[] =
    "SELECT CONCAT_WS(':', AlarmDefinition.id, CAST(AlarmMessageTemplates.value AS "
    "decimal(13, 3))) AS id, AlarmMessageTemplates.message FROM AlarmDefinition INNER JOIN "
    "AlarmMessageTemplates ON AlarmDefinition.name = AlarmMessageTemplates.alarmName INNER "
    "JOIN SystemSettings LanguageSetting ON LanguageSetting.`key` = 'SystemLanguageId' AND "
    "languageId = LanguageSetting.value WHERE AlarmDefinition.oid = '' UNION SELECT '*' AS "
    "id, AlarmMessageTemplates.message FROM AlarmMessageTemplates INNER JOIN SystemSettings "
    "LanguageSetting ON LanguageSetting.`key` = 'SystemLanguageId' and languageId = "
    "LanguageSetting.value WHERE AlarmMessageTemplates.alarmName = 'custom-oid'";

// Pool user-data key of the templates loaded for the heartbeat's alarms.
constexpr const char kTemplateCacheKey[] = "zelk.alarm_templates";

constexpr const char kAlarmRow[] = "(%s, %s, '%s', '%s', '%s', %s)";

constexpr int kTemplateTableSize = 10;
constexpr int kValuesTableSize = 4;
// Lookup keys that fit (id and value shorter than 27 bytes together) are
// built on the stack.
constexpr apr_size_t kKeyBufferSize = 32;
constexpr apr_size_t kKeyDecimals = 3;

// The element's first chunk of character data, or the empty text.
const char *first_cdata(const apr_xml_elem *elem) {
  const apr_text *t = elem->first_cdata.first;
  return t && t->text ? t->text : "";
}

// Writes "id:value" into `key` (room for strlen(id) + strlen(value) + 6
// bytes) with exactly three digits after the key's last full stop.
void build_key(char *key, const char *id, const char *value) {
  apr_size_t id_len = strlen(id), value_len = strlen(value);
  memcpy(key, id, id_len);
  key[id_len] = ':';
  memcpy(key + id_len + 1, value, value_len + 1);
  char *dot = strrchr(key, '.');
  if (!dot) {
    strcat(key, ".000");
    return;
  }
  apr_size_t decimals = strlen(dot + 1);
  if (decimals > kKeyDecimals) {
    dot[1 + kKeyDecimals] = '\0';
    return;
  }
  for (; decimals < kKeyDecimals; ++decimals) strcat(key, "0");
}

const char *find_template(apr_table_t *templates, const char *id, const char *value,
                          apr_pool_t *pool) {
  char stack_key[kKeyBufferSize];
  // Id, colon, value, the ".000" a value without decimals gets, and the NUL.
  apr_size_t need = strlen(id) + 1 + strlen(value) + 4 + 1;
  char *key =
      need <= kKeyBufferSize ? stack_key : static_cast<char *>(apr_palloc(pool, need));
  build_key(key, id, value);
  const char *tmpl = apr_table_get(templates, key);
  if (!tmpl) tmpl = apr_table_get(templates, id);
  if (!tmpl) tmpl = apr_table_get(templates, "*");
  return tmpl;
}

// The templates of one collect_alarms call: loaded with its first alarm and
// forgotten when it returns, so that every heartbeat sees the current
// templates even where one pool serves several heartbeats.
struct template_cache {
  apr_table_t *templates;
};

template_cache *find_cache(apr_pool_t *pool) {
  void *data = nullptr;
  apr_pool_userdata_get(&data, kTemplateCacheKey, pool);
  return static_cast<template_cache *>(data);
}

// Copies `text` into `buf`, cut to size - 1 bytes at a character boundary.
void put_message(char *buf, apr_size_t size, const char *text) {
  apr_size_t n = utf8_prefix_length(text, strlen(text), size - 1);
  memcpy(buf, text, n);
  buf[n] = '\0';
}

// The message when no template fits: the present, non-empty parts joined
// with "; ".
const char *compose_message(apr_pool_t *pool, const char *cdata, const char *peermac,
                            const char *ifname, const char *value) {
  const char *msg = "";
  if (*cdata) msg = apr_pstrcat(pool, msg, cdata, "; ", nullptr);
  if (peermac && *peermac) msg = apr_pstrcat(pool, msg, "peermac: ", peermac, "; ", nullptr);
  if (ifname && *ifname)
    msg = apr_pstrcat(pool, msg, "interface name: ", ifname, "; ", nullptr);
  if (*value) msg = apr_pstrcat(pool, msg, "value: ", value, "; ", nullptr);
  apr_size_t len = strlen(msg);
  if (len >= 2) msg = apr_pstrmemdup(pool, msg, len - 2);
  return msg;
}

}  // namespace

apr_status_t load_alarm_templates(hb_context *ctx, apr_table_t **templates) {
  apr_dbd_results_t *res = nullptr;
  apr_status_t rv = db_select(ctx, &res, kLoadTemplates);
  if (rv != APR_SUCCESS || !res) {
    hb_log(ctx, HB_LOG_ERR, "Unable to retrieve alert message templates from DB: %s",
           apr_dbd_error(ctx->driver, ctx->handle, rv));
    return APR_EGENERAL;
  }
  apr_table_t *table = apr_table_make(ctx->pool, kTemplateTableSize);
  if (!table) {
    hb_log(ctx, HB_LOG_ERR, "Out of memory trying to allocate a table for alert message templates");
    db_drain(ctx, res);
    return APR_EGENERAL;
  }
  apr_dbd_row_t *row = nullptr;
  int got;
  while ((got = db_next_row(ctx, res, &row, kLoadTemplates)) == 0) {
    const char *key = apr_dbd_get_entry(ctx->driver, row, 0);
    const char *text = apr_dbd_get_entry(ctx->driver, row, 1);
    if (!key || !text) {
      hb_log(ctx, HB_LOG_ERR, "Error while retrieving DB row entries for alert message template");
      continue;
    }
    apr_table_set(table, key, text);
  }
  // A failed fetch is a failed statement: the heartbeat's transaction is
  // not committed, and no alarm takes a message from half the templates.
  if (got != -1) return APR_EGENERAL;
  *templates = table;
  return APR_SUCCESS;
}

int build_alarm_message(hb_context *ctx, const apr_xml_elem *alarm, const char *alarm_id,
                        char *buf, apr_size_t size) {
  const char *peermac = xml_attr(alarm, "peermac");
  const char *value = xml_attr(alarm, "value");
  if (!value) value = "";
  const char *ifname = xml_attr(alarm, "ifname");
  const char *cdata = first_cdata(alarm);

  if (!buf || size == 0) return -1;
  template_cache *cache = find_cache(ctx->pool);
  apr_table_t *templates = cache ? cache->templates : nullptr;
  if (!templates) {
    // A failed load is not kept: the next alarm tries again.
    if (load_alarm_templates(ctx, &templates) != APR_SUCCESS) return -1;
    if (cache) cache->templates = templates;
  }

  const char *tmpl = find_template(templates, alarm_id, value, ctx->pool);
  if (tmpl) {
    apr_table_t *values = apr_table_make(ctx->pool, kValuesTableSize);
    if (ifname) apr_table_setn(values, "ifname", ifname);
    apr_table_setn(values, "value", value);
    if (peermac) apr_table_setn(values, "peermac", peermac);
    apr_table_setn(values, "cdata", cdata);
    put_message(buf, size, expand_template(ctx->pool, tmpl, values, ""));
    return 0;
  }
  memset(buf, 0, size);
  put_message(buf, size, compose_message(ctx->pool, cdata, peermac, ifname, value));
  return 0;
}

namespace {

// One row per alarm of every `alarms` element, in document order.
void collect_rows(hb_context *ctx, apr_array_header_t *rows, const char *host_id) {
  for (const apr_xml_elem *list = xml_find_child(ctx->doc->root->first_child, "alarms"); list;
       list = xml_find_child(list->next, "alarms")) {
    for (const apr_xml_elem *alarm = xml_find_child(list->first_child, "alarm"); alarm;
         alarm = xml_find_child(alarm->next, "alarm")) {
      const char *given_id = xml_attr(alarm, "id");
      // Alarms.alarmid is an integer: under strict mode one row with another
      // id would fail the insert of every alarm of the heartbeat.
      if (!given_id) {
        hb_log(ctx, HB_LOG_WARNING, "Skipped an alarm without an id attribute");
        continue;
      }
      const char *id = trim_blanks(ctx->pool, given_id);
      if (!is_column_int(id)) {
        hb_log(ctx, HB_LOG_WARNING, "Skipped alarm with id '%s': not a decimal integer",
               given_id);
        continue;
      }
      const char *status = xml_attr(alarm, "status");
      if (!status) status = "unknown";
      const char *given_value = xml_attr(alarm, "value");
      const char *value = given_value ? given_value : "";

      char msg[kAlarmMessageSize];
      memset(msg, 0, sizeof msg);
      build_alarm_message(ctx, alarm, id, msg, sizeof msg);

      // Alarms.value is a number: a value the column would refuse is stored
      // as NULL rather than failing the whole insert.
      const char *value_sql = "NULL";
      const char *number = trim_blanks(ctx->pool, value);
      if (is_column_number(number)) {
        value_sql = apr_pstrcat(ctx->pool, "'", db_escape(ctx, number), "'", nullptr);
      } else if (given_value) {
        hb_log(ctx, HB_LOG_WARNING, "Alarm %s value '%s' is not a number: stored as NULL", id,
               value);
      }
      const char *row = apr_psprintf(ctx->pool, kAlarmRow, host_id, row_time_sql(ctx),
                                     db_escape(ctx, id), db_escape(ctx, msg),
                                     db_escape(ctx, status), value_sql);
      if (row) db_list_append(rows, row);
    }
  }
}

}  // namespace

void collect_alarms(hb_context *ctx, apr_array_header_t *rows, const char *host_id) {
  template_cache *cache = find_cache(ctx->pool);
  if (!cache) {
    cache = static_cast<template_cache *>(apr_pcalloc(ctx->pool, sizeof *cache));
    apr_pool_userdata_setn(cache, kTemplateCacheKey, nullptr, ctx->pool);
  }
  cache->templates = nullptr;
  collect_rows(ctx, rows, host_id);
  cache->templates = nullptr;
}
