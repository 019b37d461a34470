#include "read_ahead.h"

#include <apr_strings.h>

#include <cstdlib>
#include <cstring>

#include "db.h"

namespace {

// The rows of one read made ahead, until its section takes them.
struct held_read {
  const char *sql;
  apr_array_header_t *rows;  // const char ** of the read's columns each
  bool taken;
};

// The part `place` of the union: its place, then the read's columns at
// `first` (from 0, after the place) of `width` columns, NULL in the others.
const char *union_part(hb_context *ctx, const db_read &read, int place, int first, int width) {
  apr_array_header_t *columns = db_new_list(ctx);
  db_list_append(columns, apr_psprintf(ctx->pool, "'%d'", place));
  for (int i = 0; i < first; ++i) db_list_append(columns, "NULL");
  db_list_append(columns, read.columns);
  for (int i = first + read.ncolumns; i < width; ++i) db_list_append(columns, "NULL");
  return apr_pstrcat(ctx->pool, "(SELECT ", apr_array_pstrcat(ctx->pool, columns, ','), " ",
                     read.rest, ")", nullptr);
}

}  // namespace

const char *db_read_text(hb_context *ctx, const db_read &read) {
  if (!read.columns || !read.rest) return nullptr;
  return apr_pstrcat(ctx->pool, "SELECT ", read.columns, " ", read.rest, nullptr);
}

apr_status_t db_select_read(hb_context *ctx, db_read_rows *rows, const db_read &read) {
  *rows = db_read_rows{};
  rows->ncolumns = read.ncolumns;
  rows->sql = db_read_text(ctx, read);
  if (!rows->sql) return APR_EGENERAL;
  for (int i = 0; ctx->held_reads && i < ctx->held_reads->nelts; ++i) {
    held_read &h = APR_ARRAY_IDX(ctx->held_reads, i, held_read);
    if (h.taken || strcmp(h.sql, rows->sql) != 0) continue;
    h.taken = true;
    rows->held = h.rows;
    return APR_SUCCESS;
  }
  return db_select(ctx, &rows->res, rows->sql);
}

int db_next_read_row(hb_context *ctx, db_read_rows *rows, const char **cols) {
  if (rows->held) {
    if (rows->next == rows->held->nelts) return -1;
    const char **row = APR_ARRAY_IDX(rows->held, rows->next++, const char **);
    for (int i = 0; i < rows->ncolumns; ++i) cols[i] = row[i];
    return 0;
  }
  apr_dbd_row_t *row = nullptr;
  int got = db_next_row(ctx, rows->res, &row, rows->sql);
  if (got != 0) return got;
  for (int i = 0; i < rows->ncolumns; ++i) cols[i] = db_column(ctx, row, i);
  return 0;
}

apr_status_t db_read_ahead(hb_context *ctx, const db_read *reads, int n) {
  // Each read has columns of its own, so that no value is converted to the
  // type of another read's column.
  int width = 0;
  auto *first = static_cast<int *>(apr_pcalloc(ctx->pool, n * sizeof(int)));
  for (int i = 0; i < n; ++i) {
    first[i] = width;
    width += reads[i].ncolumns;
  }
  apr_array_header_t *parts = db_new_list(ctx);
  auto *held = static_cast<held_read *>(apr_pcalloc(ctx->pool, n * sizeof(held_read)));
  for (int i = 0; i < n; ++i) {
    held[i].sql = db_read_text(ctx, reads[i]);
    if (!held[i].sql) return APR_SUCCESS;
    held[i].rows = apr_array_make(ctx->pool, 16, sizeof(const char **));
    if (i > 0) db_list_append(parts, " UNION ALL ");
    db_list_append(parts, union_part(ctx, reads[i], i, first[i], width));
  }
  const char *sql = apr_array_pstrcat(ctx->pool, parts, 0);
  const apr_status_t failed_before = ctx->statement_failed;
  apr_dbd_results_t *res = nullptr;
  int rv = db_select(ctx, &res, sql);
  if (rv == APR_SUCCESS) {
    apr_dbd_row_t *row = nullptr;
    while ((rv = db_next_row(ctx, res, &row, sql)) == 0) {
      const char *place = apr_dbd_get_entry(ctx->driver, row, 0);
      int i = place ? atoi(place) : -1;
      if (i < 0 || i >= n) continue;
      auto **cols = static_cast<const char **>(
          apr_pcalloc(ctx->pool, reads[i].ncolumns * sizeof(const char *)));
      for (int c = 0; c < reads[i].ncolumns; ++c)
        cols[c] = db_column(ctx, row, 1 + first[i] + c);
      *static_cast<const char ***>(apr_array_push(held[i].rows)) = cols;
    }
  }
  if (rv == -1) {
    if (!ctx->held_reads) ctx->held_reads = apr_array_make(ctx->pool, n, sizeof(held_read));
    for (int i = 0; i < n; ++i) *static_cast<held_read *>(apr_array_push(ctx->held_reads)) = held[i];
    return APR_SUCCESS;
  }
  if (db_error_ends_transaction(rv)) return rv;
  ctx->statement_failed = failed_before;
  return APR_SUCCESS;
}
