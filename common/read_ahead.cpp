#include "read_ahead.h"

#include <apr_strings.h>

#include <cstdlib>
#include <cstring>

#include "db.h"

namespace {

// The rows of one read made ahead, until its section takes them.
struct held_read {
  db_read read;              // what it was made of, compared with the section's
  apr_array_header_t *rows;  // const char ** of the read's columns each
  bool taken;
};

bool same_read(const db_read &a, const db_read &b) {
  return a.ncolumns == b.ncolumns && strcmp(a.columns, b.columns) == 0 &&
         strcmp(a.rest, b.rest) == 0;
}

// Appends the part `place` of the union to `pieces`: its place, then the
// read's columns at `first` (from 0, after the place) of `width` columns,
// NULL in the others.
void append_union_part(apr_array_header_t *pieces, const db_read &read, const char *place,
                       int first, int width) {
  db_list_append(pieces, pieces->nelts ? " UNION ALL (SELECT '" : "(SELECT '");
  db_list_append(pieces, place);
  db_list_append(pieces, "'");
  for (int i = 0; i < first; ++i) db_list_append(pieces, ",NULL");
  db_list_append(pieces, ",");
  db_list_append(pieces, read.columns);
  for (int i = first + read.ncolumns; i < width; ++i) db_list_append(pieces, ",NULL");
  db_list_append(pieces, " ");
  db_list_append(pieces, read.rest);
  db_list_append(pieces, ")");
}

}  // namespace

const char *db_read_text(hb_context *ctx, const db_read &read) {
  if (!read.columns || !read.rest) return nullptr;
  return apr_pstrcat(ctx->pool, "SELECT ", read.columns, " ", read.rest, nullptr);
}

apr_status_t db_select_read(hb_context *ctx, db_read_rows *rows, const db_read &read) {
  *rows = db_read_rows{};
  rows->ncolumns = read.ncolumns;
  if (!read.columns || !read.rest) return APR_EGENERAL;
  // As every statement after one that ended the transaction: its status.
  if (ctx->in_transaction && ctx->statement_failed &&
      db_error_ends_transaction(ctx->statement_failed))
    return ctx->statement_failed;
  for (int i = 0; ctx->held_reads && i < ctx->held_reads->nelts; ++i) {
    held_read &h = APR_ARRAY_IDX(ctx->held_reads, i, held_read);
    if (h.taken || !same_read(h.read, read)) continue;
    h.taken = true;
    rows->held = h.rows;
    return APR_SUCCESS;
  }
  rows->sql = db_read_text(ctx, read);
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
    if (!reads[i].columns || !reads[i].rest) return APR_SUCCESS;
    first[i] = width;
    width += reads[i].ncolumns;
  }
  apr_array_header_t *pieces = apr_array_make(ctx->pool, n * 8 + width, sizeof(const char *));
  auto *held = static_cast<held_read *>(apr_pcalloc(ctx->pool, n * sizeof(held_read)));
  for (int i = 0; i < n; ++i) {
    held[i].read = reads[i];
    held[i].rows = apr_array_make(ctx->pool, 16, sizeof(const char **));
    append_union_part(pieces, reads[i], apr_itoa(ctx->pool, i), first[i], width);
  }
  const char *sql = apr_array_pstrcat(ctx->pool, pieces, 0);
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
          apr_palloc(ctx->pool, reads[i].ncolumns * sizeof(const char *)));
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
