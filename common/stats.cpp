// Statistics samples: one Stats row per sample of a statistic that StatsDef
// defines; samples of unknown statistics are dropped.
#include "stats.h"

#include <apr_strings.h>

#include <cstring>

#include "db.h"
#include "sample_values.h"
#include "sections.h"
#include "xml.h"

namespace {

constexpr const char kStatsIdByOid[] = "SELECT id FROM StatsDef WHERE oid='%s'";
constexpr const char kStatsIdById[] = "SELECT id FROM StatsDef WHERE id='%s'";
constexpr const char kStatsRow[] = "(%s, %s, %s, %s)";

// Runs `sql` with ctx->pool switched to `scratch`, so that the result set
// and its rows live there, and copies column 0 of the first row into `pool`.
const char *first_id(hb_context *ctx, apr_pool_t *scratch, apr_pool_t *pool, const char *sql) {
  ctx->pool = scratch;
  apr_dbd_results_t *res = nullptr;
  apr_status_t rv = db_select(ctx, &res, sql);
  apr_dbd_row_t *row = nullptr;
  const char *id = nullptr;
  if (rv == APR_SUCCESS && res && apr_dbd_get_row(ctx->driver, scratch, res, &row, -1) == 0) {
    const char *v = apr_dbd_get_entry(ctx->driver, row, 0);
    if (v) id = apr_pstrdup(pool, v);
  }
  ctx->pool = pool;
  return id;
}

}  // namespace

const char *lookup_stats_id(hb_context *ctx, const char *id) {
  if (!id) return nullptr;
  apr_pool_t *pool = ctx->pool;
  const char *escaped = db_escape(ctx, id);
  apr_pool_t *scratch = nullptr;
  if (apr_pool_create(&scratch, pool) != APR_SUCCESS) {
    hb_log(ctx, HB_LOG_ERR,
           "Unable to allocate a memory pool for stats definition ID database lookup");
    return nullptr;
  }
  const char *sql =
      apr_psprintf(scratch, strchr(id, '.') ? kStatsIdByOid : kStatsIdById, escaped);
  const char *found = first_id(ctx, scratch, pool, sql);
  // Destroying the scratch pool also releases the rest of the result set.
  apr_pool_destroy(scratch);
  return found;
}

void collect_stats(hb_context *ctx, apr_array_header_t *rows, const char *host_id) {
  for (const apr_xml_elem *list = xml_find_child(ctx->doc->root->first_child, "statistics");
       list; list = xml_find_child(list->next, "statistics")) {
    for (const apr_xml_elem *stat = xml_find_child(list->first_child, "stat"); stat;
         stat = xml_find_child(stat->next, "stat")) {
      const char *id = xml_attr(stat, "id");
      const apr_text *chunk = stat->first_cdata.first;
      const char *value = chunk && chunk->text ? chunk->text : "";
      const char *stats_id = lookup_stats_id(ctx, id);
      if (!stats_id) {
        hb_log(ctx, HB_LOG_DEBUG, "Discarded stats data with unknown ID %s", id);
        continue;
      }
      // Stats.value is a number: a value the column would refuse is stored
      // as NULL rather than failing the insert of every sample.
      const char *value_sql = "NULL";
      if (is_column_number(value)) {
        value_sql = apr_pstrcat(ctx->pool, "'", db_escape(ctx, value), "'", nullptr);
      } else if (*value) {
        hb_log(ctx, HB_LOG_WARNING, "Stats value '%s' for ID %s is not a number: stored as NULL",
               value, id);
      }
      const char *row =
          apr_psprintf(ctx->pool, kStatsRow, host_id, stats_id, row_time_sql(ctx), value_sql);
      if (row) *static_cast<const char **>(apr_array_push(rows)) = row;
    }
  }
}
