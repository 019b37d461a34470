/*
 * Runs one heartbeat XML text through the library against a test database and gathers status,
 * reply and log into a HeartbeatResult. A HeartbeatContext owns the pool, the connection and the
 * parsed document; load must fill the document before processing. The runners then clear the
 * recorded log, process, and copy reply and log out, so the result outlives the context. A text
 * that does not parse gives status -1 without any processing.
 */
#include "heartbeat_run.h"

#include <apr_strings.h>
#include <gtest/gtest.h>

#include "heartbeat.h"
#include "heartbeat_transaction.h"

namespace zelk_test {

HeartbeatContext::HeartbeatContext(TestDatabase &db, const char *db_type) {
  apr_pool_create(&pool_, nullptr);
  config_.db_type = db_type;
  ctx_.config = &config_;
  ctx_.driver = db.driver();
  ctx_.handle = db.open_connection(pool_);
  // As the programs set up their connections: the heartbeat's statements
  // prepared (a table a test dropped leaves them unprepared, as on a server).
  hb_prepare_statements(ctx_.driver, pool_, ctx_.handle);
  ctx_.pool = pool_;
  ctx_.log_level = 7;
}

// The handle was opened with pool_, so it is closed while that pool still exists.
HeartbeatContext::~HeartbeatContext() {
  if (ctx_.handle) apr_dbd_close(ctx_.driver, ctx_.handle);
  apr_pool_destroy(pool_);
}

void HeartbeatContext::load(const std::string &xml) {
  std::string err;
  ctx_.doc = parse_xml(pool_, xml, &err);
  // A fatal assertion leaves only this function, so callers must test doc themselves before going
  // on.
  ASSERT_NE(ctx_.doc, nullptr) << "test heartbeat does not parse: " << err << "\n" << xml;
}

HeartbeatResult run_heartbeat(TestDatabase &db, const std::string &xml, const char *db_type) {
  HeartbeatResult r;
  HeartbeatContext hc(db, db_type);
  hc.load(xml);
  if (!hc.get()->doc) {
    r.status = -1;
    return r;
  }
  // Cleared after connecting and parsing, so r.log holds only what the processing logged.
  clear_log();
  const char *reply = nullptr;
  r.status = process_heartbeat(hc.get(), &reply);
  r.reply_set = reply != nullptr;
  if (reply) r.reply = reply;
  r.log = logged();
  return r;
}

HeartbeatResult run_heartbeat_in_transaction(TestDatabase &db, const std::string &xml,
                                             bool *committed, hb_outcome *outcome) {
  HeartbeatContext hc(db);
  return run_heartbeat_in_transaction(hc, xml, committed, outcome);
}

long session_status(hb_context *ctx, const char *name) {
  apr_pool_t *p = nullptr;
  apr_pool_create(&p, nullptr);
  apr_dbd_results_t *res = nullptr;
  long v = -1;
  std::string sql = std::string("SHOW SESSION STATUS LIKE '") + name + "'";
  if (apr_dbd_select(ctx->driver, p, ctx->handle, &res, sql.c_str(), 0) == 0) {
    apr_dbd_row_t *row = nullptr;
    // Row -1 asks for the next row. Reading to the end finishes the result set; with no row, v
    // stays -1.
    while (apr_dbd_get_row(ctx->driver, p, res, &row, -1) == 0)
      v = std::atol(apr_dbd_get_entry(ctx->driver, row, 1));
  }
  apr_pool_destroy(p);
  return v;
}

HeartbeatResult run_heartbeat_in_transaction(HeartbeatContext &hc, const std::string &xml,
                                             bool *committed, hb_outcome *outcome) {
  HeartbeatResult r;
  hc.load(xml);
  hb_context *ctx = hc.get();
  if (!ctx->doc) {
    r.status = -1;
    return r;
  }
  clear_log();
  apr_pool_t *work = nullptr;
  apr_pool_create(&work, hc.pool());
  const char *reply = nullptr;
  // Starting from rolled_back makes committed false unless the call reports a commit.
  hb_outcome result = hb_outcome::rolled_back;
  r.status = process_heartbeat_in_transaction(ctx, work, &reply, &result);
  if (committed) *committed = result == hb_outcome::committed;
  if (outcome) *outcome = result;
  r.reply_set = reply != nullptr;
  if (reply) r.reply = reply;
  // The reply is already copied into r.reply, so the result needs nothing from this pool.
  apr_pool_destroy(work);
  r.log = logged();
  return r;
}

HeartbeatResult run_heartbeat_in_mode(TestDatabase &db, const std::string &xml,
                                      bool in_transaction) {
  if (!in_transaction) return run_heartbeat(db, xml);
  bool committed = false;
  HeartbeatResult r = run_heartbeat_in_transaction(db, xml, &committed);
  EXPECT_TRUE(committed) << log_dump();
  return r;
}

std::string heartbeat_mode_name(bool in_transaction) {
  return in_transaction ? "InTransaction" : "StatementByStatement";
}

}  // namespace zelk_test
