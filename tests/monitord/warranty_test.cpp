// The warranty task of the real monitor: warning and expiry alarms from the
// customer services of hosts, each raised once per service and window.
#include <gtest/gtest.h>
#include <signal.h>

#include "monitor_process.h"

using namespace zelk_test;

namespace {

class Warranty : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO AlarmDefinition (id, name) VALUES (9, 'up_and_down'), "
            "(21, 'warranty_warning'), (22, 'warranty_expired')");
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('SystemLanguageId', '3')");
    db.exec("INSERT INTO AlarmMessageTemplates (alarmName, languageId, message) VALUES "
            "('warranty_warning', 3, 'Warranty %warranty% ends in %value% days'),"
            "('warranty_expired', 3, 'Warranty %warranty% expired %value% days ago'),"
            "('warranty_warning', 1, 'other language')");
    db.exec("INSERT INTO Hosts (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  }

  // A service of `host` and type `type` that expires `days` days from today.
  void add_service(int host, int type, const std::string &name, int days) {
    db.exec("INSERT INTO HostCustomerServices (hostId, name, typeId, expirationDate) VALUES (" +
            std::to_string(host) + ", '" + name + "', " + std::to_string(type) +
            ", CURDATE() + INTERVAL " + std::to_string(days) + " DAY)");
  }

  void one_pass() {
    MonitorProcess m(db);
    ASSERT_EQ(m.run_one_pass(), 0) << m.log();
    last_log = m.log();
  }

  std::vector<Row> alarms() {
    return db.query(
        "SELECT hostid, alarmid, msg, cleared, emailed, status, value, secondaryValue "
        "FROM Alarms ORDER BY hostid, secondaryValue, alarmid");
  }

  TestDatabase db;
  std::string last_log;
};

TEST_F(Warranty, WindowsAndValues) {
  add_service(1, 1, "Gold", 30);
  add_service(1, 2, "Silver", 31);
  add_service(2, 1, "Gold", 12);
  add_service(2, 2, "Silver", 0);
  add_service(3, 1, "Gold", -1);
  add_service(3, 2, "Silver", -400);
  one_pass();
  auto rows = alarms();
  ASSERT_EQ(rows.size(), 5u) << last_log;
  EXPECT_EQ(rows[0], Row({"1", "21", "Warranty Gold ends in 30 days", "0", "0", "active", "30", "1"}));
  EXPECT_EQ(rows[1], Row({"2", "21", "Warranty Gold ends in 12 days", "0", "0", "active", "12", "1"}));
  EXPECT_EQ(rows[2], Row({"2", "21", "Warranty Silver ends in 0 days", "0", "0", "active", "0", "2"}));
  EXPECT_EQ(rows[3], Row({"3", "22", "Warranty Gold expired -1 days ago", "0", "0", "active", "-1", "1"}));
  EXPECT_EQ(rows[4], Row({"3", "22", "Warranty Silver expired -400 days ago", "0", "0", "active", "-400", "2"}));

  // Raised once: later passes add nothing.
  one_pass();
  one_pass();
  EXPECT_EQ(db.count("Alarms"), 5);
}

// The summary the alert e-mails carry: a host's services by name with the
// days left the view gives them, or "expired", and nothing for a host without
// any.
TEST_F(Warranty, SummaryOfAHostsServicesAsTheViewGivesThem) {
  add_service(1, 2, "Silver", 0);
  add_service(1, 1, "Gold", 30);
  add_service(1, 3, "Bronze", -1);
  add_service(2, 1, "Gold", 400);
  db.exec("INSERT INTO HostCustomerServices (hostId, name, typeId, expirationDate) VALUES "
          "(3, 'Today', 1, CURDATE())");
  struct Case {
    int host;
    const char *summary;
  } cases[] = {
      {1, "Bronze: expired; Gold: 30 days left; Silver: 0 days left"},
      {2, "Gold: 400 days left"},
      {3, "Today: 0 days left"},
      {4, ""},
  };
  for (const Case &c : cases) {
    const std::string h = std::to_string(c.host);
    EXPECT_EQ(db.scalar("SELECT host_customer_services_status_summary(" + h + ", NULL)")
                  .value_or("NULL"),
              c.summary)
        << "host " << h;
    // The same text from the view the warranty alarms are raised from.
    EXPECT_EQ(db.scalar("SELECT IFNULL(GROUP_CONCAT(CONCAT(name, ': ', IF(daysRemain < 0, "
                        "'expired', CONCAT(daysRemain, ' days left'))) ORDER BY name "
                        "SEPARATOR '; '), '') FROM HostCustomerServicesView WHERE hostId = " +
                        h)
                  .value_or("NULL"),
              c.summary)
        << "host " << h;
  }
}

TEST_F(Warranty, ExpiryAfterAWarningAndWarningsDoNotSuppressEachOtherAcrossTypes) {
  add_service(1, 1, "Gold", 20);
  add_service(1, 2, "Silver", 20);
  one_pass();
  EXPECT_EQ(db.count("Alarms WHERE alarmid = 21"), 2);
  // Service 1 expires: the warning does not hold back the expiry alarm.
  db.exec("UPDATE HostCustomerServices SET expirationDate = CURDATE() - INTERVAL 1 DAY "
          "WHERE typeId = 1");
  one_pass();
  auto rows = alarms();
  ASSERT_EQ(rows.size(), 3u) << last_log;
  EXPECT_EQ(rows[1][1], "22");
  EXPECT_EQ(rows[1][6], "-1");
  EXPECT_EQ(rows[1][7], "1");
}

TEST_F(Warranty, RenewedServiceIsWarnedAgain) {
  // A warning raised 20 days before the old expiration date; the service was
  // then extended by a year and now ends in 30 days.
  add_service(1, 1, "Gold", 30);
  db.exec("INSERT INTO Alarms (hostid, time, alarmid, msg, status, value, secondaryValue) "
          "VALUES (1, NOW() - INTERVAL 355 DAY, 21, 'old', 'active', 20, 1)");
  // Without a renewal the warning inside the window suppresses a new one.
  add_service(2, 1, "Gold", 10);
  db.exec("INSERT INTO Alarms (hostid, time, alarmid, msg, status, value, secondaryValue) "
          "VALUES (2, NOW() - INTERVAL 5 DAY, 21, 'recent', 'active', 15, 1)");
  one_pass();
  EXPECT_EQ(db.count("Alarms WHERE hostid = 1 AND msg = 'Warranty Gold ends in 30 days'"), 1)
      << last_log;
  EXPECT_EQ(db.count("Alarms WHERE hostid = 2"), 1);
}

TEST_F(Warranty, NoTemplateInTheSystemLanguageRaisesNothing) {
  db.exec("UPDATE SystemSettings SET value = '4' WHERE `key` = 'SystemLanguageId'");
  add_service(1, 1, "Gold", 5);
  add_service(1, 2, "Silver", -5);
  one_pass();
  EXPECT_EQ(db.count("Alarms"), 0);
  // Both statements ran and inserted nothing.
  EXPECT_NE(last_log.find("'warranty_warning'"), std::string::npos);
  EXPECT_NE(last_log.find("'warranty_expired'"), std::string::npos);
}

TEST_F(Warranty, OneFailingStatementDoesNotStopTheOther) {
  // A message too long for Alarms.msg makes the warning statement fail under
  // the server's strict mode; the expiry alarm is still raised.
  db.exec("UPDATE AlarmMessageTemplates SET message = CONCAT(REPEAT('x', 300), '%value%') "
          "WHERE alarmName = 'warranty_warning'");
  add_service(1, 1, "Gold", 5);
  add_service(1, 2, "Silver", -5);
  MonitorProcess m(db);
  m.start({"-f", "-v"});
  // -v: the driver's error text (level 4) is written.
  ASSERT_TRUE(m.wait_for("Data too long")) << m.log();
  ASSERT_EQ(m.stop(SIGTERM), 0);
  auto rows = alarms();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "22");

  // Without -v the error text is not written; the pass still runs whole.
  MonitorProcess quiet(db);
  quiet.start({"-f"});
  ASSERT_TRUE(quiet.wait_for("Devices will be marked as lost after 5 heartbeat misses\n"))
      << quiet.log();
  ASSERT_EQ(quiet.stop(SIGTERM), 0);
  EXPECT_FALSE(quiet.logged("Data too long")) << quiet.log();
  EXPECT_EQ(db.count("Alarms"), 1);
}

}  // namespace
