// The heartbeat code from parsed XML to SQL: process_heartbeat runs every
// section on the fuzzing database (tests/fuzz/heartbeat_db.sql on top of
// db/schema.sql) inside a transaction that is always rolled back, and
// collect_host_status is also run on its own. Every statement that reaches
// the driver is checked for its shape (sql_shape.h); a statement the server
// cannot parse (errors 1064, 1149), or an identity assignment of another form
// than "column = '...'", is a fault.
//
// Input: the request body of one heartbeat.
#include <apr_strings.h>
#include <apr_xml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db.h"
#include "fuzz_support.h"
#include "heartbeat.h"
#include "sections.h"
#include "sql_shape.h"

namespace {

struct Logged {
  int level;
  std::string text;
};
std::vector<Logged> g_log;
std::vector<std::string> g_statements;

// The server's errors for a statement it cannot parse.
constexpr int kParseError = 1064;
constexpr int kSyntaxError = 1149;

void check_statement(const char *sql) {
  std::string text = sql ? sql : "";
  g_statements.push_back(text);
  std::string problem = zelk_fuzz::sql_shape_error(text);
  if (!problem.empty()) zelk_fuzz::fail(("statement changed by input: " + problem).c_str(), text);
}

int checked_result(int rv, const char *sql) {
  if (rv == kParseError || rv == kSyntaxError)
    zelk_fuzz::fail("the server could not parse a statement", sql);
  return rv;
}

int hooked_select(hb_context *ctx, apr_dbd_results_t **res, const char *sql) {
  check_statement(sql);
  return checked_result(apr_dbd_select(ctx->driver, ctx->pool, ctx->handle, res, sql, 0), sql);
}

int hooked_query(hb_context *ctx, int *nrows, const char *sql) {
  check_statement(sql);
  return checked_result(apr_dbd_query(ctx->driver, ctx->handle, nrows, sql), sql);
}

void no_pause(apr_interval_time_t) {}

const zelk_testing::statement_hooks kHooks = {hooked_select, hooked_query, no_pause};

void raw_query(const char *sql) {
  const zelk_fuzz::Database &db = zelk_fuzz::database();
  int nrows = 0;
  if (apr_dbd_query(db.driver, db.handle, &nrows, sql) != 0)
    zelk_fuzz::fail("the fuzzing database refused a statement", sql);
}

apr_xml_doc *parse(apr_pool_t *pool, const uint8_t *data, size_t size) {
  apr_xml_parser *parser = apr_xml_parser_create(pool);
  apr_xml_doc *doc = nullptr;
  if (apr_xml_parser_feed(parser, reinterpret_cast<const char *>(data), size) != APR_SUCCESS)
    return nullptr;
  if (apr_xml_parser_done(parser, &doc) != APR_SUCCESS) return nullptr;
  return doc;
}

// Identity assignments: "column = '...'" with an escaped value, "column =
// NULL", or the address through INET_ATON.
void check_assignment(const char *a) {
  std::string skeleton = zelk_fuzz::sql_skeleton(a);
  static const char *const kShapes[] = {
      "firmware = ''", "name = ''",      "mac = ''",       "location = ''",
      "latitude = ''", "longitude = ''", "latitude = NULL", "longitude = NULL",
      "ipaddr = INET_ATON('')",
  };
  for (const char *s : kShapes)
    if (skeleton == s) return;
  zelk_fuzz::fail("identity assignment of an unexpected form", a);
}

hb_config g_config;

void init_context(hb_context *ctx, apr_pool_t *pool, apr_xml_doc *doc) {
  const zelk_fuzz::Database &db = zelk_fuzz::database();
  memset(ctx, 0, sizeof *ctx);
  ctx->config = &g_config;
  ctx->driver = db.driver;
  ctx->handle = db.handle;
  ctx->pool = pool;
  ctx->doc = doc;
  ctx->log_level = HB_LOG_DEBUG;
}

}  // namespace

void hb_log(hb_context *ctx, int level, const char *fmt, ...) {
  if (level > ctx->log_level) return;
  va_list ap;
  va_start(ap, fmt);
  const char *text = apr_pvsprintf(ctx->pool, fmt, ap);
  va_end(ap);
  g_log.push_back({level, text ? text : ""});
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_config.db_type = "mysql";
  zelk_fuzz::database();
  zelk_testing::set_statement_hooks(&kHooks);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zelk_fuzz::InputPool pool;
  apr_xml_doc *doc = parse(pool.get(), data, size);
  if (!doc || !doc->root) return 0;
  g_log.clear();
  g_statements.clear();

  hb_context ctx;
  init_context(&ctx, pool.get(), doc);
  apr_array_header_t *assignments = db_new_list(&ctx);
  const char *serial = nullptr, *mac = nullptr, *name = nullptr, *ip = nullptr;
  if (strcmp(doc->root->name, "heartbeat") == 0) {
    collect_host_status(&ctx, assignments, &serial, &mac, &name, &ip);
    for (int i = 0; i < assignments->nelts; ++i)
      check_assignment(APR_ARRAY_IDX(assignments, i, const char *));
  }

  // The submitter's way (no transaction object, so every statement runs),
  // with the work undone afterwards.
  init_context(&ctx, pool.get(), doc);
  raw_query("START TRANSACTION");
  const char *reply = nullptr;
  process_heartbeat(&ctx, &reply);
  raw_query("ROLLBACK");

  static const bool verbose = getenv("ZELK_FUZZ_VERBOSE") != nullptr;
  if (verbose) {
    for (const std::string &st : g_statements) fprintf(stderr, "statement: %s\n", st.c_str());
    for (const Logged &l : g_log) fprintf(stderr, "log %d: %s\n", l.level, l.text.c_str());
  }
  return 0;
}
