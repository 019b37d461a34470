// Statement runners and XML lookups of the heartbeat library.
#include <gtest/gtest.h>

#include <apr_strings.h>
#include <apr_thread_proc.h>

#include <thread>

#include "db.h"
#include "heartbeat_run.h"
#include "xml.h"

using namespace zelk_test;

namespace {

// Scripted statement runner: fails with the listed statuses, then succeeds.
struct Script {
  Script() = default;
  explicit Script(std::vector<int> r) : results(std::move(r)) {}
  std::vector<int> results;
  int runs = 0;
  std::vector<apr_interval_time_t> pauses;
};
Script *g_script = nullptr;

int scripted(hb_context *, int *, const char *) {
  int i = g_script->runs++;
  return i < static_cast<int>(g_script->results.size()) ? g_script->results[i] : 0;
}
int scripted_select(hb_context *c, apr_dbd_results_t **, const char *s) {
  return scripted(c, nullptr, s);
}
void record_pause(apr_interval_time_t usec) { g_script->pauses.push_back(usec); }

class ScriptedStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = &script;
    static const zelk_testing::statement_hooks hooks{scripted_select, scripted, record_pause};
    zelk_testing::set_statement_hooks(&hooks);
    clear_log();
  }
  void TearDown() override { zelk_testing::set_statement_hooks(nullptr); }
  Script script;
  TestDatabase db;
};

struct RetryCase {
  const char *db_type;
  std::vector<int> results;
  int expect_status;
  int expect_runs;
  bool expect_logged;
};

const RetryCase kRetryCases[] = {
    {"mysql", {1213, 1213}, 0, 3, false},          // two deadlocks, then success
    {"mysql", std::vector<int>(20, 1213), 1213, 11, true},  // gives up after 10 retries
    {"MySQL", {1213}, 0, 2, false},                // driver name matched without case
    {"pgsql", {1213}, 1213, 1, true},              // other drivers are not retried
    {"mysql", {1146}, 1146, 1, true},              // other errors are not retried
};

TEST_F(ScriptedStatements, DeadlockRetryCountsAndPauses) {
  for (const auto &c : kRetryCases) {
    for (int select = 0; select < 2; ++select) {
      SCOPED_TRACE(std::string(c.db_type) + " runs " + std::to_string(c.expect_runs) +
                   (select ? " select" : " query"));
      script = Script{c.results};
      clear_log();
      HeartbeatContext hc(db, c.db_type);
      apr_status_t rv;
      if (select) {
        apr_dbd_results_t *res = nullptr;
        rv = db_select(hc.get(), &res, "SELECT 1");
      } else {
        int n = 0;
        rv = db_query(hc.get(), &n, "UPDATE x SET y=1");
      }
      EXPECT_EQ(rv, c.expect_status);
      EXPECT_EQ(script.runs, c.expect_runs);
      EXPECT_EQ(script.pauses.size(), static_cast<size_t>(c.expect_runs - 1));
      for (auto p : script.pauses) {
        EXPECT_GE(p, 1000);
        EXPECT_LE(p, 1500000);
      }
      // A failure logs the statement (level 7) and then the error (level 3), once.
      if (c.expect_logged) {
        ASSERT_EQ(logged().size(), 2u) << log_dump();
        EXPECT_EQ(logged()[0].level, 7);
        EXPECT_EQ(logged()[0].text, select ? "SQL: SELECT 1" : "SQL: UPDATE x SET y=1");
        EXPECT_EQ(logged()[1].level, 3);
        EXPECT_EQ(hc.get()->statement_failed, c.expect_status);
      } else {
        EXPECT_TRUE(logged().empty()) << log_dump();
        EXPECT_EQ(hc.get()->statement_failed, 0);
      }
    }
  }
}

TEST_F(ScriptedStatements, NoRetryInsideTransaction) {
  script = Script{{1213, 1213}};
  HeartbeatContext hc(db);
  hc.get()->in_transaction = 1;
  int n = 0;
  EXPECT_EQ(db_query(hc.get(), &n, "UPDATE x SET y=1"), 1213);
  EXPECT_EQ(script.runs, 1);
  EXPECT_TRUE(script.pauses.empty());
}

TEST_F(ScriptedStatements, AfterAFailureThatEndsTheTransactionNothingMoreRuns) {
  // A deadlock ends the transaction on the server; a data error does not.
  struct Case {
    int first;
    int expect_second;
    int expect_runs;
  } const kCases[] = {{1213, 1213, 1}, {2013, 2013, 1}, {1406, 0, 2}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.first);
    script = Script{{c.first}};
    HeartbeatContext hc(db);
    hc.get()->in_transaction = 1;
    int n = 0;
    EXPECT_EQ(db_query(hc.get(), &n, "UPDATE x SET y=1"), c.first);
    EXPECT_EQ(db_query(hc.get(), &n, "UPDATE x SET y=2"), c.expect_second);
    EXPECT_EQ(script.runs, c.expect_runs);
  }
}

class Statements : public ::testing::Test {
 protected:
  TestDatabase db;
};

// An error that arrives while the rows are read (here a scalar subquery that
// returns two rows for the second row only) is not the end of the rows.
TEST_F(Statements, RowReaderTellsAFetchErrorFromTheEndOfRows) {
  db.exec("CREATE TABLE two (k INT)");
  db.exec("INSERT INTO two VALUES (1), (2)");
  db.exec("CREATE TABLE t (id INT)");
  db.exec("INSERT INTO t VALUES (1), (2), (3)");
  const char *sql = "SELECT id, IF(id = 2, (SELECT k FROM two), 0) FROM t ORDER BY id";
  HeartbeatContext hc(db);
  hb_context *ctx = hc.get();
  clear_log();
  apr_dbd_results_t *res = nullptr;
  ASSERT_EQ(db_select(ctx, &res, sql), 0) << log_dump();
  apr_dbd_row_t *row = nullptr;
  ASSERT_EQ(db_next_row(ctx, res, &row, sql), 0);
  EXPECT_STREQ(apr_dbd_get_entry(ctx->driver, row, 0), "1");
  EXPECT_EQ(db_next_row(ctx, res, &row, sql), 1242);  // subquery returns more than 1 row
  EXPECT_EQ(ctx->statement_failed, 1242);
  EXPECT_TRUE(was_logged(7, std::string("SQL: ") + sql)) << log_dump();
  ASSERT_FALSE(logged().empty());
  EXPECT_EQ(logged().back().text.rfind("Can't fetch query results.", 0), 0u) << log_dump();

  // The same reader at a true end of rows, and the drain.
  ctx->statement_failed = 0;
  ASSERT_EQ(db_select(ctx, &res, "SELECT id FROM t WHERE id < 3"), 0);
  ASSERT_EQ(db_next_row(ctx, res, &row), 0);
  EXPECT_EQ(db_drain(ctx, res), 0);
  EXPECT_EQ(ctx->statement_failed, 0);
  ASSERT_EQ(db_select(ctx, &res, sql), 0);
  EXPECT_EQ(db_drain(ctx, res), 1242);
}

// All rows of a read, "id:s" joined by " ", or "error N".
std::string read_all(hb_context *ctx, apr_dbd_results_t *res, apr_status_t rv) {
  if (rv != 0) return "error " + std::to_string(rv);
  std::string out;
  apr_dbd_row_t *row = nullptr;
  while (db_next_row(ctx, res, &row) == 0) {
    const char *s = apr_dbd_get_entry(ctx->driver, row, 1);
    out += std::string(out.empty() ? "" : " ") + apr_dbd_get_entry(ctx->driver, row, 0) + ":" +
           (s ? s : "NULL");
  }
  return out;
}

// A read kept prepared gives the rows and the errors of its plain text, on a
// session that prepared it and on one that did not; a parameter's "?" and
// the text's own quotes are text, not places.
TEST_F(Statements, PreparedReadGivesThePlainTextsRowsAndErrors) {
  db.exec("CREATE TABLE t (id INT, s VARCHAR(20))");
  db.exec("INSERT INTO t VALUES (1, 'a?b'), (2, 'it''s'), (3, 'x'), (4, NULL)");
  static const db_named_statement kRead = {
      "zelk_test_read", "SELECT id, s FROM t WHERE s = ? OR id = ? OR s = 'x' ORDER BY id"};
  struct Case {
    const char *text;
    const char *id;
    const char *rows;
  } cases[] = {{"a?b", "'4'", "1:a?b 3:x 4:NULL"}, {"it's", "2", "2:it's 3:x"},
               {"none", "'none'", "3:x"}};
  for (bool prepared : {true, false}) {
    HeartbeatContext hc(db);
    hb_context *ctx = hc.get();
    if (prepared) {
      ASSERT_EQ(db_prepare_statement(ctx->driver, ctx->pool, ctx->handle, kRead), 0);
    }
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.text) + (prepared ? " prepared" : " not prepared"));
      const char *params[] = {db_text_literal(ctx, c.text), c.id};
      apr_dbd_results_t *res = nullptr;
      std::string plain = read_all(ctx, res, db_select(ctx, &res, db_bind(ctx, kRead.text, 2, params)));
      long sent = session_status(ctx, "Questions");
      std::string got = read_all(ctx, res, db_select_prepared(ctx, &res, kRead, 2, params));
      EXPECT_EQ(got, c.rows);
      EXPECT_EQ(got, plain);
      // EXECUTE alone, or its refusal and the plain text (and the SHOW).
      EXPECT_EQ(session_status(ctx, "Questions") - sent, prepared ? 2 : 3);
      EXPECT_EQ(ctx->statement_failed, 0) << log_dump();
    }
    // The table gone: the plain text's error, logged with the plain text.
    db.exec("RENAME TABLE t TO t_away");
    const char *params[] = {"'x'", "1"};
    clear_log();
    apr_dbd_results_t *res = nullptr;
    EXPECT_EQ(db_select_prepared(ctx, &res, kRead, 2, params), 1146);
    EXPECT_TRUE(was_logged(7, std::string("SQL: ") + db_bind(ctx, kRead.text, 2, params)))
        << log_dump();
    db.exec("RENAME TABLE t_away TO t");
  }
  // Parameters and places must agree.
  HeartbeatContext hc(db);
  const char *one[] = {"1"};
  EXPECT_EQ(db_bind(hc.get(), kRead.text, 1, one), nullptr);
}

TEST_F(Statements, QueryListJoinsWithCommaAndSkipsEmptyList) {
  db.exec("CREATE TABLE t (a INT, b VARCHAR(10))");
  HeartbeatContext hc(db);
  apr_array_header_t *list = db_new_list(hc.get());
  clear_log();
  // An empty list runs nothing, even with a format that would fail.
  EXPECT_EQ(db_query_list(hc.get(), list, "INSERT INTO nosuchtable VALUES %s"), 0);
  EXPECT_TRUE(logged().empty());
  for (const char *row : {"(1,'x')", "(2,'y')", "(3,'z')"})
    *static_cast<const char **>(apr_array_push(list)) = row;
  EXPECT_EQ(db_query_list(hc.get(), list, "INSERT INTO t (a,b) VALUES %s"), 0);
  EXPECT_EQ(db.scalar("SELECT GROUP_CONCAT(a, b ORDER BY a SEPARATOR ' ') FROM t"),
            "1x 2y 3z");
  // A failing statement returns the server's error number.
  EXPECT_EQ(db_query_list(hc.get(), list, "INSERT INTO nosuchtable VALUES %s"), 1146);
}

// Two connections that lock two rows in opposite order: the server ends one
// with a deadlock (1213). When the runner's statement is the victim it must
// recognise the error and run the statement again, which then succeeds.
std::vector<int> *g_real_statuses = nullptr;
int real_query(hb_context *c, int *n, const char *sql) {
  int rv = apr_dbd_query(c->driver, c->handle, n, sql);
  g_real_statuses->push_back(rv);
  return rv;
}

TEST_F(Statements, RealDeadlockIsRecognisedAndRetried) {
  db.exec("CREATE TABLE d (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
  db.exec("INSERT INTO d VALUES (1,0),(2,0)");
  HeartbeatContext a(db), b(db);
  auto q = [](HeartbeatContext &c, const char *sql) {
    int n = 0;
    return apr_dbd_query(c.get()->driver, c.get()->handle, &n, sql);
  };
  ASSERT_EQ(q(b, "SET SESSION innodb_lock_wait_timeout=20"), 0);
  ASSERT_EQ(q(a, "BEGIN"), 0);
  ASSERT_EQ(q(b, "BEGIN"), 0);
  // b has done more work, so a is not preferred as the victim for being heavier.
  ASSERT_EQ(q(a, "UPDATE d SET v=1 WHERE id=1"), 0);
  ASSERT_EQ(q(b, "UPDATE d SET v=2 WHERE id=2"), 0);
  int a_rv = -1;
  std::thread t([&] {
    a_rv = q(a, "UPDATE d SET v=1 WHERE id=2");
    q(a, a_rv == 0 ? "COMMIT" : "ROLLBACK");
  });
  apr_sleep(300000);  // a now waits for b's row
  std::vector<int> statuses;
  g_real_statuses = &statuses;
  static const zelk_testing::statement_hooks hooks{nullptr, real_query, nullptr};
  zelk_testing::set_statement_hooks(&hooks);
  int n = 0;
  int b_rv = db_query(b.get(), &n, "UPDATE d SET v=2 WHERE id=1");
  zelk_testing::set_statement_hooks(nullptr);
  t.join();
  q(b, "COMMIT");
  EXPECT_EQ(b_rv, 0);
  if (a_rv == 1213) {
    EXPECT_EQ(statuses, std::vector<int>({0}));
  } else {
    EXPECT_EQ(statuses, std::vector<int>({1213, 0}));
    EXPECT_EQ(db.scalar("SELECT v FROM d WHERE id=1"), "2");
  }
}

const char *kDoc =
    "<root><a x=\"1\" y=\"\"><b><c/></b></a><b z=\"2\">t</b><b z=\"3\"/></root>";

TEST(XmlLookups, FindChildAttrAndCopy) {
  apr_pool_t *p = nullptr;
  apr_pool_create(&p, nullptr);
  apr_xml_doc *doc = parse_xml(p, kDoc);
  ASSERT_NE(doc, nullptr);
  const apr_xml_elem *first = doc->root->first_child;
  EXPECT_EQ(xml_find_child(nullptr, "a"), nullptr);
  EXPECT_EQ(xml_find_child(first, "a"), first);
  const apr_xml_elem *b = xml_find_child(first, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(xml_attr(b, "z"), "2");  // first of the two siblings
  EXPECT_EQ(xml_find_child(first, "c"), nullptr);  // never descends
  EXPECT_EQ(xml_find_child(first, "B"), nullptr);  // case-sensitive
  EXPECT_EQ(xml_attr(nullptr, "x"), nullptr);
  EXPECT_STREQ(xml_attr(first, "y"), "");
  EXPECT_EQ(xml_attr(first, "X"), nullptr);

  char buf[4] = "old";
  xml_attr_copy(buf, sizeof buf, first, "missing");
  EXPECT_STREQ(buf, "");
  xml_attr_copy(buf, sizeof buf, first, "x");
  EXPECT_STREQ(buf, "1");

  // A value longer than the buffer is cut and terminated, never overrun.
  apr_xml_doc *big = parse_xml(p, "<r v=\"abcdefgh\"/>");
  char small[5];
  memset(small, 'Z', sizeof small);
  xml_attr_copy(small, 4, big->root, "v");
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(small[4], 'Z');
  EXPECT_FALSE(xml_attr_copy_whole(small, 4, big->root, "v"));
  EXPECT_STREQ(small, "");
  apr_pool_destroy(p);
}

TEST(XmlLookups, TextJoinsChunks) {
  apr_pool_t *p = nullptr;
  apr_pool_create(&p, nullptr);
  apr_xml_doc *doc = parse_xml(p, "<r><a>x&amp;y&lt;z</a><b/><c>one</c></r>");
  ASSERT_NE(doc, nullptr);
  const apr_xml_elem *a = doc->root->first_child;
  EXPECT_STREQ(xml_text(p, a), "x&y<z");
  EXPECT_EQ(xml_text(p, a->next), nullptr);
  EXPECT_STREQ(xml_text(p, a->next->next), "one");
  apr_pool_destroy(p);
}

}  // namespace
