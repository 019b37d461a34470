// Statistics samples through process_heartbeat on the real database: lookup
// by id and by object identifier, discarded samples, times and values.
#include <gtest/gtest.h>

#include <string>

#include "heartbeat.h"
#include "heartbeat_run.h"
#include "stats.h"

using namespace zelk_test;

namespace {

// The body is put directly under the root and is not escaped, so callers must pass well-formed
// XML.
std::string hb(const std::string &body) {
  return "<heartbeat version=\"2\"><mac-address>aa</mac-address>" + body + "</heartbeat>";
}

// Host 5 answers to the address that hb() sends. Definition 14 has a single quote in its object
// identifier, for the tests that look up ids needing SQL escaping. Most tests build a body, run
// one heartbeat and read the Stats table back; those that count statements use a HeartbeatContext,
// since they need the connection's counters before and after.
class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO Hosts (id, mac) VALUES (5, 'aa')");
    db.exec("INSERT INTO StatsDef (id, oid, name) VALUES (12, '1.3.6.1.2.1.1.3.0', 'uptime'), "
            "(13, '1.3.6.1.2.1.2.2.1.10', 'in octets'), (14, '1.3''6', 'quoted oid')");
  }

  // Runs a heartbeat on a context of its own and returns how many INSERT
  // statements the connection ran for it.
  long inserts_for(const std::string &xml) {
    HeartbeatContext hc(db);
    hc.load(xml);
    // Com_insert is read as a session counter on the connection that runs the heartbeat, so
    // inserts made over other connections are not counted. Only the difference between the two
    // readings has a meaning.
    long before = session_status(hc.get(), "Com_insert");
    clear_log();
    const char *reply = nullptr;
    EXPECT_EQ(process_heartbeat(hc.get(), &reply), 0) << log_dump();
    return session_status(hc.get(), "Com_insert") - before;
  }

  TestDatabase db;
};

TEST_F(Stats, SamplesByIdAndByObjectIdentifier) {
  // Of the samples inside a statistics element, four resolve: 12, the object identifier of 13, 13
  // itself, and 012, which the server matches to 12 as a number. Id 99, the missing id and 1.9.9
  // are unknown, and the element named other is not a sample at all.
  auto r = run_heartbeat(
      db, hb("<statistics><stat id=\"12\">100</stat><stat id=\"1.3.6.1.2.1.2.2.1.10\">2.5</stat>"
             "<stat id=\"99\">7</stat><stat>8</stat><other id=\"12\">9</other>"
             "<stat id=\"1.9.9\">10</stat></statistics>"
             "<stat id=\"12\">11</stat>"  // directly under the root: ignored
             "<statistics><stat id=\"13\">-3</stat><stat id=\"012\">4e2</stat></statistics>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  // The row ids follow the order of the samples, across both statistics elements. The text 4e2
  // reads back as 400 because the column is numeric. Without a req-time the rows carry the current
  // time, with a minute of tolerance.
  EXPECT_EQ(db.query("SELECT hostid, statsid, value, ABS(TIMESTAMPDIFF(SECOND, time, NOW())) < 60 "
                     "FROM Stats ORDER BY id"),
            std::vector<Row>({{"5", "12", "100", "1"},
                              {"5", "13", "2.5", "1"},
                              {"5", "13", "-3", "1"},
                              {"5", "12", "400", "1"}}));
  // A sample without an id is reported like an unknown one, with (null) in place of the id.
  for (const char *id : {"99", "(null)", "1.9.9"})
    EXPECT_TRUE(was_logged(7, std::string("Discarded stats data with unknown ID ") + id))
        << id << "\n" << log_dump();
}

TEST_F(Stats, RequestTimeStampsTheRows) {
  auto r = run_heartbeat(db, hb("<req-time>1700000000</req-time>"
                                "<statistics><stat id=\"12\">1</stat></statistics>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  // Converting back to seconds avoids comparing a local date, whose text would depend on the time
  // zone.
  EXPECT_EQ(db.scalar("SELECT UNIX_TIMESTAMP(time) FROM Stats"), "1700000000");
}

TEST_F(Stats, NoInsertWithoutKnownSamples) {
  // An INSERT needs at least one row, so with no sample left after the lookup the statement must
  // not be sent. That holds without a statistics element, with an empty one, and with unknown
  // samples only.
  EXPECT_EQ(inserts_for(hb("")), 0);
  EXPECT_EQ(inserts_for(hb("<statistics/>")), 0);
  EXPECT_EQ(inserts_for(hb("<statistics><stat id=\"99\">1</stat><stat>2</stat></statistics>")),
            0);
  // All samples of a heartbeat go into one statement.
  EXPECT_EQ(inserts_for(hb("<statistics><stat id=\"12\">1</stat><stat id=\"13\">2</stat>"
                           "</statistics><statistics><stat id=\"12\">3</stat></statistics>")),
            1);
  // The three samples of the last heartbeat are the only rows, which confirms that the earlier
  // ones stored nothing.
  EXPECT_EQ(db.count("Stats"), 3);
}

TEST_F(Stats, MessagesTellWhatBecameOfEachSample) {
  // Each sample is dropped (7: unknown), or stored, with a warning (4) when
  // its value is stored as NULL; an unknown sample's value is never judged.
  struct Sample {
    const char *id, *value;
    int level;  // 0: stored without a message
  };
  struct Case {
    const char *what;
    std::vector<Sample> samples;
  } const kCases[] = {
      {"all known", {{"12", "1", 0}, {"13", "n/a", 4}, {"1.3.6.1.2.1.1.3.0", "x", 4}}},
      {"none known", {{"99", "n/a", 7}, {"1.9", "2", 7}}},
      {"known and unknown",
       {{"99", "n/a", 7}, {"12", "bad", 4}, {"1.9", "1", 7}, {"13", "2", 0}, {"15", "", 7}}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    db.exec("DELETE FROM Stats");
    std::string body = "<statistics>";
    for (const auto &s : c.samples)
      body += std::string("<stat id=\"") + s.id + "\">" + s.value + "</stat>";
    auto r = run_heartbeat(db, hb(body + "</statistics>"));
    ASSERT_EQ(r.status, 0) << log_dump();
    // The expected lines are built in sample order and compared as a list, so the order of the
    // messages counts too. The mixed case gives a 7 for 99, a 4 for 12, a 7 for 1.9 and a 7 for
    // 15, nothing for 13, and two stored rows.
    std::vector<std::string> expected, got;
    int stored = 0;
    for (const auto &s : c.samples) {
      if (s.level == 7)
        expected.push_back(std::string("7 Discarded stats data with unknown ID ") + s.id);
      else
        ++stored;
      if (s.level == 4)
        expected.push_back(std::string("4 Stats value '") + s.value + "' for ID " + s.id +
                           " is not a number: stored as NULL");
    }
    // Other parts of the heartbeat log as well, so only the two kinds of message about samples are
    // picked out.
    for (const auto &l : r.log)
      if (l.text.find("stats data") != std::string::npos ||
          l.text.find("Stats value") != std::string::npos)
        got.push_back(std::to_string(l.level) + " " + l.text);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(db.count("Stats"), stored);
  }
}

TEST_F(Stats, IdsAreEscapedInTheLookup) {
  // The first id has to reach the server with its quote intact to find definition 14. Pasted in
  // unescaped, the other two would turn the condition into one that matches every definition.
  auto r = run_heartbeat(db, hb("<statistics><stat id=\"1.3'6\">5</stat>"
                                "<stat id=\"x' OR '1'='1\">6</stat>"
                                "<stat id=\"x' OR oid LIKE '%\">7</stat></statistics>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(db.query("SELECT statsid, value FROM Stats"), std::vector<Row>({{"14", "5"}}));
  // A failing lookup drops its sample just as an unknown id does, so the rows alone could not tell
  // the two apart. No message of level 3 or below may appear either.
  for (const auto &l : r.log) EXPECT_GT(l.level, 3) << l.text;
}

TEST_F(Stats, ValuesTheColumnRefusesAreStoredAsNull) {
  // All four samples have a known id, so four rows are expected even though three values are not
  // numbers. The value with the quote also shows that values are escaped, and .5 is accepted as a
  // number.
  auto r = run_heartbeat(db, hb("<statistics><stat id=\"12\"/><stat id=\"12\">n/a</stat>"
                                "<stat id=\"12\">1'2</stat><stat id=\"12\">.5</stat>"
                                "</statistics>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(db.query("SELECT value FROM Stats ORDER BY id"),
            std::vector<Row>({{std::nullopt}, {std::nullopt}, {std::nullopt}, {"0.5"}}));
  EXPECT_TRUE(was_logged(4, "Stats value 'n/a' for ID 12 is not a number: stored as NULL"))
      << log_dump();
}

TEST_F(Stats, LookupStatsId) {
  HeartbeatContext hc(db);
  struct Case {
    const char *id;
    const char *found;  // null: not defined
  } const kCases[] = {
      {"12", "12"}, {"1.3.6.1.2.1.1.3.0", "12"}, {"1.3'6", "14"},
      {"99", nullptr}, {"1.3.6", nullptr}, {"", nullptr}, {nullptr, nullptr},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.id ? c.id : "(null)");
    const char *got = lookup_stats_id(hc.get(), c.id);
    if (c.found) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.found);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    // The heartbeat's pool is back in place after every lookup.
    EXPECT_EQ(hc.get()->pool, hc.pool());
  }
}

TEST_F(Stats, HeartbeatResolvesSamplesAsSingleLookupsDo) {
  // Ids whose matching is left to the server: numeric conversion of the id
  // text, case-insensitive object identifiers, trailing blanks, an object
  // identifier defined twice (the first row wins).
  db.exec("INSERT INTO StatsDef (id, oid, name) VALUES (30, '1.4.Ab', 'x'), (31, '1.5', 'y'), "
          "(32, '1.5', 'z')");
  // The heartbeat looks up many ids in one statement, and its matching must agree with the lookup
  // of a single id. The text 12abc, for example, counts as 12 when the server compares it with a
  // number, while 1e1 is 10, which no definition has.
  const char *const kIds[] = {"12",     "012",    "12abc", " 13",   "13.0",  "1.4.ab",
                              "1.4.AB ", "1.5",   "0",     "",      "-12",   "1.3'6",
                              "1e1",    "31",     "99",    "1.3.6.1.2.1.1.3.0"};
  std::string body = "<statistics>";
  for (const char *id : kIds) body += std::string("<stat id=\"") + id + "\">1</stat>";
  body += "</statistics>";
  ASSERT_EQ(run_heartbeat(db, hb(body)).status, 0) << log_dump();

  // The expected ids come from the single lookup and not from a fixed list, so the test compares
  // the two ways with each other whatever the server's conversion rules give.
  std::vector<Row> expected;
  HeartbeatContext hc(db);
  for (const char *id : kIds)
    if (const char *found = lookup_stats_id(hc.get(), id)) expected.push_back({found});
  EXPECT_EQ(db.query("SELECT statsid FROM Stats ORDER BY id"), expected);
  // Without a minimum the comparison would also pass if both ways found nothing.
  EXPECT_GE(expected.size(), 8u);
}

TEST_F(Stats, OneLookupStatementPerFiveHundredSamples) {
  // The counts are a single sample, one exactly full batch, and one sample more than two full
  // batches. Rounding up gives 1, 1 and 3 lookups, so 3, 3 and 5 SELECT statements in all.
  for (int count : {1, 500, 1201}) {
    SCOPED_TRACE(count);
    db.exec("DELETE FROM Stats");
    std::string body = "<statistics>";
    // Every third sample uses an object identifier and the others an id. Only two different ids
    // occur, so the expected 3 lookups for 1201 samples also show that batches are counted in
    // samples and not in distinct ids.
    for (int i = 0; i < count; ++i)
      body += std::string("<stat id=\"") + (i % 3 ? "12" : "1.3.6.1.2.1.2.2.1.10") + "\">" +
              std::to_string(i) + "</stat>";
    body += "</statistics>";
    HeartbeatContext hc(db);
    hc.load(hb(body));
    long before = session_status(hc.get(), "Com_select");
    const char *reply = nullptr;
    ASSERT_EQ(process_heartbeat(hc.get(), &reply), 0) << log_dump();
    long selects = session_status(hc.get(), "Com_select") - before;
    // Host lookup, the reply's read of its blocks (statistics, alarms and
    // tasks in one), one per 500 samples.
    EXPECT_EQ(selects, 2 + (count + 499) / 500);
    EXPECT_EQ(db.count("Stats"), count);
    // The values are 0 to count - 1, so for 1201 samples the sum is 720600. A sample lost and
    // another stored twice would pass the row count but normally not the sum.
    EXPECT_EQ(db.scalar("SELECT SUM(value) FROM Stats"), std::to_string(count * (count - 1) / 2));
  }
}

TEST_F(Stats, FailingLookupDiscardsTheSample) {
  db.exec("DROP TABLE StatsDef");
  auto r = run_heartbeat(db, hb("<statistics><stat id=\"12\">1</stat></statistics>"));
  // The sample is dropped and the heartbeat goes on; the requested statistics
  // of the reply need the table too and fail it later.
  EXPECT_EQ(r.status, 1146);
  EXPECT_TRUE(was_logged(3, "Host 'aa' stats failure")) << log_dump();
  // The two messages are easily confused: the first is about reading the requested statistics for
  // the reply, this one about storing the received samples.
  EXPECT_FALSE(was_logged(3, "Host 'aa' stats processing failed")) << log_dump();
  bool statement_logged = false;
  // The start of the statement and its condition are matched separately, so the selected columns
  // may change without touching this test.
  for (const auto &l : r.log)
    statement_logged |= l.level == 7 && l.text.rfind("SQL: SELECT ", 0) == 0 &&
                        l.text.find("FROM StatsDef WHERE id='12'") != std::string::npos;
  EXPECT_TRUE(statement_logged) << log_dump();
  EXPECT_TRUE(was_logged(7, "Discarded stats data with unknown ID 12")) << log_dump();
  EXPECT_EQ(db.count("Stats"), 0);
}

TEST_F(Stats, InsertFailureFailsTheHeartbeat) {
  // Three digits hold at most 999, so 12345 is a proper number that the column still cannot take.
  // It therefore is not replaced by NULL, and the insert itself fails.
  db.exec("ALTER TABLE Stats MODIFY value DECIMAL(3,0) NULL");
  const std::string xml =
      hb("<statistics><stat id=\"13\">1</stat><stat id=\"12\">12345</stat></statistics>");
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(heartbeat_mode_name(in_transaction));
    // It starts as true so that the check below fails if the call never sets it.
    bool committed = true;
    auto r = in_transaction ? run_heartbeat_in_transaction(db, xml, &committed)
                            : run_heartbeat(db, xml);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(was_logged(3, "Host 'aa' stats processing failed")) << log_dump();
    EXPECT_FALSE(r.reply_set);
    if (in_transaction) {
      EXPECT_FALSE(committed);
    }
    // The failing statement is named.
    EXPECT_TRUE(was_logged(7, "SQL: INSERT INTO Stats (hostid,statsid,time,value) VALUES "
                              "(5, 13, NOW(), '1'),(5, 12, NOW(), '12345')"))
        << log_dump();
    // The value for 13 would fit, but both samples are in one statement, so neither is stored,
    // even without a transaction to roll back.
    EXPECT_EQ(db.count("Stats"), 0);
  }
}

}  // namespace
