/*
 * Sends SQL to a context's connection, runs it again after a deadlock where that can help, and
 * reads rows and generated ids back. db_select, db_query and db_select_prepared go through
 * run_with_retry, which logs a final failure and notes it in ctx->statement_failed. Inside a
 * transaction, a noted status that ended the transaction stops the statements after it. Errors met
 * while reading rows are noted in the same field. The list helpers build SQL fragments in
 * ctx->pool.
 */
#include "db.h"

#include <apr_random.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <mysql.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxRetries = 10;

// Shared by all threads and read without a lock. Only the pointer is kept, so the struct must
// outlive its use; a null member leaves the real call in place.
const zelk_testing::statement_hooks *g_hooks = nullptr;

// The server's answer to EXECUTE of a name the session has not prepared.
constexpr int kUnknownPrepared = 1243;

// `text` with each single quote doubled, for a quoted SQL text.
const char *quote_doubled(apr_pool_t *pool, const char *text) {
  apr_size_t quotes = 0;
  for (const char *p = text; *p; ++p) quotes += *p == '\'';
  if (!quotes) return text;
  char *out = static_cast<char *>(apr_palloc(pool, strlen(text) + quotes + 1)), *o = out;
  for (const char *p = text; *p; ++p) {
    *o++ = *p;
    if (*p == '\'') *o++ = '\'';
  }
  *o = '\0';
  return out;
}

int run_select(hb_context *ctx, apr_dbd_results_t **res, const char *sql) {
  if (g_hooks && g_hooks->select) return g_hooks->select(ctx, res, sql);
  return apr_dbd_select(ctx->driver, ctx->pool, ctx->handle, res, sql, 0);
}

int run_query(hb_context *ctx, int *nrows, const char *sql) {
  if (g_hooks && g_hooks->query) return g_hooks->query(ctx, nrows, sql);
  return apr_dbd_query(ctx->driver, ctx->handle, nrows, sql);
}

void pause_for(apr_interval_time_t usec) {
  if (g_hooks && g_hooks->pause) {
    g_hooks->pause(usec);
    return;
  }
  apr_sleep(usec);
}

bool retry_applies(const hb_context *ctx, int status) {
  if (status != kDbDeadlock) return false;
  // Inside a transaction the server has already rolled everything back and the
  // database layer repeats the remembered error: a retry cannot succeed.
  if (ctx->in_transaction) return false;
  const char *type = ctx->config ? ctx->config->db_type : nullptr;
  return type && apr_strnatcasecmp(type, "mysql") == 0;
}

// `run` is called once and then at most kMaxRetries times more, 11 calls in all, so it must reset
// its outputs at each call. Only the last attempt's status is logged and noted; a deadlock that a
// retry overcomes leaves ctx->statement_failed untouched.
template <typename Run>
apr_status_t run_with_retry(hb_context *ctx, const char *sql, Run run) {
  // The server rolled the transaction back: nothing more of it may run, or
  // it would run in a new transaction of its own.
  if (ctx->in_transaction && ctx->statement_failed &&
      db_error_ends_transaction(ctx->statement_failed))
    return ctx->statement_failed;
  int retries = 0;
  for (;;) {
    int status = run();
    // A refused statement counts too, as an error sent by the server shows that the connection
    // still answers.
    if (!db_connection_failed(status)) ++ctx->answered;
    if (status == 0) return APR_SUCCESS;
    if (!retry_applies(ctx, status) || retries == kMaxRetries) {
      hb_log(ctx, HB_LOG_DEBUG, "SQL: %s", sql);
      hb_log(ctx, HB_LOG_ERR, "%s", apr_dbd_error(ctx->driver, ctx->handle, status));
      db_note_failure(ctx, status);
      return status;
    }
    ++retries;
    // The statement-level pause: 1 to 1500 ms.
    db_retry_pause(1, 1500);
  }
}

}  // namespace

apr_status_t db_select(hb_context *ctx, apr_dbd_results_t **res, const char *sql) {
  // The result pointer is cleared before each attempt so that a retry does not hand the driver the
  // result set of the failed one.
  return run_with_retry(ctx, sql, [&] {
    *res = nullptr;
    return run_select(ctx, res, sql);
  });
}

const char *db_bind(hb_context *ctx, const char *text, int nparams, const char *const *params) {
  // The list takes the pieces between the marks with the parameters among them: "a = ? AND b = ?"
  // with "1" and "'x'" joins to "a = 1 AND b = 'x'". The search goes on in `text` only, so a "?"
  // inside a parameter is never taken for a mark.
  apr_array_header_t *parts = db_new_list(ctx);
  int used = 0;
  for (const char *p = text;;) {
    const char *mark = strchr(p, '?');
    if (!mark) {
      db_list_append(parts, p);
      break;
    }
    if (used == nparams) return nullptr;
    db_list_append(parts, apr_pstrmemdup(ctx->pool, p, mark - p));
    db_list_append(parts, params[used++]);
    p = mark + 1;
  }
  if (used != nparams) return nullptr;
  return apr_array_pstrcat(ctx->pool, parts, 0);
}

apr_status_t db_select_prepared(hb_context *ctx, apr_dbd_results_t **res,
                                const db_named_statement &statement, int nparams,
                                const char *const *params, const char **plain_out) {
  const char *name = statement.name;
  // Built even when EXECUTE will be used: it checks the number of parameters, is the text logged
  // on failure, and is the fallback for a session without the prepared statement.
  const char *plain = db_bind(ctx, statement.text, nparams, params);
  if (plain_out) *plain_out = plain;
  if (!plain) return APR_EGENERAL;
  if ((g_hooks && g_hooks->select) || !ctx->driver ||
      strcmp(apr_dbd_name(ctx->driver), "mysql") != 0)
    return db_select(ctx, res, plain);
  apr_array_header_t *list = db_new_list(ctx);
  for (int i = 0; i < nparams; ++i) db_list_append(list, params[i]);
  const char *execute =
      nparams ? apr_pstrcat(ctx->pool, "EXECUTE ", name, " USING ",
                            apr_array_pstrcat(ctx->pool, list, ','), nullptr)
              : apr_pstrcat(ctx->pool, "EXECUTE ", name, nullptr);
  // Logged on failure: the statement as it reads with its parameters.
  return run_with_retry(ctx, plain, [&] {
    *res = nullptr;
    int status = run_select(ctx, res, execute);
    // Not prepared on this session: the plain text. Never prepared here, in
    // the middle of a transaction: a conflict that ends the transaction
    // while the server prepares is what the statement must report.
    if (status == kUnknownPrepared) status = run_select(ctx, res, plain);
    // Only the outcome of the last text run leaves the attempt, so a 1243 that the plain text made
    // good is neither logged nor noted as a failure.
    return status;
  });
}

apr_status_t db_prepare_statement(const apr_dbd_driver_t *driver, apr_pool_t *pool,
                                  apr_dbd_t *handle, const db_named_statement &statement) {
  if (!driver || strcmp(apr_dbd_name(driver), "mysql") != 0) return APR_SUCCESS;
  const char *sql = apr_pstrcat(pool, "PREPARE ", statement.name, " FROM '",
                                quote_doubled(pool, statement.text), "'", nullptr);
  int nrows = 0;
  return apr_dbd_query(driver, handle, &nrows, sql);
}

apr_status_t db_query(hb_context *ctx, int *nrows, const char *sql) {
  return run_with_retry(ctx, sql, [&] { return run_query(ctx, nrows, sql); });
}

apr_status_t db_query_list(hb_context *ctx, apr_array_header_t *list, const char *fmt) {
  if (!list || list->nelts == 0) return APR_SUCCESS;
  // The joined text goes in as an argument of the format, so a percent sign in a fragment is
  // harmless, while one in `fmt` must be doubled.
  const char *joined = apr_array_pstrcat(ctx->pool, list, ',');
  const char *sql = joined ? apr_psprintf(ctx->pool, fmt, joined) : nullptr;
  if (!sql) return APR_EGENERAL;
  int nrows = 0;
  return db_query(ctx, &nrows, sql);
}

const char *db_escape(hb_context *ctx, const char *value) {
  if (!value) return nullptr;
  return apr_dbd_escape(ctx->driver, ctx->pool, value, ctx->handle);
}

const char *db_text_literal(hb_context *ctx, const char *value) {
  const char *escaped = db_escape(ctx, value);
  return apr_pstrcat(ctx->pool, "'", escaped ? escaped : "(null)", "'", nullptr);
}

const char *db_column(hb_context *ctx, apr_dbd_row_t *row, int col) {
  const char *v = apr_dbd_get_entry(ctx->driver, row, col);
  return v ? apr_pstrdup(ctx->pool, v) : nullptr;
}

int db_next_row(hb_context *ctx, apr_dbd_results_t *res, apr_dbd_row_t **row, const char *sql) {
  if (!res) return -1;
  int rv = apr_dbd_get_row(ctx->driver, ctx->pool, res, row, -1);
  if (rv == 0) return 0;
  // Statements replaced by the test seam never reached the connection.
  if (rv == -1 && !(g_hooks && g_hooks->select)) rv = db_fetch_error(ctx->driver, ctx->handle);
  // When no driver error lies behind the -1, db_fetch_error gives 0 and the rows have truly ended;
  // both values are returned as -1. Any other value is an error that cut the rows short.
  if (rv == 0 || rv == -1) return -1;
  if (sql) hb_log(ctx, HB_LOG_DEBUG, "SQL: %s", sql);
  hb_log(ctx, HB_LOG_ERR, "Can't fetch query results. %s",
         apr_dbd_error(ctx->driver, ctx->handle, rv));
  db_note_failure(ctx, rv);
  return rv;
}

apr_status_t db_drain(hb_context *ctx, apr_dbd_results_t *res) {
  apr_dbd_row_t *row = nullptr;
  int rv;
  while ((rv = db_next_row(ctx, res, &row)) == 0) {
  }
  return rv == -1 ? APR_SUCCESS : rv;
}

// Looks at the query hook alone, so a replaced select leaves the answer unchanged;
// db_reaches_mysql is false when either hook is set.
bool db_reports_insert_id(const hb_context *ctx) {
  // Statements replaced by the test seam never reached the connection.
  if (g_hooks && g_hooks->query) return false;
  return ctx->driver && ctx->handle && strcmp(apr_dbd_name(ctx->driver), "mysql") == 0;
}

bool db_reaches_mysql(const hb_context *ctx) {
  if (g_hooks && (g_hooks->select || g_hooks->query)) return false;
  return ctx->driver && ctx->handle && strcmp(apr_dbd_name(ctx->driver), "mysql") == 0;
}

apr_uint64_t db_last_insert_id(hb_context *ctx) {
  if (!db_reports_insert_id(ctx)) return 0;
  // The client library keeps this value for the latest statement only, so it must be read before
  // another statement runs on the connection.
  auto *mysql = static_cast<MYSQL *>(apr_dbd_native_handle(ctx->driver, ctx->handle));
  return mysql ? static_cast<apr_uint64_t>(mysql_insert_id(mysql)) : 0;
}

void db_note_failure(hb_context *ctx, apr_status_t status) {
  // The first failure is kept and later ones do not replace it. Since 0 means that nothing has
  // failed, a status of 0 is stored as APR_EGENERAL.
  if (ctx->statement_failed == 0) ctx->statement_failed = status ? status : APR_EGENERAL;
}

bool db_connection_failed(apr_status_t status) {
  return status == 1053     // server shutdown in progress
         || status == 1927  // connection was killed
         || (status >= 2000 && status < 3000);
}

bool db_error_ends_transaction(apr_status_t status) {
  switch (status) {
    case kDbDeadlock:
    case kDbLockWaitTimeout:
    case 1047:  // WSREP has not yet prepared node for application use
    case 1317:  // query execution was interrupted
      return true;
    default:
      return db_connection_failed(status);
  }
}

void db_retry_pause(int first_ms, int span_ms) {
  // The two random bytes are combined as b0 * 255 + b1, which the
  // statement-level pause has always been drawn from.
  unsigned char b[2];
  unsigned int n;
  if (apr_generate_random_bytes(b, sizeof b) == APR_SUCCESS)
    n = b[0] * 255u + b[1];
  else
    n = static_cast<unsigned int>(rand());
  // A span of zero or less counts as 1, which avoids a division by zero and gives exactly
  // first_ms. With first_ms 1 and span 1500, n = 4000 gives 4000 % 1500 + 1 = 1001 ms.
  unsigned int span = span_ms > 0 ? static_cast<unsigned int>(span_ms) : 1u;
  pause_for(static_cast<apr_interval_time_t>(n % span + first_ms) * 1000);
}

apr_array_header_t *db_new_list(hb_context *ctx) {
  return apr_array_make(ctx->pool, 16, sizeof(const char *));
}

void db_list_append(apr_array_header_t *list, const char *entry) {
  *static_cast<const char **>(apr_array_push(list)) = entry;
}

void db_list_assign(hb_context *ctx, apr_array_header_t *list, const char *column,
                    const char *text) {
  db_list_append(list, apr_psprintf(ctx->pool, "%s = '%s'", column, db_escape(ctx, text)));
}

// Walks the list from its end, so the first entry met for a column is its last assignment and
// earlier ones are dropped. For "a = 1", "b=2", "A = 3" and prefix "T." the result is "T.A = 3",
// "T.b=2".
apr_array_header_t *db_last_per_column(hb_context *ctx, const apr_array_header_t *list,
                                       const char *prefix) {
  apr_array_header_t *out = db_new_list(ctx);
  apr_array_header_t *names = db_new_list(ctx);  // the entries of `out` unprefixed
  for (int i = list->nelts - 1; i >= 0; --i) {
    const char *a = APR_ARRAY_IDX(list, i, const char *);
    // The name ends at the first space or equals sign. Comparing the lengths as well keeps "host"
    // from matching "hostname".
    size_t len = strcspn(a, " =");
    bool later = false;
    for (int k = 0; k < names->nelts && !later; ++k) {
      const char *b = APR_ARRAY_IDX(names, k, const char *);
      later = strcspn(b, " =") == len && strncasecmp(a, b, len) == 0;
    }
    if (later) continue;
    db_list_append(names, a);
    db_list_append(out, apr_pstrcat(ctx->pool, prefix, a, nullptr));
  }
  return out;
}

const char *db_places_column(hb_context *ctx, const apr_array_header_t *conditions) {
  // CONCAT_WS needs a value after its separator, so an empty list gets a constant instead;
  // db_places reads the resulting null text as no places.
  if (conditions->nelts == 0) return "NULL";
  apr_array_header_t *parts = db_new_list(ctx);
  // CONCAT_WS skips NULL values, so only met conditions leave their place: if the first and third
  // of three hold, the column reads "0,2". A condition that evaluates to NULL counts as not met.
  for (int i = 0; i < conditions->nelts; ++i)
    db_list_append(parts, apr_psprintf(ctx->pool, "IF(%s, '%d', NULL)",
                                       APR_ARRAY_IDX(conditions, i, const char *), i));
  return apr_pstrcat(ctx->pool, "CONCAT_WS(',', ", apr_array_pstrcat(ctx->pool, parts, ','),
                     ")", nullptr);
}

apr_array_header_t *db_places(hb_context *ctx, const char *text) {
  apr_array_header_t *places = apr_array_make(ctx->pool, 4, sizeof(int));
  for (const char *p = text; p && *p;) {
    char *end = nullptr;
    long place = strtol(p, &end, 10);
    // No digits were read, so the loop could not advance; the places found so far are kept.
    if (end == p) break;
    *static_cast<int *>(apr_array_push(places)) = static_cast<int>(place);
    p = *end == ',' ? end + 1 : end;
  }
  return places;
}

void zelk_testing::set_statement_hooks(const statement_hooks *hooks) { g_hooks = hooks; }
