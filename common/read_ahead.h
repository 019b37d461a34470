// Reads of different sections sent as one statement ahead of their places.
//
// A section that can have its read made ahead writes it as a db_read and
// runs it with db_select_read. The driver may first run the reads of several
// sections as one UNION ALL (db_read_ahead): each read's rows are then held
// in the heartbeat's context, and the section's db_select_read of the same
// read (the same columns and rest) takes them without a round trip of its
// own, once. Everything else about the read stays its own: each part of the
// union is planned by itself, so it reads the same rows (in no order that a
// caller relies on), in columns of its own, and a locking clause locks that
// part's rows only.
//
// Threads and ownership: as for db.h. Held rows live in ctx->pool and are
// reachable through ctx->held_reads, which process_heartbeat clears when it
// starts and when it returns.
#pragma once

#include <apr_dbd.h>
#include <apr_tables.h>

#include "hb_context.h"

// A read whose rows are taken as texts: "SELECT <columns> <rest>".
struct db_read {
  const char *columns;  // the select list, `ncolumns` expressions
  int ncolumns;
  const char *rest;  // from FROM on, with any locking clause
};

// The read's statement text, in ctx->pool; null when it cannot be made.
const char *db_read_text(hb_context *ctx, const db_read &read);

// The rows of one read: held ones, or a live sequential result set.
struct db_read_rows {
  int ncolumns = 0;
  const char *sql = nullptr;                 // the read's text when run, for messages
  apr_dbd_results_t *res = nullptr;          // live rows, or null
  const apr_array_header_t *held = nullptr;  // held rows (const char ** each), or null
  int next = 0;                              // the next held row
};

// Takes the rows that db_read_ahead holds for `read` (the same texts),
// sending nothing, or runs it with db_select. Returns 0 with *rows set,
// APR_EGENERAL when the text cannot be made, or db_select's error; inside a
// transaction that a failure ended, that failure's status, as db_select
// gives it, also for held rows.
apr_status_t db_select_read(hb_context *ctx, db_read_rows *rows, const db_read &read);

// Reads the next row: its column texts, copies in ctx->pool (null for an SQL
// NULL), into cols[0, rows->ncolumns). Returns 0, -1 when the rows have
// ended, or the error that ended live rows early (logged and noted as by
// db_next_row). The caller reads to the end before its next statement.
int db_next_read_row(hb_context *ctx, db_read_rows *rows, const char **cols);

// Runs reads[0, n) as one statement, "(SELECT '0', <columns of the first>,
// NULL... <rest>) UNION ALL (SELECT '1', NULL..., <columns of the second>,
// ...)": each read has columns of its own, NULL in the other reads' parts, so
// that no value is converted to another read's column type. Holds each
// read's rows for db_select_read of the same read in this heartbeat. A failure is logged; one that leaves the transaction
// usable is forgotten (a read changes nothing) and nothing is held, so that
// each read runs at its own place and reports its own failure. Returns 0, or
// the failure that ended the transaction (noted in ctx).
apr_status_t db_read_ahead(hb_context *ctx, const db_read *reads, int n);
