// Task results and uploads: Host2Task, CfgBackup and TroubleshootFile after
// heartbeats with task-result elements, through process_heartbeat on the
// real database.
#include <apr_base64.h>
#include <gtest/gtest.h>

#include "heartbeat.h"
#include "heartbeat_run.h"
#include "task_results.h"

using namespace zelk_test;

namespace {

std::string base64(const std::string &bytes) {
  // The encoded length includes a terminating zero, so an empty input still gets a buffer of one
  // byte and ends as an empty string. For ABC the count is 5 and the result has 4 characters.
  std::string out(apr_base64_encode_len(static_cast<int>(bytes.size())), '\0');
  int n = apr_base64_encode(&out[0], bytes.data(), static_cast<int>(bytes.size()));
  out.resize(n - 1);  // the count includes the terminating zero byte
  return out;
}

// Upper-case digits match what the server's HEX() returns. The bytes are taken as unsigned char
// because a negative value would index outside the digit table; 0xff gives 15 and 15, so FF.
std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Host 5 holds all four tasks, each with the message 'prev', no status and no completion time. A
// test can thus tell a row that was updated from one that was left alone, and see whether the
// message was replaced. beat() sends the results and task() reads one row back.
class TaskResults : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO Hosts (id, mac) VALUES (5, 'm5')");
    db.exec("INSERT INTO Task (id, type) VALUES (1, 'config-upload'), "
            "(2, 'troubleshoot-upload'), (3, 'reboot'), (4, 'config-upload')");
    db.exec("INSERT INTO Host2Task (idhost, idtask, message) VALUES "
            "(5, 1, 'prev'), (5, 2, 'prev'), (5, 3, 'prev'), (5, 4, 'prev')");
  }
  HeartbeatResult beat(const std::string &body) {
    return run_heartbeat(db, "<heartbeat version=\"2\"><mac-address>m5</mac-address>" + body +
                                 "</heartbeat>");
  }
  // status, message, completed (0/1) of the host's row for `task`.
  Row task(int id) {
    auto rows = db.query("SELECT status, message, dateCompleted IS NOT NULL FROM Host2Task "
                         "WHERE idhost=5 AND idtask=" + std::to_string(id));
    // A missing row gives an empty Row, which differs from every expected row and so fails the
    // comparison without indexing into an empty list.
    return rows.empty() ? Row() : rows[0];
  }
  TestDatabase db;
};

// A null argument leaves its attribute out, which is different from an empty attribute. The text
// is inserted as it is, so callers escape XML characters themselves.
std::string result(const char *id, const char *status, const char *type,
                   const std::string &text) {
  std::string e = "<task-result";
  if (id) e += std::string(" id=\"") + id + "\"";
  if (status) e += std::string(" status=\"") + status + "\"";
  if (type) e += std::string(" type=\"") + type + "\"";
  return e + ">" + text + "</task-result>";
}

TEST_F(TaskResults, ConfigUploadIsStoredAndTaskCompleted) {
  // The quotes, the backslash, the percent sign and the non-ASCII bytes would be altered, or would
  // break the statement, if the text were pasted into SQL or used as a format. It must come back
  // byte for byte.
  const std::string cfg = "hostname ap-1\nwifi on\n\xc3\xa9t\xc3\xa9 'quoted' \\ %s";
  auto r = beat(result("1", "ok", "config-upload", base64(cfg)));
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(db.query("SELECT hostid, taskid, cfg FROM CfgBackup"),
            std::vector<Row>({{"5", "1", cfg}}));
  // Success leaves the message alone.
  EXPECT_EQ(task(1), Row({"ok", "prev", "1"}));
  // The other tasks of the same host stay open; only the row with the id in the result is updated.
  EXPECT_EQ(task(2), Row({std::nullopt, "prev", "0"}));
}

TEST_F(TaskResults, FailedUploadStoresNothing) {
  for (const char *type : {"config-upload", "troubleshoot-upload"}) {
    SCOPED_TRACE(type);
    // The first letter of the type picks the matching task, 1 or 2. The entity in the text is
    // decoded before it becomes the message, which is why the expected row has a plain ampersand.
    auto r = beat(result(type[0] == 'c' ? "1" : "2", "failed", type, "no space &amp; no 'luck'"));
    ASSERT_EQ(r.status, 0) << log_dump();
    // A failed task is completed as well: it gets a completion time, and the element's text
    // replaces the old message.
    EXPECT_EQ(task(type[0] == 'c' ? 1 : 2), Row({"failed", "no space & no 'luck'", "1"}));
  }
  EXPECT_EQ(db.count("CfgBackup"), 0);
  EXPECT_EQ(db.count("TroubleshootFile"), 0);
  // The status is compared exactly.
  auto r = beat(result("4", "OK", "config-upload", base64("x")));
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(db.count("CfgBackup"), 0);
  // Since OK is not ok, the element counts as a failure. Its text is taken as a message and stored
  // still encoded, not as a file.
  EXPECT_EQ(task(4), Row({"OK", base64("x"), "1"}));
}

TEST_F(TaskResults, FilesAreDecodedAsStored) {
  // The literal is split so that the letters after a hex escape are not read as more hex digits.
  // The explicit length of 10 is needed because the constructor would otherwise stop at the first
  // zero byte.
  const std::string binary("\x00\x01\xff" "ab\x00\x00" "c\n\x7f", 10);
  struct Case {
    const char *type;
    std::string text;
    std::string stored;
  } cases[] = {
      // Bytes are stored whole, zero bytes included.
      {"troubleshoot-upload", base64(binary), binary},
      {"troubleshoot-upload", base64(std::string(70000, '\0') + "end"),
       std::string(70000, '\0') + "end"},
      // Text ends at its first zero byte.
      {"config-upload", base64(std::string("abc\0def", 7)), "abc"},
      // Decoding ends at the first character outside the alphabet.
      {"config-upload", base64("ABC") + "\n" + base64("DEF"), "ABC"},
      {"troubleshoot-upload", base64("ABC") + "\r\n" + base64("DEF"), "ABC"},
      // An empty text is an empty file.
      {"config-upload", "", ""},
      {"troubleshoot-upload", "", ""},
  };
  // Both file tables are emptied first because each case expects exactly one row.
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text.substr(0, 40));
    db.exec("DELETE FROM CfgBackup");
    db.exec("DELETE FROM TroubleshootFile");
    bool bytes = c.type[0] == 't';
    auto r = beat(result(bytes ? "2" : "1", "ok", c.type, c.text));
    ASSERT_EQ(r.status, 0) << log_dump();
    // Comparing hex text keeps zero bytes and control characters visible in a failure message, and
    // LENGTH counts the stored bytes a second way.
    if (bytes)
      EXPECT_EQ(db.query("SELECT hostid, taskid, HEX(data), LENGTH(data) FROM TroubleshootFile"),
                std::vector<Row>({{"5", "2", hex(c.stored), std::to_string(c.stored.size())}}));
    else
      EXPECT_EQ(db.query("SELECT hostid, taskid, HEX(cfg) FROM CfgBackup"),
                std::vector<Row>({{"5", "1", hex(c.stored)}}));
    EXPECT_EQ(task(bytes ? 2 : 1), Row({"ok", "prev", "1"}));
  }
}

TEST_F(TaskResults, OtherTypesOnlyCompleteTheTask) {
  // What is stored depends on the type in the result, not on the type in the Task table: tasks 1
  // and 4 are config uploads there, yet no file is kept. The successful results carry a text too,
  // and it is ignored, so their messages stay 'prev'.
  auto r = beat(result("3", "ok", "reboot", base64("x")) + result("1", "ok", nullptr, base64("x")) +
                result("4", "error", "firmware-upgrade", "bad image"));
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(task(3), Row({"ok", "prev", "1"}));
  EXPECT_EQ(task(1), Row({"ok", "prev", "1"}));
  EXPECT_EQ(task(4), Row({"error", "bad image", "1"}));
  EXPECT_EQ(db.count("CfgBackup"), 0);
  EXPECT_EQ(db.count("TroubleshootFile"), 0);
}

TEST_F(TaskResults, ResultForATaskNotGivenStillStoresTheFile) {
  // Host 5 was never given task 99. The file is kept under that id, while the status update
  // matches no row, which is not an error.
  auto r = beat(result("99", "ok", "config-upload", base64("cfg")));
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(db.query("SELECT taskid, cfg FROM CfgBackup"), std::vector<Row>({{"99", "cfg"}}));
  EXPECT_EQ(db.count("Host2Task WHERE dateCompleted IS NOT NULL"), 0);
  // Another host's row is not touched either.
  db.exec("INSERT INTO Hosts (id, mac) VALUES (6, 'm6')");
  // Task 7 belongs to host 6 only. A result from host 5 with that id must not complete it, so the
  // update has to look at the host as well as the task.
  db.exec("INSERT INTO Host2Task (idhost, idtask) VALUES (6, 7)");
  r = beat(result("7", "ok", nullptr, ""));
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(db.count("Host2Task WHERE dateCompleted IS NOT NULL"), 0);
}

TEST_F(TaskResults, ResultWithoutIdOrStatusIsSkipped) {
  // A skipped result does not end the loop: the third one is complete and is still processed. The
  // second has an id, but without a status its file is not stored and task 1 stays open.
  auto r = beat(result(nullptr, "ok", "config-upload", base64("a")) +
                result("1", nullptr, "config-upload", base64("b")) +
                result("3", "failed", nullptr, "third"));
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_TRUE(was_logged(4, "Task result without 'id' attribute skipped")) << log_dump();
  EXPECT_TRUE(was_logged(4, "Task result without 'status' attribute skipped")) << log_dump();
  EXPECT_EQ(db.count("CfgBackup"), 0);
  EXPECT_EQ(task(1), Row({std::nullopt, "prev", "0"}));
  EXPECT_EQ(task(3), Row({"failed", "third", "1"}));
}

TEST_F(TaskResults, FirstFailingUploadStopsTheHeartbeat) {
  // A task id the server cannot take as a number makes the insert fail.
  HeartbeatContext hc(db);
  // The test keeps its own context, since it looks at statement_failed and at the reply pointer
  // afterwards.
  hc.load("<heartbeat version=\"2\"><mac-address>m5</mac-address>" +
          result("x1", "ok", "config-upload", base64("first")) +
          result("4", "ok", "config-upload", base64("second")) + "</heartbeat>");
  clear_log();
  const char *reply = nullptr;
  apr_status_t rv = process_heartbeat(hc.get(), &reply);
  EXPECT_EQ(rv, 1366) << log_dump();  // incorrect integer value
  EXPECT_EQ(reply, nullptr);
  EXPECT_NE(hc.get()->statement_failed, 0);
  EXPECT_TRUE(was_logged(7, std::string("SQL: ") + kCfgBackupInsert)) << log_dump();
  EXPECT_TRUE(was_logged(3, "Host 'm5' tasks status processing failed")) << log_dump();
  // The second result is valid by itself, so an empty table and an untouched task 4 show that
  // processing ended at the first failure.
  EXPECT_EQ(db.count("CfgBackup"), 0);
  EXPECT_EQ(task(4), Row({std::nullopt, "prev", "0"}));

  // The same for bytes, refused by the server through a trigger.
  db.exec("CREATE TRIGGER refuse BEFORE INSERT ON TroubleshootFile FOR EACH ROW "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
  auto r = beat(result("2", "ok", "troubleshoot-upload", base64("first")) +
                result("4", "ok", "config-upload", base64("second")));
  // 1644 is the MySQL error number for a condition raised by SIGNAL, and the trigger's own text
  // reaches the log.
  EXPECT_EQ(r.status, 1644) << log_dump();
  EXPECT_TRUE(was_logged(3, "refused")) << log_dump();
  EXPECT_TRUE(was_logged(7, std::string("SQL: ") + kTroubleshootInsert));
  // The file is stored before the status is written. After a refused upload the task therefore
  // stays open and does not appear as done without its file.
  EXPECT_EQ(task(2), Row({std::nullopt, "prev", "0"}));
  EXPECT_EQ(db.count("CfgBackup"), 0);
}

TEST_F(TaskResults, FailingStatusUpdateStopsTheHeartbeat) {
  // Without a type there is no upload, so the status update is the first statement that can fail.
  // The temporary string lives until the whole expression has been evaluated, so its pointer is
  // still valid inside result().
  auto r = beat(result("3", std::string(256, 's').c_str(), nullptr, "m") +
                result("1", "ok", nullptr, ""));
  EXPECT_EQ(r.status, 1406) << log_dump();  // data too long
  EXPECT_TRUE(was_logged(3, "Host 'm5' tasks status processing failed"));
  EXPECT_EQ(task(1), Row({std::nullopt, "prev", "0"}));
}

TEST_F(TaskResults, WithoutResultsNothingChanges) {
  // Only elements directly under the root count as results. This one sits a level deeper and is
  // ignored, although its id and status would fit task 1.
  auto r = beat("<task-results><task-result id=\"1\" status=\"ok\"/></task-results>");
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_EQ(db.count("Host2Task WHERE dateCompleted IS NOT NULL OR status IS NOT NULL"), 0);
}

TEST_F(TaskResults, UploadPreparedStatementsDoNotPileUp) {
  // Each upload closes its statement; the server's prepared-statement count
  // stays where it was after many uploads on one connection. The count is
  // the whole server's: tests running beside this one open and close their
  // connections' few statements meanwhile, far fewer than the uploads.
  auto prepared_count = [&] {
    auto v = db.scalar("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                       "WHERE VARIABLE_NAME='PREPARED_STMT_COUNT'");
    // The -1 stands for a counter that could not be read, and the check on the first reading then
    // stops the test.
    return v ? std::stol(*v) : -1L;
  };
  HeartbeatContext hc(db);
  hc.load("<heartbeat version=\"2\"/>");
  long before = prepared_count();
  ASSERT_GE(before, 0);
  constexpr int kUploads = 200;
  // The upload function is called directly, without a heartbeat around it, so that all the uploads
  // share one connection. Closing that connection would free its statements and hide a leak.
  for (int i = 0; i < kUploads; ++i)
    ASSERT_EQ(store_task_upload(base64("c").c_str(), "ok", hc.get(), upload_kind::text, "5", "1",
                                kCfgBackupInsert),
              0)
        << log_dump();
  EXPECT_EQ(db.count("CfgBackup"), kUploads);
  // If no statement were closed the count would rise by about 200. The limit of 100 lies well
  // below that and leaves room for the tests running alongside.
  EXPECT_LT(prepared_count() - before, kUploads / 2);
}

}  // namespace
