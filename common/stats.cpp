// Statistics samples: one Stats row per sample of a statistic that StatsDef
// defines; samples of unknown statistics are dropped.
#include "stats.h"

#include <apr_strings.h>

#include <cstdlib>
#include <cstring>

#include "db.h"
#include "sample_values.h"
#include "sections.h"
#include "xml.h"

namespace {

constexpr const char kStatsIdByOid[] = "SELECT id FROM StatsDef WHERE oid='%s'";
constexpr const char kStatsIdById[] = "SELECT id FROM StatsDef WHERE id='%s'";
constexpr const char kStatsRow[] = "(%s, %s, %s, %s)";

// The lookups of many samples in one statement: the StatsDef rows that any
// of their lookups finds, each with the places (from 0) of the samples whose
// lookup finds it (db_places_column). Every condition is the single lookup's
// own comparison, so the server matches as it does there (numeric conversion
// of an id, letter case and trailing blanks of an object identifier).
// "SELECT id, %s FROM StatsDef WHERE %s", as a db_read.
constexpr const char kBatchLookupColumns[] = "id, %s";
constexpr int kBatchLookupWidth = 2;
constexpr const char kBatchLookupFrom[] = "FROM StatsDef WHERE %s";
constexpr const char kConditionByOid[] = "oid='%s'";
constexpr const char kConditionById[] = "id='%s'";
// Samples per statement; a heartbeat with more samples takes more statements.
constexpr int kBatchSize = 500;

struct sample {
  const char *id;        // the stat's id attribute, or null
  const char *value;     // its first chunk of text, or the empty text
  const char *stats_id;  // the StatsDef id found, or null
};

// Runs `sql` with ctx->pool switched to `scratch`, so that the result set
// and its rows live there, and copies column 0 of the first row into `pool`.
const char *first_id(hb_context *ctx, apr_pool_t *scratch, apr_pool_t *pool, const char *sql) {
  ctx->pool = scratch;
  apr_dbd_results_t *res = nullptr;
  apr_status_t rv = db_select(ctx, &res, sql);
  apr_dbd_row_t *row = nullptr;
  const char *id = nullptr;
  if (rv == APR_SUCCESS && db_next_row(ctx, res, &row, sql) == 0) {
    const char *v = apr_dbd_get_entry(ctx->driver, row, 0);
    if (v) id = apr_pstrdup(pool, v);
  }
  ctx->pool = pool;
  return id;
}

// The heartbeat's samples, in their order, none resolved yet.
apr_array_header_t *collect_samples(hb_context *ctx) {
  apr_array_header_t *found = apr_array_make(ctx->pool, 16, sizeof(sample));
  for (const apr_xml_elem *list = xml_find_child(ctx->doc->root->first_child, "statistics");
       list; list = xml_find_child(list->next, "statistics")) {
    for (const apr_xml_elem *stat = xml_find_child(list->first_child, "stat"); stat;
         stat = xml_find_child(stat->next, "stat")) {
      const apr_text *chunk = stat->first_cdata.first;
      sample *s = static_cast<sample *>(apr_array_push(found));
      s->id = xml_attr(stat, "id");
      s->value = chunk && chunk->text ? chunk->text : "";
      s->stats_id = nullptr;
    }
  }
  return found;
}

// The one SELECT that resolves samples[0, count), as a db_read.
// *owners gets the sample of each condition, in their order. False when no
// sample has an id, and nothing is to be read.
bool lookup_read(hb_context *ctx, const sample *samples, int count, db_read *read,
                 apr_array_header_t **owners) {
  apr_pool_t *pool = ctx->pool;
  // One condition per sample with an id, and the conditions joined by " OR ".
  apr_array_header_t *conditions = apr_array_make(pool, count, sizeof(const char *));
  *owners = apr_array_make(pool, count, sizeof(int));
  apr_array_header_t *where = apr_array_make(pool, 2 * count, sizeof(const char *));
  for (int i = 0; i < count; ++i) {
    const char *id = samples[i].id;
    if (!id) continue;
    const char *condition = apr_psprintf(pool, strchr(id, '.') ? kConditionByOid : kConditionById,
                                         db_escape(ctx, id));
    db_list_append(conditions, condition);
    *static_cast<int *>(apr_array_push(*owners)) = i;
    if (where->nelts > 0) db_list_append(where, " OR ");
    db_list_append(where, condition);
  }
  if (conditions->nelts == 0) return false;
  read->columns = apr_psprintf(pool, kBatchLookupColumns, db_places_column(ctx, conditions));
  read->ncolumns = kBatchLookupWidth;
  read->rest = apr_psprintf(pool, kBatchLookupFrom, apr_array_pstrcat(pool, where, 0));
  return read->columns && read->rest;
}

// Resolves the StatsDef ids of samples[0, count) with one SELECT, or with the
// rows of that SELECT made ahead. Samples without an id, and all of them when
// the statement fails, stay unresolved. A lookup that finds several rows (an
// object identifier defined twice) reads the one of the smallest id first,
// through the oid index or the primary key alike: that one is taken here too.
void lookup_batch(hb_context *ctx, sample *samples, int count) {
  apr_pool_t *pool = ctx->pool;
  db_read read{};
  apr_array_header_t *owners = nullptr;  // the sample of each condition
  if (!lookup_read(ctx, samples, count, &read, &owners)) return;
  // The statement runs in the heartbeat's pool, not in a scratch pool: the
  // collector's hb_log keeps the messages of a failing statement, allocated
  // from ctx->pool, for the error reply.
  db_read_rows rows;
  if (db_select_read(ctx, &rows, read) != APR_SUCCESS) return;
  // The rows found, kept until all are read: rows cut short resolve nothing.
  const char **found = static_cast<const char **>(apr_pcalloc(pool, count * sizeof(char *)));
  const char *cols[kBatchLookupWidth];
  int got;
  while ((got = db_next_read_row(ctx, &rows, cols)) == 0) {
    const char *id = cols[0];
    if (!id) continue;
    apr_int64_t value = apr_atoi64(id);
    const apr_array_header_t *matched = db_places(ctx, cols[1]);
    for (int k = 0; k < matched->nelts; ++k) {
      int c = APR_ARRAY_IDX(matched, k, int);
      if (c < 0 || c >= owners->nelts) continue;
      int i = APR_ARRAY_IDX(owners, c, int);
      if (!found[i] || value < apr_atoi64(found[i])) found[i] = id;
    }
  }
  if (got != -1) return;
  for (int i = 0; i < count; ++i)
    if (found[i]) samples[i].stats_id = found[i];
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

bool stats_first_read(hb_context *ctx, db_read *read) {
  apr_array_header_t *found = collect_samples(ctx);
  apr_array_header_t *owners = nullptr;
  int count = found->nelts < kBatchSize ? found->nelts : kBatchSize;
  return lookup_read(ctx, reinterpret_cast<const sample *>(found->elts), count, read, &owners);
}

void collect_stats(hb_context *ctx, apr_array_header_t *rows, const char *host_id) {
  apr_array_header_t *found = collect_samples(ctx);
  sample *samples = reinterpret_cast<sample *>(found->elts);
  for (int start = 0; start < found->nelts; start += kBatchSize)
    lookup_batch(ctx, samples + start,
                 found->nelts - start < kBatchSize ? found->nelts - start : kBatchSize);

  for (int i = 0; i < found->nelts; ++i) {
    const sample &s = samples[i];
    if (!s.stats_id) {
      hb_log(ctx, HB_LOG_DEBUG, "Discarded stats data with unknown ID %s", s.id);
      continue;
    }
    // Stats.value is a number: a value the column would refuse is stored as
    // NULL rather than failing the insert of every sample.
    const char *value_sql = "NULL";
    const char *number = trim_blanks(ctx->pool, s.value);
    if (is_column_number(number)) {
      value_sql = apr_pstrcat(ctx->pool, "'", db_escape(ctx, number), "'", nullptr);
    } else {
      hb_log(ctx, HB_LOG_WARNING, "Stats value '%s' for ID %s is not a number: stored as NULL",
             s.value, s.id);
    }
    const char *row =
        apr_psprintf(ctx->pool, kStatsRow, host_id, s.stats_id, row_time_sql(ctx), value_sql);
    if (row) db_list_append(rows, row);
  }
}
