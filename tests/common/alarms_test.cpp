// Alarm ingestion through process_heartbeat on the real database: templates
// by key, by id and by "*", composed messages, the stored columns, skipped
// alarms and the 255-byte message cut.
#include <gtest/gtest.h>

#include <string>

#include "alarms.h"
#include "heartbeat.h"
#include "heartbeat_run.h"

using namespace zelk_test;

namespace {

// The mac is the one SetUp() stores for host 5, so each heartbeat made here belongs to a known
// host. The body goes directly under the root, which lets a test place elements outside
// `<alarms>`.
std::string hb(const std::string &body) {
  return "<heartbeat version=\"2\"><mac-address>aa</mac-address>" + body + "</heartbeat>";
}

std::string alarms(const std::string &body) { return hb("<alarms>" + body + "</alarms>"); }

// Messages of the stored alarms, in insertion order.
std::vector<std::string> messages(TestDatabase &db) {
  std::vector<std::string> out;
  // A NULL message comes back as "<NULL>", so a test expecting an empty message fails if the
  // column was left NULL.
  for (const auto &row : db.query("SELECT msg FROM Alarms ORDER BY id"))
    out.push_back(row[0].value_or("<NULL>"));
  return out;
}

// Fixture with one known host, system language 1 and two alarm definitions. Id 7 has an empty oid,
// so templates named 'link' apply to it; id 8 has an oid, so templates under its name do not. Ids
// without a definition, such as 9, 12 and 13, can only match the "*" template. No templates exist
// until a test inserts them.
class Alarms : public ::testing::Test {
 protected:
  void SetUp() override {
    // Id 5 is the hostid StoredColumns expects in the stored rows.
    db.exec("INSERT INTO Hosts (id, mac) VALUES (5, 'aa')");
    // Selects the templates with languageId 1; rows in other languages are left out of the lookup.
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('SystemLanguageId', '1')");
    db.exec("INSERT INTO AlarmDefinition (id, oid, name) VALUES (7, '', 'link'), "
            "(8, '1.3.6.1.4', 'user-defined')");
  }
  // Gives one template for each lookup step: 'link' with value 1 becomes key "7:1.000", 'link'
  // with a NULL value becomes "7", and 'custom-oid' becomes "*". An alarm 7 with value 2 finds no
  // "7:2.000" in language 1 and falls back to "7".
  void standard_templates() {
    db.exec("INSERT INTO AlarmMessageTemplates (alarmName, value, languageId, message) VALUES "
            "('link', 1, 1, 'Link to %peermac% lost on %ifname%'), "
            "('link', NULL, 1, 'Alarm 7 (%value%)'), "
            "('custom-oid', NULL, 1, 'Custom alarm: %cdata%'), "
            // Other languages and templates of alarms defined by an object
            // identifier are never used.
            "('link', 2, 2, 'wrong language'), ('link', NULL, 2, 'wrong language'), "
            "('user-defined', NULL, 1, 'never used')");
  }
  // gtest builds a new fixture object for each test, so each gets its own TestDatabase, and
  // SetUp() fills it after it is constructed.
  TestDatabase db;
};

TEST_F(Alarms, MessagesFromTemplates) {
  standard_templates();
  // "1.0001", "1.000" and "1." all reduce to key "7:1.000", while "2", "1.5" and a missing value
  // fall back to "7". Ids 9 and 8 take the "*" template. A placeholder whose attribute is absent
  // becomes empty text, hence the double space in "Link to  lost".
  struct Case {
    const char *alarm;
    const char *message;
  } const kCases[] = {
      {"<alarm id=\"7\" value=\"1\" peermac=\"00:11:22:33:44:55\" ifname=\"ath0\"/>",
       "Link to 00:11:22:33:44:55 lost on ath0"},
      {"<alarm id=\"7\" value=\"1.0001\" peermac=\"00:11:22:33:44:55\" ifname=\"ath0\"/>",
       "Link to 00:11:22:33:44:55 lost on ath0"},
      {"<alarm id=\"7\" value=\"1.000\" peermac=\"p\"/>", "Link to p lost on "},
      {"<alarm id=\"7\" value=\"1.\" ifname=\"wlan1\"/>", "Link to  lost on wlan1"},
      {"<alarm id=\"7\" value=\"2\"/>", "Alarm 7 (2)"},
      {"<alarm id=\"7\" value=\"1.5\"/>", "Alarm 7 (1.5)"},
      {"<alarm id=\"7\"/>", "Alarm 7 ()"},
      {"<alarm id=\"9\">fan failure</alarm>", "Custom alarm: fan failure"},
      {"<alarm id=\"8\" value=\"1\">over limit</alarm>", "Custom alarm: over limit"},
  };
  std::string body;
  for (const auto &c : kCases) body += c.alarm;
  // All cases travel in one heartbeat, and row i is compared with case i, so alarms must be stored
  // in document order.
  auto r = run_heartbeat(db, alarms(body));
  ASSERT_EQ(r.status, 0) << log_dump();
  auto got = messages(db);
  ASSERT_EQ(got.size(), std::size(kCases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kCases[i].message) << kCases[i].alarm;
}

TEST_F(Alarms, KeyGetsThreeDecimals) {
  // Templates tied to values as the database reads them back.
  db.exec("INSERT INTO AlarmMessageTemplates (alarmName, value, languageId, message) VALUES "
          "('link', 5, 1, 'five'), ('link', 5.5, 1, 'five and a half'), "
          "('link', 5.123, 1, 'five point one two three'), ('link', -2, 1, 'minus two')");
  // Keys are cut, not rounded: "5.1239" gives "7:5.123", whereas rounding would give 5.124 and
  // miss the template. "5" and "5.0" both give 5.000. For "6" there is neither an own template nor
  // a "7" or "*" one, so the message is composed from the alarm itself.
  struct Case {
    const char *value;
    const char *message;
  } const kCases[] = {
      {"5", "five"},          {"5.0", "five"},
      {"5.5", "five and a half"}, {"5.50", "five and a half"},
      {"5.1239", "five point one two three"},  // the remaining digits are dropped
      {"-2", "minus two"},    {"6", "value: 6"},
  };
  std::string body;
  for (const auto &c : kCases)
    body += std::string("<alarm id=\"7\" value=\"") + c.value + "\"/>";
  ASSERT_EQ(run_heartbeat(db, alarms(body)).status, 0) << log_dump();
  auto got = messages(db);
  ASSERT_EQ(got.size(), std::size(kCases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kCases[i].message) << kCases[i].value;
}

TEST_F(Alarms, ComposedMessageWithoutTemplate) {
  // The table is not empty, but nothing matches: alarm 7 is sent with value 2, and there is no "7"
  // or "*" entry to fall back to.
  db.exec("INSERT INTO AlarmMessageTemplates (alarmName, value, languageId, message) VALUES "
          "('link', 1, 1, 'only for value one')");
  // A composed message starts with the element text, followed by the peermac, interface name and
  // value parts, joined by "; ". Empty or absent parts leave no label or separator behind, and
  // status is not included, so the last two cases give an empty message.
  struct Case {
    const char *alarm;
    const char *message;
  } const kCases[] = {
      {"<alarm id=\"9\" peermac=\"00:11:22:33:44:55\" value=\"3\">fan failure</alarm>",
       "fan failure; peermac: 00:11:22:33:44:55; value: 3"},
      {"<alarm id=\"9\" ifname=\"eth0\" value=\"4\"/>", "interface name: eth0; value: 4"},
      {"<alarm id=\"7\" value=\"2\" peermac=\"\" ifname=\"\">t</alarm>", "t; value: 2"},
      {"<alarm id=\"9\"/>", ""},
      {"<alarm id=\"9\" status=\"up\" value=\"\"/>", ""},
  };
  std::string body;
  for (const auto &c : kCases) body += c.alarm;
  ASSERT_EQ(run_heartbeat(db, alarms(body)).status, 0) << log_dump();
  auto got = messages(db);
  ASSERT_EQ(got.size(), std::size(kCases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kCases[i].message) << kCases[i].alarm;
}

TEST_F(Alarms, StoredColumns) {
  standard_templates();
  // Quotes and a backslash would break or change an SQL literal if not escaped; the two-byte and
  // three-byte UTF-8 characters must survive the round trip as well.
  const std::string nasty = "it's \\ \"q\" \xc3\xa9\xe2\x82\xac";
  // Both `<alarms>` blocks are read, while the `<note>` inside the second adds no row. The same
  // awkward text is sent as an attribute and as element text, to check both columns.
  auto r = run_heartbeat(
      db, hb("<alarms><alarm id=\"7\" value=\"2\" status=\"active\"/>"
             "<alarm id=\"12\" value=\"-1.5e2\"/>"
             "<alarm id=\"9\" status=\"\"/></alarms>"
             "<alarm id=\"7\" value=\"3\"/>"  // directly under the root: ignored
             "<other/><alarms><alarm id=\"0013\" status=\"it's \\ &quot;q&quot; "
             "\xc3\xa9\xe2\x82\xac\">it's \\ \"q\" \xc3\xa9\xe2\x82\xac</alarm>"
             "<note id=\"7\"/></alarms>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  // Without a req-time the row is stamped near the current time, which can't be compared exactly;
  // the query turns it into "1" when it is less than 60 seconds away.
  auto rows = db.query(
      "SELECT hostid, alarmid, msg, status, value, cleared, emailed, "
      "ABS(TIMESTAMPDIFF(SECOND, time, NOW())) < 60 FROM Alarms ORDER BY id");
  // An absent status is stored as "unknown" but an empty one stays empty. An absent value becomes
  // NULL, "-1.5e2" becomes -150, and id "0013" is read as decimal 13.
  EXPECT_EQ(rows, std::vector<Row>({
                      {"5", "7", "Alarm 7 (2)", "active", "2", "0", "0", "1"},
                      {"5", "12", "Custom alarm: ", "unknown", "-150", "0", "0", "1"},
                      {"5", "9", "Custom alarm: ", "", std::nullopt, "0", "0", "1"},
                      {"5", "13", "Custom alarm: " + nasty, nasty, std::nullopt, "0", "0", "1"},
                  }));
}

TEST_F(Alarms, RequestTimeStampsTheRows) {
  auto r = run_heartbeat(db, hb("<req-time>1700000000</req-time>"
                                "<alarms><alarm id=\"7\" value=\"1\"/></alarms>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  // UNIX_TIMESTAMP turns the column back into seconds, so it can be compared with the number sent.
  EXPECT_EQ(db.scalar("SELECT UNIX_TIMESTAMP(time) FROM Alarms"), "1700000000");
}

TEST_F(Alarms, AlarmsWithoutIntegerIdAreSkipped) {
  standard_templates();
  // Four of the ten alarms are stored. The ids include both sides of the 32-bit limit: 2147483648
  // is one too large, -2147483648 is the smallest that fits. "7 " and " 7" are accepted, but "7 7"
  // is not a single number.
  auto r = run_heartbeat(
      db, alarms("<alarm value=\"1\"/><alarm id=\"\"/><alarm id=\"abc\"/>"
                 "<alarm id=\"1.3.6\" value=\"5\"/><alarm id=\"7 \"/>"
                 "<alarm id=\"2147483648\"/><alarm id=\"7\" value=\"2\"/>"
                 "<alarm id=\"-2147483648\"/><alarm id=\" 7\" value=\" 3 \"/>"
                 "<alarm id=\"7 7\"/>"));
  // Skipped alarms are only logged; the heartbeat succeeds and the alarms after them are still
  // stored.
  ASSERT_EQ(r.status, 0) << log_dump();
  // Blanks around a number are not part of it.
  EXPECT_EQ(db.query("SELECT alarmid, msg, value FROM Alarms ORDER BY id"),
            std::vector<Row>({{"7", "Alarm 7 ()", std::nullopt},
                              {"7", "Alarm 7 (2)", "2"},
                              {"-2147483648", "Custom alarm: ", std::nullopt},
                              {"7", "Alarm 7 ( 3 )", "3"}}));
  // A missing id has its own log text; an empty id is reported as not being an integer, like the
  // others in the loop below.
  EXPECT_TRUE(was_logged(4, "Skipped an alarm without an id attribute")) << log_dump();
  for (const char *id : {"", "abc", "1.3.6", "2147483648", "7 7"})
    EXPECT_TRUE(was_logged(4, std::string("Skipped alarm with id '") + id +
                                  "': not a decimal integer"))
        << id << "\n" << log_dump();
}

TEST_F(Alarms, ValueThatIsNoNumberIsStoredAsNull) {
  standard_templates();
  // "high" is no number, hexadecimal is not accepted, and "1e999" is beyond the range of a double.
  // None has a value key, so all use the "7" template.
  auto r = run_heartbeat(db, alarms("<alarm id=\"7\" value=\"high\" status=\"s\"/>"
                                    "<alarm id=\"7\" value=\"0x10\"/>"
                                    "<alarm id=\"7\" value=\"1e999\"/>"
                                    "<alarm id=\"7\" value=\"3.25\"/>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  // The message still shows the value as the device sent it.
  EXPECT_EQ(db.query("SELECT msg, value FROM Alarms ORDER BY id"),
            std::vector<Row>({{"Alarm 7 (high)", std::nullopt},
                              {"Alarm 7 (0x10)", std::nullopt},
                              {"Alarm 7 (1e999)", std::nullopt},
                              {"Alarm 7 (3.25)", "3.25"}}));
  EXPECT_TRUE(was_logged(4, "Alarm 7 value 'high' is not a number: stored as NULL"))
      << log_dump();
}

TEST_F(Alarms, LongMessagesAreCutAtWholeCharacters) {
  // The template holds only the placeholder, so the message is exactly the element text and the
  // cut can be worked out in bytes.
  db.exec("INSERT INTO AlarmMessageTemplates (alarmName, value, languageId, message) VALUES "
          "('link', NULL, 1, '%cdata%')");
  std::string two, three, ascii;
  for (int i = 0; i < 200; ++i) two += "\xc3\xa9";         // byte 255 inside a character
  for (int i = 0; i < 100; ++i) three += "\xe2\x82\xac";   // 'ab' + 84 characters fit
  ascii = std::string(300, 'x');
  auto r = run_heartbeat(db, alarms("<alarm id=\"7\">" + two + "</alarm>"
                                    "<alarm id=\"7\">ab" + three + "</alarm>"
                                    "<alarm id=\"7\">" + ascii + "</alarm>"
                                    "<alarm id=\"9\">c" + two + "</alarm>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  auto got = messages(db);
  ASSERT_EQ(got.size(), 4u);
  // 127 two-byte characters make 254 bytes; the next would end at byte 256, so the message stops
  // one byte short of the limit.
  EXPECT_EQ(got[0], two.substr(0, 254));
  // 2 + 84 * 3 = 254 bytes; another three-byte character would end at 257.
  EXPECT_EQ(got[1], "ab" + three.substr(0, 252));
  EXPECT_EQ(got[2], ascii.substr(0, 255));
  // The composed message (no template for id 9) is cut the same way: 'c' and
  // 127 characters make 255 bytes.
  EXPECT_EQ(got[3], "c" + two.substr(0, 254));
}

TEST_F(Alarms, TextSplitAtALineBreakGivesItsFirstChunk) {
  standard_templates();
  // The parser delivers the text in pieces, split at the newline, and the message takes only the
  // first, so "second line" is not stored.
  auto r = run_heartbeat(db, alarms("<alarm id=\"9\">first line\nsecond line</alarm>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  auto got = messages(db);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "Custom alarm: first line");
}

TEST_F(Alarms, TemplateFailuresLeaveTheMessageEmpty) {
  // A template row without text is skipped with a message; the others load.
  db.exec("INSERT INTO AlarmMessageTemplates (alarmName, value, languageId, message) VALUES "
          "('link', 1, 1, NULL), ('link', NULL, 1, 'id only %value%')");
  // Value 1 would match "7:1.000", but that row has a NULL message and is left out, so the lookup
  // falls back to "7".
  auto r = run_heartbeat(db, alarms("<alarm id=\"7\" value=\"1\"/>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  EXPECT_TRUE(was_logged(3, "Error while retrieving DB row entries for alert message template"))
      << log_dump();
  EXPECT_EQ(messages(db), std::vector<std::string>({"id only 1"}));

  // Without the template table every alarm is stored with an empty message.
  db.exec("DELETE FROM Alarms");
  db.exec("DROP TABLE AlarmMessageTemplates");
  r = run_heartbeat(db, alarms("<alarm id=\"7\" value=\"1\">text</alarm><alarm id=\"9\"/>"));
  ASSERT_EQ(r.status, 0) << log_dump();
  // Failing to load the templates differs from finding no match: no message is composed, so even
  // the alarm with the text "text" gets an empty one.
  EXPECT_EQ(messages(db), std::vector<std::string>({"", ""}));
  // One failure is expected for each of the two alarms, because a failed load is not remembered
  // and the next alarm tries again. `rfind(..., 0) == 0` tests for a prefix.
  int failures = 0;
  for (const auto &l : r.log)
    if (l.level == 3 &&
        l.text.rfind("Unable to retrieve alert message templates from DB: ", 0) == 0 &&
        l.text.find("AlarmMessageTemplates") != std::string::npos)
      ++failures;
  EXPECT_EQ(failures, 2) << log_dump();
}

TEST_F(Alarms, BuildMessageWithoutBuffer) {
  HeartbeatContext hc(db);
  hc.load("<heartbeat version=\"2\"><alarm id=\"7\"/></heartbeat>");
  // The missing buffer is refused even though the size given is 256.
  EXPECT_EQ(build_alarm_message(hc.get(), hc.get()->doc->root->first_child, "7", nullptr, 256),
            -1);
  // Outside a heartbeat the templates are loaded for the call.
  standard_templates();
  char buf[kAlarmMessageSize];
  ASSERT_EQ(build_alarm_message(hc.get(), hc.get()->doc->root->first_child, "7", buf,
                                sizeof buf),
            0);
  EXPECT_STREQ(buf, "Alarm 7 ()");
}

TEST_F(Alarms, LoadTemplatesKeysAndLanguage) {
  standard_templates();
  // A second definition with the same name, so each 'link' template must appear under both 7 and
  // 20.
  db.exec("INSERT INTO AlarmDefinition (id, oid, name) VALUES (20, '', 'link')");
  HeartbeatContext hc(db);
  apr_table_t *t = nullptr;
  ASSERT_EQ(load_alarm_templates(hc.get(), &t), 0);
  // One definition name can serve several alarm ids.
  EXPECT_STREQ(apr_table_get(t, "7:1.000"), "Link to %peermac% lost on %ifname%");
  EXPECT_STREQ(apr_table_get(t, "20:1.000"), "Link to %peermac% lost on %ifname%");
  EXPECT_STREQ(apr_table_get(t, "7"), "Alarm 7 (%value%)");
  EXPECT_STREQ(apr_table_get(t, "*"), "Custom alarm: %cdata%");
  // Value 2 has a template in language 2 only, and id 8 is defined by an oid, so neither key may
  // exist.
  EXPECT_EQ(apr_table_get(t, "7:2.000"), nullptr);
  EXPECT_EQ(apr_table_get(t, "8"), nullptr);
  // The five entries are "7:1.000", "20:1.000", "7", "20" and "*". nelts also counts repeated
  // keys, so a template added twice would show here.
  EXPECT_EQ(apr_table_elts(t)->nelts, 5);
}

TEST_F(Alarms, TemplatesLoadOncePerHeartbeat) {
  standard_templates();
  // Several heartbeats on one context and pool, as the submitter runs them.
  HeartbeatContext hc(db);
  // Without alarms the templates are not read at all; with 1 or 30 alarms they are read once, so
  // the count stays at 3 however many alarms arrive.
  struct Step {
    int alarms;
    long selects;  // host lookup, the reply's read of its blocks, templates
  } const kSteps[] = {{0, 2}, {1, 3}, {30, 3}};
  for (const auto &step : kSteps) {
    SCOPED_TRACE(step.alarms);
    std::string body;
    for (int i = 0; i < step.alarms; ++i) body += "<alarm id=\"7\" value=\"2\"/>";
    hc.load(alarms(body));
    // The counter runs on for the whole session, so only the difference across the heartbeat is
    // meaningful.
    long before = session_status(hc.get(), "Com_select");
    const char *reply = nullptr;
    ASSERT_EQ(process_heartbeat(hc.get(), &reply), 0) << log_dump();
    EXPECT_EQ(session_status(hc.get(), "Com_select") - before, step.selects);
  }
  // 0 + 1 + 30 alarms from the three steps.
  EXPECT_EQ(db.count("Alarms WHERE msg = 'Alarm 7 (2)'"), 31);

  // The next heartbeat on the same pool sees a changed template.
  db.exec("UPDATE AlarmMessageTemplates SET message = 'changed %value%' "
          "WHERE alarmName = 'link' AND value IS NULL AND languageId = 1");
  hc.load(alarms("<alarm id=\"7\" value=\"3\"/>"));
  const char *reply = nullptr;
  ASSERT_EQ(process_heartbeat(hc.get(), &reply), 0) << log_dump();
  // The 31 earlier rows are still there, so the newest is picked by id.
  EXPECT_EQ(db.scalar("SELECT msg FROM Alarms ORDER BY id DESC LIMIT 1"), "changed 3");
}

// The templates read removes duplicate rows (UNION) in a temporary table;
// with a TEXT column among them the server makes it on disk, at every
// heartbeat with alarms, and the statement takes twice as long.
TEST_F(Alarms, HeartbeatWithAlarmsMakesNoTemporaryTableOnDisk) {
  standard_templates();
  HeartbeatContext hc(db);
  hc.load(alarms("<alarm id=\"7\" value=\"1\" peermac=\"00:11:22:33:44:55\" ifname=\"ath0\"/>"
                 "<alarm id=\"7\" value=\"2\"/>"));
  long before = session_status(hc.get(), "Created_tmp_disk_tables");
  const char *reply = nullptr;
  ASSERT_EQ(process_heartbeat(hc.get(), &reply), 0) << log_dump();
  EXPECT_EQ(session_status(hc.get(), "Created_tmp_disk_tables") - before, 0);
  // These two counts show that the templates were really read and applied, so the zero above does
  // not come from skipping the read.
  EXPECT_EQ(db.count("Alarms WHERE msg = 'Link to 00:11:22:33:44:55 lost on ath0'"), 1);
  EXPECT_EQ(db.count("Alarms WHERE msg = 'Alarm 7 (2)'"), 1);
}

TEST_F(Alarms, InsertFailureStopsBeforeStatistics) {
  // With a definition for id 12, the missing Stats row below points to the early stop and not to
  // an unknown statistic.
  db.exec("INSERT INTO StatsDef (id, oid) VALUES (12, '1.2')");
  // No template exists, so the message is the nine-character "long text", too long for three
  // characters; the insert fails with server error 1406.
  db.exec("ALTER TABLE Alarms MODIFY msg VARCHAR(3) NULL");
  auto r = run_heartbeat(db, hb("<alarms><alarm id=\"9\">long text</alarm></alarms>"
                                "<statistics><stat id=\"12\">1</stat></statistics>"));
  // The server's error number is passed through as the heartbeat's status.
  EXPECT_EQ(r.status, 1406);
  EXPECT_TRUE(was_logged(3, "Host 'aa' alarms processing failed")) << log_dump();
  EXPECT_EQ(db.count("Alarms"), 0);
  EXPECT_EQ(db.count("Stats"), 0);
}

}  // namespace
