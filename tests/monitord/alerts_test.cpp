// Alert e-mail queueing: which alarms are archived, selected and queued, the
// queued rows with their expanded template, and the failure paths that keep
// alarms for the next pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alert_mail_fixture.h"
#include "alerts.h"
#include "monitor_process.h"

using namespace zelk_test;

namespace {

// Runs alerts_manager against a database seeded afresh for each test and reads the outcome back
// from two tables. A test adds hosts and alarms, runs a pass through DirectMonitor, then compares
// Alarms.emailed with the rows in EmailQueue. The emailed column carries the progress: 0 is new, 1
// is selected but not finished, 2 is processed and -1 is archived without a mail. A pass that
// fails as a whole leaves its alarms at 1, and the next pass takes them up again. One test calls
// the queueing step directly, and another runs the real monitor, where the mail sender also
// changes the rows.
class AlertQueueing : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_alert_world(db);
    seed_alert_template(db);
  }
  // Gives "?" for a missing alarm or a NULL column. No test expects that value, so a lost row
  // shows up as a failed comparison.
  std::string emailed(const std::string &alarm) {
    return db.scalar("SELECT emailed FROM Alarms WHERE id = " + alarm).value_or("?");
  }
  // The tests index these columns by position: 0 event, 1 networkId, 2 to, 3 subject, 4 message, 5
  // state. A column added in the middle shifts those numbers.
  std::vector<Row> queued(const std::string &alarm) {
    return db.query("SELECT event, networkId, `to`, subject, message, state FROM EmailQueue "
                    "WHERE alarmId = " + alarm);
  }

  TestDatabase db;
};

TEST_F(AlertQueueing, ProfilesNetworksArchiveAndSelectionRules) {
  // `to` keeps two results apart: nullptr expects no queued row, while an empty string expects a
  // row whose recipient list is empty.
  struct Case {
    const char *name;
    int network, profile, def;
    const char *status;
    int cleared;
    const char *emailed;  // after the pass
    const char *to;       // queued recipients, or nullptr for no row
  } cases[] = {
      {"profile tells", 2, 1, 1, "active", 0, "2", "ops@example.net"},
      {"network and profile tell", 1, 1, 1, "active", 0, "2", "noc@example.net,ops@example.net"},
      {"network tells", 1, 2, 1, "active", 0, "2", "noc@example.net"},
      {"network without contact", 3, 2, 1, "active", 0, "2", ""},
      {"nobody to tell, still active", 2, 2, 1, "active", 0, "0", nullptr},
      {"quiet and cleared: archived", 2, 2, 2, "active", 1, "-1", nullptr},
      {"quiet and not active: archived", 2, 2, 2, "cleared", 0, "-1", nullptr},
      {"quiet, active, not cleared", 2, 2, 2, "active", 0, "0", nullptr},
      {"definition not wanted by a loud profile", 1, 1, 2, "cleared", 0, "0", nullptr},
      {"definition in no profile", 2, 2, 3, "cleared", 1, "0", nullptr},
      {"status without translation", 1, 1, 1, "odd", 0, "2", nullptr},
  };
  // alarms[i] is the alarm of cases[i]; the checks after the pass depend on this order.
  std::vector<std::string> alarms;
  // Each case gets a host of its own, because network and profile are set on the host and not on
  // the alarm.
  int host = 1;
  for (const Case &c : cases) {
    add_host(db, host, c.network, c.profile);
    alarms.push_back(add_alarm(db, host, c.def, c.status, c.cleared));
    ++host;
  }
  // An alarm already processed is left alone.
  std::string done = add_alarm(db, 1, 1, "active", 0, "2024-05-01 10:00:00", "", 2);

  DirectMonitor m(db);
  // The pass counts as a success even with the untranslatable status "odd" among the alarms: that
  // alarm ends at 2 without a mail.
  ASSERT_EQ(alerts_manager(m.db()), 0) << m.log();
  for (size_t i = 0; i < alarms.size(); ++i) {
    const Case &c = cases[i];
    EXPECT_EQ(emailed(alarms[i]), c.emailed) << c.name;
    auto rows = queued(alarms[i]);
    if (c.to == nullptr) {
      EXPECT_TRUE(rows.empty()) << c.name;
      continue;
    }
    // rows[0] is read next, so a wrong count has to end the test here.
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0][0].value_or("NULL"), "alert");
    EXPECT_EQ(rows[0][1].value_or("NULL"), std::to_string(c.network)) << c.name;
    EXPECT_EQ(rows[0][2].value_or("NULL"), c.to) << c.name;
    EXPECT_EQ(rows[0][5].value_or("NULL"), "0") << c.name;
  }
  EXPECT_EQ(emailed(done), "2");
  EXPECT_TRUE(queued(done).empty());
  // The first four cases have one row each, including the one with an empty recipient list. The
  // other seven and the alarm that was already processed have none.
  EXPECT_EQ(db.count("EmailQueue"), 4);

  // Alarms left at 0 are looked at again, and nothing is queued twice.
  ASSERT_EQ(alerts_manager(m.db()), 0);
  // Cases 4, 7, 8 and 9, counted from 0, are still at 0 and are judged again with the same result,
  // so the total stays at 4.
  EXPECT_EQ(db.count("EmailQueue"), 4);
  EXPECT_EQ(emailed(alarms[4]), "0");
}

TEST_F(AlertQueueing, EveryPlaceholderAndNullValue) {
  // The seeded template has to go first, since with two matching templates the earlier one is
  // used.
  db.exec("DELETE FROM EmailTemplates");
  // The bars separate the values, so a wrong one can be found in the expected text. The last three
  // parts are special: an unknown name, a placeholder with a bracketed prefix on a location this
  // host does not have, and a doubled percent sign.
  db.exec(
      "INSERT INTO EmailTemplates (type, languageId, subject, message, nullValue) VALUES "
      "(1, 2, 'Alarm %AlarmId%: %AlertName% (%AlertStatus%) auf %Name%', "
      "'%AlarmId%|%NetworkId%|%NotifyEmail%|%Time%|%Message%|%Value%|%Name%|%Location%|"
      "%Serial%|%Firmware%|%MAC%|%IP%|%Network%|%WarrantyInfo%|%AlertName%|%AlertStatus%|"
      "%nosuch%|%[ at ]Location%|100%%', 'n/a')");
  add_host(db, 7, 1, 1, "Turm Süd");
  // The date is relative to today, which keeps the expected "Support: 10 days left" independent of
  // the day the test runs.
  db.exec("INSERT INTO HostCustomerServices (hostId, name, typeId, expirationDate) VALUES "
          "(7, 'Support', 1, CURDATE() + INTERVAL 10 DAY)");
  std::string a1 = add_alarm(db, 7, 1, "active", 0, "2024-05-01 10:00:00", "CPU über 90%");
  std::string a2 = add_alarm(db, 7, 1, "cleared", 0, "2024-05-01 10:05:00", "wieder gut");
  // Definition 2 is normally not wanted by this host's profile; without this change the third
  // alarm would get no row.
  db.exec("UPDATE AlarmProfile2AlarmDef SET notify = 1 WHERE alarmId = 2");
  std::string a3 = add_alarm(db, 7, 2, "active", 0, "2024-05-01 10:06:00", "Link weg");

  DirectMonitor m(db);
  ASSERT_EQ(alerts_manager(m.db()), 0) << m.log();
  // The recipient part of the message: the network's contact comes first, then the profile's,
  // joined by a comma without a space.
  const std::string fixed = "|noc@example.net,ops@example.net|";
  auto r1 = queued(a1);
  ASSERT_EQ(r1.size(), 1u) << m.log();
  EXPECT_EQ(r1[0][3].value_or("NULL"), "Alarm " + a1 + ": CPU-Last (aktiv) auf Turm Süd");
  // Location is NULL and becomes the template's nullValue "n/a". The same text replaces %nosuch%
  // and the whole %[ at ]Location%, prefix included, and "100%%" shrinks to "100%".
  EXPECT_EQ(r1[0][4].value_or("NULL"),
            a1 + "|1" + fixed + "2024-05-01 10:00:00|CPU über 90%|42.5|Turm Süd|n/a|SN7|2.1|"
                 "00:11:22:33:44:17|10.0.0.1|Nord|Support: 10 days left|CPU-Last|aktiv|n/a|n/a|"
                 "100%");
  auto r2 = queued(a2);
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0][3].value_or("NULL"), "Alarm " + a2 + ": CPU-Last (behoben) auf Turm Süd");
  // An untranslated definition name is used as it is.
  auto r3 = queued(a3);
  ASSERT_EQ(r3.size(), 1u);
  EXPECT_EQ(r3[0][3].value_or("NULL"), "Alarm " + a3 + ": link_down (aktiv) auf Turm Süd");
}

// With a host but no alarm the pass still runs its updates and closes its connection, but skips
// the template lookup.
TEST_F(AlertQueueing, NoNewAlarmsReadsNoTemplate) {
  add_host(db, 1, 1, 1);
  DirectMonitor m(db);
  ASSERT_EQ(alerts_manager(m.db()), 0);
  EXPECT_FALSE(m.logged("FROM EmailTemplates")) << m.log();
  // Four updates in the pass report that they changed nothing. Adding or removing an update
  // statement there changes this number.
  EXPECT_EQ(m.count("Updated 0 rows\n"), 4) << m.log();
  EXPECT_TRUE(m.logged("Closed connection to database backend\n"));
}

TEST_F(AlertQueueing, UnusableTemplateKeepsAlarmsForTheNextPass) {
  struct Case {
    const char *name;
    // Runs after the alarm is added and before the pass, so the alarm itself is good and only the
    // template is unusable.
    const char *setup;
  } cases[] = {
      {"no template at all", "DELETE FROM EmailTemplates"},
      {"only another language's", "DELETE FROM EmailTemplates WHERE languageId = 2"},
      {"NULL subject", "UPDATE EmailTemplates SET subject = NULL"},
      {"NULL message", "UPDATE EmailTemplates SET message = NULL"},
  };
  for (const Case &c : cases) {
    // Each setup damages the templates, so every case starts from its own seeded database.
    TestDatabase fresh;
    seed_alert_world(fresh);
    seed_alert_template(fresh);
    add_host(fresh, 1, 2, 1);
    std::string a = add_alarm(fresh, 1, 1, "active");
    fresh.exec(c.setup);
    {
      DirectMonitor m(fresh);
      EXPECT_EQ(alerts_manager(m.db()), -1) << c.name;
      // The alarm was selected (0 to 1) before the template turned out to be unusable, and it
      // stays there instead of moving on to 2.
      EXPECT_EQ(fresh.scalar("SELECT emailed FROM Alarms WHERE id = " + a).value_or("?"), "1")
          << c.name;
      EXPECT_EQ(fresh.count("EmailQueue"), 0) << c.name;
      EXPECT_TRUE(m.logged("Did not successfully process all alerts in alerts_manager"))
          << c.name << m.log();
    }
  }
}

TEST_F(AlertQueueing, AlarmsKeptAtOneAreQueuedOnceTheTemplateExists) {
  add_host(db, 1, 2, 1);
  std::string a = add_alarm(db, 1, 1, "active");
  db.exec("UPDATE EmailTemplates SET subject = NULL WHERE languageId = 2");
  DirectMonitor m(db);
  EXPECT_EQ(alerts_manager(m.db()), -1);
  EXPECT_EQ(emailed(a), "1");
  db.exec("UPDATE EmailTemplates SET subject = 'Neu: %Name%' WHERE languageId = 2");
  // The second pass finds the alarm at 1, not 0, and must pick it up all the same. Taking only new
  // alarms would lose this notification.
  EXPECT_EQ(alerts_manager(m.db()), 0) << m.log();
  EXPECT_EQ(emailed(a), "2");
  auto rows = queued(a);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][3].value_or("NULL"), "Neu: ap-1");
}

// Both templates match type 1 and language 2, and the seeded one was inserted first. The row left
// over from that lookup must not disturb later statements on the same connection, which the three
// inserts that follow would show.
TEST_F(AlertQueueing, FirstOfTwoTemplatesIsUsedAndConnectionStaysUsable) {
  db.exec("INSERT INTO EmailTemplates (type, languageId, subject, message, nullValue) VALUES "
          "(1, 2, 'second', 'second', '-')");
  add_host(db, 1, 2, 1);
  std::vector<std::string> alarms;
  for (int i = 0; i < 3; ++i) alarms.push_back(add_alarm(db, 1, 1, "active"));
  DirectMonitor m(db);
  ASSERT_EQ(alerts_manager(m.db()), 0) << m.log();
  for (const std::string &a : alarms) {
    auto rows = queued(a);
    ASSERT_EQ(rows.size(), 1u) << m.log();
    EXPECT_EQ(rows[0][3].value_or("NULL"), "CPU-Last auf ap-1");
    EXPECT_EQ(emailed(a), "2");
  }
}

TEST_F(AlertQueueing, OneFailingInsertDoesNotStopTheOthers) {
  add_host(db, 1, 2, 1);
  std::string a1 = add_alarm(db, 1, 1, "active");
  std::string a2 = add_alarm(db, 1, 1, "active");
  std::string a3 = add_alarm(db, 1, 1, "active");
  // The trigger compares alarmId with a2, so the server rejects that one insert and accepts the
  // ones before and after it.
  db.exec("CREATE TRIGGER refuse_one BEFORE INSERT ON EmailQueue FOR EACH ROW "
          "IF NEW.alarmId = " + a2 + " THEN SIGNAL SQLSTATE '45000' "
          "SET MESSAGE_TEXT = 'refused by test'; END IF");
  DirectMonitor m(db);
  // A single refused insert does not make the pass fail; it is reported in the log only.
  ASSERT_EQ(alerts_manager(m.db()), 0) << m.log();
  EXPECT_EQ(queued(a1).size(), 1u);
  EXPECT_TRUE(queued(a2).empty());
  EXPECT_EQ(queued(a3).size(), 1u);
  // The refused alarm also ends at 2. It is therefore not selected again, and the log line checked
  // next is the trace it leaves.
  for (const std::string &a : {a1, a2, a3}) EXPECT_EQ(emailed(a), "2");
  EXPECT_EQ(m.count("Unable to queue alert notification email: "), 1) << m.log();
  EXPECT_TRUE(m.logged("refused by test")) << m.log();
}

TEST_F(AlertQueueing, QueueingReportsFailuresAndFetchesTemplate) {
  add_host(db, 1, 2, 1);
  add_alarm(db, 1, 1, "active");
  add_alarm(db, 1, 1, "active");
  // queue_alert_emails is called directly here, without the step that selects alarms, so the test
  // sets the selected state itself.
  db.exec("UPDATE Alarms SET emailed = 1");
  db.exec("CREATE TRIGGER refuse_all BEFORE INSERT ON EmailQueue FOR EACH ROW "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no'");
  DirectMonitor m(db);
  // alerts_manager opens and closes the connection by itself; calling its parts alone needs this
  // pair of monitor_connect and monitor_close.
  ASSERT_EQ(monitor_connect(m.db()), 0);
  // The result is the number of inserts that failed: both alarms are refused by the trigger, which
  // gives 2.
  EXPECT_EQ(queue_alert_emails(m.db()), 2);
  email_template *t = fetch_email_template(m.db(), m.db()->task_pool);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->subject, "%AlertName% auf %Name%");
  EXPECT_STREQ(t->message, "%Name% (%Location%): %Message%");
  EXPECT_STREQ(t->nullValue, "n/a");
  monitor_close(m.db());
}

TEST_F(AlertQueueing, RealMonitorQueuesNewAlarms) {
  add_host(db, 1, 1, 1);
  std::string a = add_alarm(db, 1, 1, "active");
  MonitorProcess p(db);
  ASSERT_EQ(p.run_one_pass(), 0) << p.log();
  EXPECT_EQ(emailed(a), "2");
  // No mail server is set up: the row stays queued for a later pass.
  auto rows = db.query("SELECT `to`, subject, state FROM EmailQueue WHERE alarmId = " + a);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].value_or(""), "noc@example.net,ops@example.net");
  EXPECT_EQ(rows[0][1].value_or(""), "CPU-Last auf ap-1");
  // State 1 and not 0 as in the tests above: the full pass also runs the mail sender, which claims
  // the row before it finds that no server is set.
  EXPECT_EQ(rows[0][2].value_or(""), "1");
  EXPECT_TRUE(p.logged("No e-mail sent: SmtpServer is missing in SystemSettings")) << p.log();
}

}  // namespace

namespace {

// The alert query fails while its rows are fetched (the host summary of the
// second host raises an error): no alarm may be marked processed, since the
// rest of the selected alarms were never read; they are queued next pass.
TEST_F(AlertQueueing, AlertQueryFailingWhileFetchedMarksNothingProcessed) {
  add_host(db, 1, 1, 1);
  add_host(db, 2, 1, 1);
  std::string a1 = add_alarm(db, 1, 1, "active");
  std::string a2 = add_alarm(db, 2, 1, "active");
  // The function raises an error for host 2 and answers normally for host 1, so the query itself
  // starts well and breaks while rows are read.
  db.exec("CREATE OR REPLACE FUNCTION host_customer_services_status_summary(h INT, sep VARCHAR(16))"
          " RETURNS TEXT READS SQL DATA BEGIN IF h = 2 THEN SIGNAL SQLSTATE '45000' SET "
          "MESSAGE_TEXT = 'summary failed'; END IF; RETURN 'none'; END");
  DirectMonitor m(db);
  EXPECT_EQ(alerts_manager(m.db()), -1) << m.log();
  EXPECT_TRUE(m.logged("Reading the rows failed: summary failed\n")) << m.log();
  EXPECT_EQ(emailed(a1), "1");
  EXPECT_EQ(emailed(a2), "1");
  EXPECT_EQ(db.count("EmailQueue"), 0);

  db.exec("CREATE OR REPLACE FUNCTION host_customer_services_status_summary(h INT, sep VARCHAR(16))"
          " RETURNS TEXT READS SQL DATA RETURN 'none'");
  // Both alarms are still at 1, so the repaired function is enough for this pass to queue each of
  // them once.
  EXPECT_EQ(alerts_manager(m.db()), 0) << m.log();
  EXPECT_EQ(emailed(a1), "2");
  EXPECT_EQ(emailed(a2), "2");
  EXPECT_EQ(queued(a1).size(), 1u);
  EXPECT_EQ(queued(a2).size(), 1u);
}

}  // namespace
