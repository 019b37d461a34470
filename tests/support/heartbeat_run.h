// Test support: runs process_heartbeat on a test database and records what
// the library logged (through the recording hb_log of this folder).
#pragma once

#include <apr_pools.h>

#include <string>
#include <utility>
#include <vector>

#include "hb_context.h"
#include "heartbeat_transaction.h"
#include "test_db.h"

namespace zelk_test {

struct LogLine {
  int level;
  std::string text;
};

// Messages recorded by the test hb_log since the last clear (this thread).
std::vector<LogLine> &logged();
void clear_log();
// True when a message with exactly this text was logged at this level.
bool was_logged(int level, const std::string &text);
// All messages as "level: text" lines, for failure output.
std::string log_dump();

// A heartbeat context over a new connection to `db`, with its own pool,
// ready for process_heartbeat or a single section.
class HeartbeatContext {
 public:
  explicit HeartbeatContext(TestDatabase &db, const char *db_type = "mysql");
  ~HeartbeatContext();
  HeartbeatContext(const HeartbeatContext &) = delete;
  HeartbeatContext &operator=(const HeartbeatContext &) = delete;

  // Parses `xml` into ctx.doc; fails the test on a parse error.
  void load(const std::string &xml);
  hb_context *get() { return &ctx_; }
  apr_pool_t *pool() { return pool_; }

 private:
  hb_config config_{};
  hb_context ctx_{};
  apr_pool_t *pool_ = nullptr;
};

struct HeartbeatResult {
  apr_status_t status = 0;
  bool reply_set = false;
  std::string reply;
  std::vector<LogLine> log;
};

// Parses `xml` and runs process_heartbeat on a fresh context over `db`.
HeartbeatResult run_heartbeat(TestDatabase &db, const std::string &xml,
                              const char *db_type = "mysql");

// As run_heartbeat, but through process_heartbeat_in_transaction, the unit
// the collector and the submitter use. `committed` and `outcome` tell what
// became of it.
HeartbeatResult run_heartbeat_in_transaction(TestDatabase &db, const std::string &xml,
                                             bool *committed = nullptr,
                                             hb_outcome *outcome = nullptr);

// The same on the connection of `hc`, whose session counters
// (session_status) then tell what the heartbeat sent.
HeartbeatResult run_heartbeat_in_transaction(HeartbeatContext &hc, const std::string &xml,
                                             bool *committed = nullptr,
                                             hb_outcome *outcome = nullptr);

// A status counter of the session of `ctx`'s connection ("Questions",
// "Com_savepoint", ...), or -1 when it cannot be read.
long session_status(hb_context *ctx, const char *name);

// Runs `xml` the way of either mode a section has: statement by statement
// (as the submitter replays at last) or, with `in_transaction`, inside one
// transaction (as the collector runs every heartbeat), which must commit
// (a test failure otherwise).
HeartbeatResult run_heartbeat_in_mode(TestDatabase &db, const std::string &xml,
                                      bool in_transaction);

// Test-name suffix of that mode for a suite parameterised on it:
// "InTransaction" or "StatementByStatement".
std::string heartbeat_mode_name(bool in_transaction);

}  // namespace zelk_test
