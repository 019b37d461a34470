// The requested statistics, alarms and tasks of the reply, through
// process_heartbeat on the real database, compared byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "heartbeat.h"
#include "heartbeat_run.h"
#include "sections.h"

using namespace zelk_test;

namespace {

// This request carries neither statistics nor task results, so the reply depends on the database
// rows alone. The host is the one whose mac is 'aa', and a test can change who answers by changing
// that column.
const char kHeartbeat[] = "<heartbeat version=\"2\"><mac-address>aa</mac-address></heartbeat>";
// The interval is the hbinterval that SetUp gives both hosts. A test that stores another one has
// to replace the number here before comparing.
const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<heartbeat-reply version=\"2\">\n"
    "\t<heartbeat-interval>300</heartbeat-interval>\n";
// A host with nothing assigned still gets both blocks, opened and closed. Tasks have no enclosing
// block, so without tasks kTail follows the alarms directly.
const char kNoStats[] = "\t<requested-statistics>\n\t</requested-statistics>\n";
const char kNoAlarms[] = "\t<requested-alarms>\n\t</requested-alarms>\n";
const char kTail[] = "</heartbeat-reply>\n";

// Host 5 is the one that kHeartbeat finds. Host 6 exists to own assignments that must stay out of
// the reply. The tests fill the definition and assignment tables, call reply() and compare the
// text. Googletest builds a new fixture object, and with it a new db, for every test, so the fixed
// ids can be used again.
class ReplyRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO Hosts (id, mac, hbinterval) VALUES (5, 'aa', 300), (6, 'bb', 300)");
  }
  // The status is checked with EXPECT because the ASSERT macros return without a value and do not
  // compile in a function that returns a string. After a failed heartbeat the caller's comparison
  // therefore still runs.
  std::string reply() {
    auto r = run_heartbeat(db, kHeartbeat);
    EXPECT_EQ(r.status, 0) << log_dump();
    return r.reply;
  }
  TestDatabase db;
};

TEST_F(ReplyRequests, EmptyBlocks) {
  EXPECT_EQ(reply(), std::string(kHead) + kNoStats + kNoAlarms + kTail);
}

TEST_F(ReplyRequests, RequestedStatistics) {
  // Two layers of quoting apply: four backslashes in the C++ literal are two in the SQL text and
  // one in the stored name, and the doubled single quote is stored as one. Definition 13 has a
  // NULL name, which must come out as an empty desc.
  db.exec("INSERT INTO StatsDef (id, oid, name) VALUES (12, '1.3.6.1.2.1.1.3.0', 'uptime'), "
          "(13, '1.3.6.1.2.1.2.2.1.10', NULL), (14, '1.2', 'a''b \\\\ \"c\" <\xc3\xa9>'), "
          "(15, '1.5', 'not assigned')");
  // Definition 15 is given to host 6 only. If the read did not filter by host, its entry would
  // make the block longer than the expected total.
  db.exec("INSERT INTO Host2Stats (hostid, statsid) VALUES (5, 12), (5, 13), (5, 14), (6, 15)");
  std::string got = reply();
  // One entry per assignment; the row order is the server's, so compare the block as a set
  // of lines after checking its frame.
  const std::string expected_entries[] = {
      "\t\t<stat id=\"1.3.6.1.2.1.1.3.0\" oid=\"1.3.6.1.2.1.1.3.0\" desc=\"uptime\" />\n",
      "\t\t<stat id=\"1.3.6.1.2.1.2.2.1.10\" oid=\"1.3.6.1.2.1.2.2.1.10\" desc=\"\" />\n",
      // Quoted for the reply: the stored text reads back from the document.
      "\t\t<stat id=\"1.2\" oid=\"1.2\" desc=\"a'b \\ &quot;c&quot; &lt;\xc3\xa9&gt;\" />\n",
  };
  {
    // Parsing the reply undoes its entities, so this part checks that the name survives a round
    // trip, whichever way the quoting was written. The exact bytes are checked separately below.
    apr_pool_t *p = nullptr;
    apr_pool_create(&p, nullptr);
    std::string err;
    apr_xml_doc *doc = parse_xml(p, got, &err);
    ASSERT_NE(doc, nullptr) << err << "\n" << got;
    bool found = false;
    // The loops go through the blocks under the root, the entries in each block and the attributes
    // of each entry. The value compared is the decoded one, with real quotes and angle brackets.
    for (auto *e = doc->root->first_child; e; e = e->next)
      for (auto *s = e->first_child; s; s = s->next)
        for (auto *a = s->attr; a; a = a->next)
          if (strcmp(a->name, "desc") == 0 && strcmp(a->value, "a'b \\ \"c\" <\xc3\xa9>") == 0)
            found = true;
    EXPECT_TRUE(found) << got;
    apr_pool_destroy(p);
  }
  // With a start position of 0, rfind can match only at the very beginning, so this is a test for
  // a prefix. It is an assertion because the offsets used to cut out the block count on that
  // prefix.
  ASSERT_EQ(got.rfind(std::string(kHead) + "\t<requested-statistics>\n", 0), 0u) << got;
  size_t block_end = got.find("\t</requested-statistics>\n");
  ASSERT_NE(block_end, std::string::npos);
  std::string block = got.substr(strlen(kHead) + strlen("\t<requested-statistics>\n"),
                                 block_end - strlen(kHead) - strlen("\t<requested-statistics>\n"));
  // Each entry has to be found, and the lengths together have to equal the length of the block. As
  // the entries differ from each other, this leaves no room for an extra, repeated or altered line
  // while accepting them in any order.
  size_t total = 0;
  for (const auto &e : expected_entries) {
    EXPECT_NE(block.find(e), std::string::npos) << e << "\nin\n" << block;
    total += e.size();
  }
  EXPECT_EQ(block.size(), total) << block;
  EXPECT_EQ(got.substr(block_end), std::string("\t</requested-statistics>\n") + kNoAlarms + kTail);
}

TEST_F(ReplyRequests, RequestedAlarms) {
  // The column name desc is a reserved word in MySQL and needs the backquotes. Alarm 8 has NULL in
  // three columns, and alarm 12 has characters that need escaping in SQL, in XML or in both.
  db.exec("INSERT INTO AlarmDefinition (id, oid, name, threshold, `desc`, op) VALUES "
          "(7, '', 'link', '5', 'Link lost', '>'), "
          "(8, '1.3.6.1.4', 'cpu', NULL, NULL, NULL), "
          "(9, '', 'future', '1', 'd', '<'), (10, '', 'never', '1', 'd', '<'), "
          "(11, '', 'other host', '1', 'd', '<'), "
          "(12, '', 'q''s \\\\ \xe2\x82\xac', '\"1\"', '<b>', '=')");
  // An alarm is requested once its ignoreEndTime has passed. Of host 5's rows, 7, 8 and 12
  // qualify, the last by a single second. Row 9 ends an hour from now, and row 10 has NULL, which
  // does not count as passed. Row 11 belongs to host 6.
  db.exec("INSERT INTO Host2Alarm (hostid, alarmid, ignoreEndTime) VALUES "
          "(5, 7, NOW() - INTERVAL 1 DAY), (5, 8, '2000-01-01'), "
          "(5, 9, NOW() + INTERVAL 1 HOUR), (5, 10, NULL), (6, 11, '2000-01-01'), "
          "(5, 12, NOW() - INTERVAL 1 SECOND)");
  std::string got = reply();
  const std::string entries[] = {
      "\t\t<alarm id=\"7\" oid=\"\" name=\"link\" desc=\"Link lost\" threshold=\"5\" op=\"&gt;\"/>\n",
      "\t\t<alarm id=\"8\" oid=\"1.3.6.1.4\" name=\"cpu\" desc=\"\" threshold=\"\" op=\"\"/>\n",
      "\t\t<alarm id=\"12\" oid=\"\" name=\"q's \\ \xe2\x82\xac\" desc=\"&lt;b&gt;\" "
      "threshold=\"&quot;1&quot;\" "
      "op=\"=\"/>\n",
  };
  std::string prefix = std::string(kHead) + kNoStats + "\t<requested-alarms>\n";
  ASSERT_EQ(got.rfind(prefix, 0), 0u) << got;
  std::string suffix = std::string("\t</requested-alarms>\n") + kTail;
  // The sizes are unsigned, so a reply shorter than its frame would make the subtraction below
  // wrap to a huge length. Stopping here prevents that.
  ASSERT_GE(got.size(), prefix.size() + suffix.size());
  EXPECT_EQ(got.substr(got.size() - suffix.size()), suffix) << got;
  std::string block = got.substr(prefix.size(), got.size() - prefix.size() - suffix.size());
  // This is the same order-free comparison as for the statistics: all entries present, and no byte
  // left over.
  size_t total = 0;
  for (const auto &e : entries) {
    EXPECT_NE(block.find(e), std::string::npos) << e << "\nin\n" << block;
    total += e.size();
  }
  EXPECT_EQ(block.size(), total) << block;
}

TEST_F(ReplyRequests, StatisticsAndAlarmsTogetherEachInTheirBlock) {
  // Both blocks come from one read: every row lands in its own block, with
  // its own columns, and a NULL reads as the empty text in either.
  db.exec("INSERT INTO StatsDef (id, oid, name) VALUES (12, '1.1', 'one'), (13, '1.2', NULL)");
  // The hosts get opposite mixtures: host 5 a named statistic and an alarm full of NULLs, host 6 a
  // nameless statistic and a complete alarm. A value read from the other kind of row would show up
  // in one of the two replies. With one row in each block, row order plays no part and the whole
  // text can be compared.
  db.exec("INSERT INTO Host2Stats (hostid, statsid) VALUES (5, 12), (6, 13)");
  db.exec("INSERT INTO AlarmDefinition (id, oid, name, threshold, `desc`, op) VALUES "
          "(7, '1.9', 'link', '5', 'Link lost', '>'), (8, '', 'cpu', NULL, NULL, NULL)");
  db.exec("INSERT INTO Host2Alarm (hostid, alarmid, ignoreEndTime) VALUES "
          "(5, 8, '2000-01-01'), (6, 7, '2000-01-01')");
  EXPECT_EQ(reply(), std::string(kHead) +
                         "\t<requested-statistics>\n"
                         "\t\t<stat id=\"1.1\" oid=\"1.1\" desc=\"one\" />\n"
                         "\t</requested-statistics>\n"
                         "\t<requested-alarms>\n"
                         "\t\t<alarm id=\"8\" oid=\"\" name=\"cpu\" desc=\"\" threshold=\"\" "
                         "op=\"\"/>\n"
                         "\t</requested-alarms>\n" +
                         kTail);
  // Host 5 gives up the address before host 6 takes it, so 'aa' never belongs to two hosts. The
  // same request then reads host 6's rows.
  db.exec("UPDATE Hosts SET mac = 'cc' WHERE id = 5");
  db.exec("UPDATE Hosts SET mac = 'aa' WHERE id = 6");
  EXPECT_EQ(reply(), std::string(kHead) +
                         "\t<requested-statistics>\n"
                         "\t\t<stat id=\"1.2\" oid=\"1.2\" desc=\"\" />\n"
                         "\t</requested-statistics>\n"
                         "\t<requested-alarms>\n"
                         "\t\t<alarm id=\"7\" oid=\"1.9\" name=\"link\" desc=\"Link lost\" "
                         "threshold=\"5\" op=\"&gt;\"/>\n"
                         "\t</requested-alarms>\n" +
                         kTail);
}

TEST_F(ReplyRequests, TaskTypesAndContent) {
  // Ids 1 to 4 cover the types that carry text. Types 5 to 7 must drop theirs: a reboot, a NULL
  // type, and a type that differs from a known one only in case.
  db.exec("INSERT INTO Task (id, type, text_data) VALUES "
          "(1, 'config-download', 'hostname=ap-7\\n'), (2, 'licence-download', ''), "
          "(3, 'firmware-download', 'http://fw/x.bin?a=1&b=\"2\"'), "
          "(4, 'firmware-upgrade', 'v2 \xc3\xa9'), (5, 'reboot', 'ignored'), "
          "(6, NULL, 'ignored'), (7, 'Config-Download', 'x'), "
          "(8, 'config-download', 'q''s \\\\ \xe2\x82\xac')");
  // Submission times give the order; none has an execution time.
  for (int task = 1; task <= 8; ++task)
    db.exec("INSERT INTO Host2Task (idhost, idtask, dateSubmitted) VALUES (5, " +
            std::to_string(task) + ", NOW() - INTERVAL " + std::to_string(100 - task) +
            " MINUTE)");
  // Task 1 was submitted 99 minutes ago and task 8 92 minutes ago, so they come in id order. Only
  // config-download is seen here in base64; the firmware texts are XML text, where the ampersand
  // is escaped and the double quote is not. An empty text keeps its opening and closing tags,
  // while types without content use the short form.
  EXPECT_EQ(reply(),
            std::string(kHead) + kNoStats + kNoAlarms +
                "\t<task id=\"1\" type=\"config-download\">aG9zdG5hbWU9YXAtNwo=</task>\n"
                "\t<task id=\"2\" type=\"licence-download\"></task>\n"
                "\t<task id=\"3\" type=\"firmware-download\">http://fw/x.bin?a=1&amp;b=\"2\"</task>\n"
                "\t<task id=\"4\" type=\"firmware-upgrade\">v2 \xc3\xa9</task>\n"
                "\t<task id=\"5\" type=\"reboot\" />\n"
                "\t<task id=\"6\" type=\"(null)\" />\n"
                "\t<task id=\"7\" type=\"Config-Download\" />\n"
                "\t<task id=\"8\" type=\"config-download\">cSdzIFwg4oKs</task>\n" +
                kTail);
}

TEST_F(ReplyRequests, TaskWindowAndOrder) {
  // The two intervals are far apart so that the result tells which one sets the window: task 1,
  // due in 300 seconds, is inside 600 but outside 10.
  db.exec("UPDATE Hosts SET hbinterval = 600, effectiveHBInterval = 10 WHERE id = 5");
  db.exec("INSERT INTO Task (id, type) VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e'), "
          "(6, 'f'), (7, 'g')");
  // The execution time decides the position when there is one, otherwise the submission time. This
  // gives task 7 at minus 5 hours, task 2 at minus 1 hour, task 4 at minus 30 minutes and task 1
  // at plus 300 seconds. Task 2 was submitted just now and task 1 a day ago, so sorting by
  // submission time alone would give another order.
  db.exec("INSERT INTO Host2Task (idhost, idtask, dateSubmitted, dateExecute, dateCompleted) "
          "VALUES "
          // due within the configured interval (the status update clears the effective one)
          "(5, 1, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 300 SECOND, NULL), "
          // overdue
          "(5, 2, NOW(), NOW() - INTERVAL 1 HOUR, NULL), "
          // beyond the next heartbeat: not yet
          "(5, 3, NOW() - INTERVAL 2 DAY, NOW() + INTERVAL 900 SECOND, NULL), "
          // without execution time: placed by submission time
          "(5, 4, NOW() - INTERVAL 30 MINUTE, NULL, NULL), "
          // completed
          "(5, 5, NOW() - INTERVAL 3 DAY, NULL, NOW()), "
          // another host's
          "(6, 6, NOW() - INTERVAL 3 DAY, NULL, NULL), "
          "(5, 7, NOW() - INTERVAL 5 HOUR, NULL, NULL)");
  const std::string head = std::string(kHead).replace(
      std::string(kHead).find("300"), 3, "600");
  EXPECT_EQ(reply(), head + kNoStats +
                         kNoAlarms +
                         "\t<task id=\"7\" type=\"g\" />\n"
                         "\t<task id=\"2\" type=\"b\" />\n"
                         "\t<task id=\"4\" type=\"d\" />\n"
                         "\t<task id=\"1\" type=\"a\" />\n" +
                         kTail);
}

TEST_F(ReplyRequests, TasksDueAtTheSameTimeComeInTheOrderOfTheirOwnRead) {
  // The tasks come with the statistics and alarms in one statement. Tasks
  // due at the same time (IFNULL(dateExecute, dateSubmitted)) are in no order
  // the ORDER BY gives: they must come as the task read by itself gives them,
  // whatever their number and the order of their rows.
  struct Case {
    // Step and number of tasks have no common divisor, so the walk reaches each task exactly once.
    // With 5 tasks and step 3 the rows go in as 1, 4, 2, 5, 3. A new case has to keep this, or a
    // task id would be inserted twice.
    int tasks;
    int step;  // Host2Task rows inserted in task order 0, step, 2 * step, ... modulo tasks
  } const cases[] = {{2, 1}, {5, 3}, {9, 4}, {24, 7}, {60, 17}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.tasks) + " tasks, step " + std::to_string(c.step));
    db.exec("DELETE FROM Host2Task");
    db.exec("DELETE FROM Task");
    // Only the task tables are emptied between cases, so from the second case on the definition
    // and its assignment already exist. Both inserts are written to tolerate that. The statistic
    // gives the combined statement rows other than tasks.
    db.exec("INSERT INTO StatsDef (id, oid, name) VALUES (12, '1.1', 'one') "
            "ON DUPLICATE KEY UPDATE name = 'one'");
    db.exec("INSERT IGNORE INTO Host2Stats (hostid, statsid) VALUES (5, 12)");
    for (int k = 0; k < c.tasks; ++k) {
      int task = (k * c.step) % c.tasks + 1;
      db.exec("INSERT INTO Task (id, type) VALUES (" + std::to_string(task) + ", 't" +
              std::to_string(task) + "')");
      // Three times, each twice or more: a submission time, or an execution
      // time equal to another task's submission time.
      std::string at = "'2026-01-0" + std::to_string(task % 3 + 1) + " 10:00:00'";
      // Odd tasks get the time as submission time and no execution time. Even ones get it as
      // execution time, with an earlier submission time that must not count. Tasks 1 and 4, for
      // example, end up due at the same moment by different columns.
      db.exec("INSERT INTO Host2Task (idhost, idtask, dateSubmitted, dateExecute) VALUES (5, " +
              std::to_string(task) + ", " + (task % 2 ? at : "'2025-12-01'") + ", " +
              (task % 2 ? "NULL" : at) + ")");
    }
    HeartbeatContext hc(db);
    hc.load(kHeartbeat);
    // The 64 is only the initial capacity, as an APR array grows when more is pushed. The entries
    // are pointers to text without the final newline, which the loop below adds.
    apr_array_header_t *alone = apr_array_make(hc.pool(), 64, sizeof(const char *));
    ASSERT_EQ(reply_tasks(hc.get(), "5", alone), 0) << log_dump();
    ASSERT_EQ(alone->nelts, c.tasks);
    std::string expected;
    for (int i = 0; i < alone->nelts; ++i)
      expected += std::string(APR_ARRAY_IDX(alone, i, const char *)) + "\n";
    std::string got = reply();
    // The tasks are the last thing before kTail, so everything from the first task up to the tail
    // is the part to compare.
    size_t tasks_at = got.find("\t<task ");
    ASSERT_NE(tasks_at, std::string::npos) << got;
    EXPECT_EQ(got.substr(tasks_at, got.size() - tasks_at - strlen(kTail)), expected);
    EXPECT_NE(got.find("<stat id=\"1.1\""), std::string::npos) << got;
  }
}

// The reboot task also has a NULL text, which is allowed for its type. Being older it comes first,
// so the failure strikes after a good task, and still no reply may be set.
TEST_F(ReplyRequests, DownloadTaskWithoutTextFailsTheHeartbeat) {
  for (const char *type :
       {"config-download", "licence-download", "firmware-download", "firmware-upgrade"}) {
    SCOPED_TRACE(type);
    db.exec("DELETE FROM Host2Task");
    db.exec("DELETE FROM Task");
    db.exec(std::string("INSERT INTO Task (id, type, text_data) VALUES (1, 'reboot', NULL), "
                        "(2, '") + type + "', NULL)");
    db.exec("INSERT INTO Host2Task (idhost, idtask, dateSubmitted) VALUES "
            "(5, 1, NOW() - INTERVAL 1 HOUR), (5, 2, NOW())");
    auto r = run_heartbeat(db, kHeartbeat);
    // No statement failed here, so the status is APR's general error and not a server error
    // number.
    EXPECT_EQ(r.status, APR_EGENERAL);
    EXPECT_FALSE(r.reply_set);
    EXPECT_TRUE(was_logged(3, "Host 'aa' tasks failure")) << log_dump();
  }
}

TEST_F(ReplyRequests, FailingStatementsNameTheSection) {
  struct Case {
    const char *table;
    const char *message;
  } const kCases[] = {
      {"Host2Stats", "Host 'aa' stats failure"},
      {"Host2Alarm", "Host 'aa' alarms failure"},
      {"Host2Task", "Host 'aa' tasks failure"},
  };
  // The statistics and the alarms are read by one statement: when it fails,
  // the two reads run one by one so that the message names the one that
  // failed, in both modes; inside the transaction nothing is stored.
  for (bool in_transaction : {false, true}) {
    for (const auto &c : kCases) {
      SCOPED_TRACE(std::string(c.table) + " " + heartbeat_mode_name(in_transaction));
      // Each case drops a table, so it needs a database of its own; the fixture's db stays out of
      // this test.
      TestDatabase fresh;
      fresh.exec("INSERT INTO Hosts (id, mac) VALUES (5, 'aa')");
      fresh.exec(std::string("DROP TABLE ") + c.table);
      // It starts as the opposite of the expected value, so the check below passes only if the
      // call really reported a rollback.
      hb_outcome outcome = hb_outcome::committed;
      auto r = in_transaction ? run_heartbeat_in_transaction(fresh, kHeartbeat, nullptr, &outcome)
                              : run_heartbeat(fresh, kHeartbeat);
      // 1146 is the MySQL error for a table that does not exist. The heartbeat hands the server's
      // number on as its status.
      EXPECT_EQ(r.status, 1146);
      EXPECT_FALSE(r.reply_set);
      EXPECT_TRUE(was_logged(3, c.message)) << log_dump();
      // Exactly one section may be blamed. Because statistics and alarms share a statement, naming
      // both, or always the first, would be an easy mistake.
      for (const auto &other : kCases) {
        if (other.message != c.message) {
          EXPECT_FALSE(was_logged(3, other.message)) << log_dump();
        }
      }
      if (in_transaction) {
        EXPECT_EQ(outcome, hb_outcome::rolled_back);
        // The column was NULL from the insert, so a value here would mean that the host's update
        // outlived the rollback.
        EXPECT_EQ(fresh.count("Hosts WHERE lastContact IS NOT NULL"), 0);
      }
    }
  }
}

}  // namespace
