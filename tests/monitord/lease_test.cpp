// One active monitor per database: two real monitors on one test database
// (from the usual test-database helpers, so the same test runs against a
// cluster when the helpers point there), the lease row they share, the
// stand-by one taking over, and no alarm or alert e-mail twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "alert_mail_fixture.h"
#include "monitor_process.h"
#include "smtp_sink.h"

using namespace zelk_test;

namespace {

// The PATH under which the monitors find the built mailsend.
std::string mailer_path() {
  const char *dir = std::getenv("ZELK_BINARY_DIR");
  const char *path = std::getenv("PATH");
  return std::string(dir ? dir : ZELK_BINARY_DIR) + "/mailsend:" + (path ? path : "/usr/bin:/bin");
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

constexpr int kLeaseSeconds = 5;
constexpr int kPollSeconds = 1;  // the smallest heartbeat interval of the hosts below

class MonitorLease : public ::testing::Test {
 protected:
  MonitorLease() {
    // A host that is down at the first pass: one down alarm, one alert
    // e-mail to its network's contact and its profile's address.
    seed_alert_world(db);
    seed_alert_template(db);
    db.exec("INSERT INTO AlarmProfile2AlarmDef (alarmProfileId, alarmId, notify, severity) "
            "VALUES (1, 9, 1, 'critical')");
    db.exec("INSERT INTO AlarmMessageTemplates (alarmName, value, languageId, message) VALUES "
            "('up_and_down', 1, 2, 'weg'), ('up_and_down', 0, 2, 'wieder da')");
    add_host(db, 1, 1, 1, "lost");
    db.exec("UPDATE Hosts SET hbinterval = " + std::to_string(kPollSeconds) +
            ", lastContact = NOW() - INTERVAL 1 HOUR WHERE id = 1");
    db.exec("UPDATE Networks SET lostHeartbeatThreshold = 5 WHERE id = 1");
    db.exec("INSERT INTO Host2Alarm (hostid, alarmid, ignoreEndTime) VALUES "
            "(1, 9, NOW() - INTERVAL 1 DAY)");
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('SmtpServer', '127.0.0.1'), "
            "('SmtpServerPort', '" + std::to_string(sink.port()) + "'), "
            "('FromEmail', 'monitor@zelk.example')");
  }
  std::string config() const {
    return "zelkLeaseSeconds " + std::to_string(kLeaseSeconds) + "\n";
  }
  void start(MonitorProcess &m) { m.start({"-f", "-vv"}, {"PATH=" + mailer_path()}); }
  bool wait_for_mail(size_t n, double timeout_s = 20) {
    auto t = std::chrono::steady_clock::now();
    while (sink.messages().size() < n && seconds_since(t) < timeout_s)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return sink.messages().size() >= n;
  }

  TestDatabase db;
  SmtpSink sink;
};

TEST_F(MonitorLease, StandByMonitorTakesOverAfterTheHolderIsKilled) {
  MonitorProcess a(db, config());
  start(a);
  ASSERT_TRUE(a.wait_for("Holding the monitor lease as ")) << a.log();
  MonitorProcess b(db, config());
  start(b);
  ASSERT_TRUE(b.wait_for("Standing by: the monitor lease is held by ")) << b.log();
  ASSERT_TRUE(wait_for_mail(1)) << a.log();
  // The holder goes on pass after pass; the other one does none and says
  // so only once.
  int passes = a.count("Pass done\n");
  ASSERT_TRUE(a.wait_for("Pass done\n", passes + 3)) << a.log();
  EXPECT_FALSE(b.logged("Loop START")) << b.log();
  EXPECT_EQ(b.count("Standing by: "), 1) << b.log();
  EXPECT_NE(b.log().find("Standing by: the monitor lease is held by "), std::string::npos);
  EXPECT_NE(b.log().find("(pid " + std::to_string(a.pid()) + ") until "), std::string::npos)
      << b.log();

  EXPECT_EQ(a.stop(SIGKILL), 128 + SIGKILL);
  auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.wait_for("Holding the monitor lease as ", 1, 3 * kLeaseSeconds)) << b.log();
  // Within the lease (the pass's margin plus its sleep) and one more poll,
  // with room for a loaded machine.
  EXPECT_LT(seconds_since(killed), kLeaseSeconds + 2 * kPollSeconds + 4) << b.log();
  ASSERT_TRUE(b.wait_for("Pass done\n", 3)) << b.log();

  // The host went down once: one alarm, one e-mail, whoever ran the passes.
  EXPECT_EQ(db.count("Alarms"), 1);
  EXPECT_EQ(sink.messages().size(), 1u);
  EXPECT_EQ(db.count("EmailQueue"), 0);
  EXPECT_EQ(b.stop(SIGTERM), 0) << b.log();
  EXPECT_TRUE(b.logged("Gave the monitor lease back\n")) << b.log();
}

// A holder that dies between its marking and its alarms leaves hosts whose
// isDown changed and whose alarms never came; the next pass's marking finds
// nothing to change. The monitor that takes the lease over looks for such
// hosts in its first pass as holder, also when it held the lease before:
// here the lease is taken from it for a while, and meanwhile host 2 is left
// marked down without its alarm, as such a holder leaves it.
TEST_F(MonitorLease, RetakenLeaseRaisesTheAlarmsAHolderLeftWaiting) {
  MonitorProcess a(db, config());
  start(a);
  ASSERT_TRUE(a.wait_for("Holding the monitor lease as ")) << a.log();
  ASSERT_TRUE(wait_for_mail(1)) << a.log();
  ASSERT_TRUE(a.wait_for("Pass done\n", a.count("Pass done\n") + 1)) << a.log();
  db.exec("UPDATE MonitorLease SET holderHost = 'elsewhere', holderPid = 1, "
          "holderToken = 'elsewhere0000000', expiresAt = UNIX_TIMESTAMP() + 4 WHERE id = 1");
  ASSERT_TRUE(a.wait_for("Standing by: the monitor lease is held by elsewhere")) << a.log();
  add_host(db, 2, 1, 1, "left");
  db.exec("UPDATE Hosts SET hbinterval = " + std::to_string(kPollSeconds) +
          ", lastContact = NOW() - INTERVAL 1 HOUR, isDown = 1, lastState = 0 WHERE id = 2");
  db.exec("INSERT INTO Host2Alarm (hostid, alarmid, ignoreEndTime) VALUES "
          "(2, 9, NOW() - INTERVAL 1 DAY)");

  ASSERT_TRUE(a.wait_for("Holding the monitor lease as ", 2, 20)) << a.log();
  ASSERT_TRUE(a.wait_for("Created 1 alarms\n", 2)) << a.log();
  // The states are taken over by the statement after the alarms.
  ASSERT_TRUE(a.wait_for("Updated 1 hosts\n", 2)) << a.log();
  EXPECT_TRUE(a.logged("Raising the up/down alarms that earlier state changes still wait for\n"));
  EXPECT_EQ(db.count("Alarms WHERE hostid = 2 AND alarmid = 9 AND status = 'active'"), 1);
  EXPECT_EQ(db.scalar("SELECT lastState FROM Hosts WHERE id = 2").value_or("?"), "1");
  EXPECT_EQ(db.count("Alarms"), 2);
  EXPECT_EQ(a.stop(SIGTERM), 0) << a.log();
}

TEST_F(MonitorLease, StartedTogetherOnlyOneRunsPasses) {
  MonitorProcess a(db, config()), b(db, config());
  start(a);
  start(b);
  auto t = std::chrono::steady_clock::now();
  while (!a.logged("Holding the monitor lease") && !b.logged("Holding the monitor lease") &&
         seconds_since(t) < 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  MonitorProcess &holder = a.logged("Holding the monitor lease") ? a : b;
  MonitorProcess &other = &holder == &a ? b : a;
  ASSERT_TRUE(holder.wait_for("Pass done\n", 4)) << holder.log();
  ASSERT_TRUE(other.wait_for("Standing by: ")) << other.log();
  EXPECT_FALSE(other.logged("Holding the monitor lease")) << other.log();
  EXPECT_FALSE(other.logged("Loop START")) << other.log();
  ASSERT_TRUE(wait_for_mail(1));
  EXPECT_EQ(db.count("Alarms"), 1);

  // A holder that stops gives the lease back: the other takes over at its
  // next poll, without waiting for the lease to run out.
  EXPECT_EQ(holder.stop(SIGTERM), 0);
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(other.wait_for("Holding the monitor lease as ", 1, 10)) << other.log();
  EXPECT_LT(seconds_since(stopped), kLeaseSeconds);  // not the lease's run-out
  ASSERT_TRUE(other.wait_for("Pass done\n", 2)) << other.log();
  EXPECT_EQ(db.count("Alarms"), 1);
  EXPECT_EQ(sink.messages().size(), 1u);
}

TEST(MonitorLeaseTable, MissingTableOrRowEndsTheMonitorAtStart) {
  struct Case {
    const char *change;
    const char *config;
    int status;
    const char *message;
  } cases[] = {
      {"DROP TABLE MonitorLease", "", 1,
       "The monitor lease table MonitorLease is missing: add it from db/schema.sql"},
      {"DELETE FROM MonitorLease", "", 1, "The monitor lease row (id 1) is missing"},
      {"DROP TABLE MonitorLease", "zelkActiveLease off\n", 0,
       "The monitor lease is off: this monitor runs its passes without it\n"},
      {"DO 1", "zelkActiveLease maybe\n", 1, "zelkActiveLease must be on or off, not 'maybe'\n"},
      {"DO 1", "zelkLeaseSeconds 2\n", 1,
       "zelkLeaseSeconds must be a number of seconds from 5 to 3600, not '2'\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.change + std::string(" / ") + c.config);
    TestDatabase db;
    db.exec(c.change);
    MonitorProcess m(db, c.config);
    if (c.status == 0) {
      EXPECT_EQ(m.run_one_pass(), 0) << m.log();
    } else {
      m.start();
      EXPECT_EQ(m.wait_exit(20), c.status) << m.log();
      EXPECT_FALSE(m.logged("Loop START")) << m.log();
    }
    EXPECT_TRUE(m.logged(c.message)) << m.log();
  }
}

// Every session of the monitor waits for a row lock a third of the lease,
// and never longer than the collector's sessions by default (10 s): a long
// lease must not keep a statement waiting past the server's own 50 s.
TEST(MonitorLeaseTable, RowLockWaitIsAThirdOfTheLeaseAtMostTenSeconds) {
  struct Case {
    const char *config;
    int seconds;
  } cases[] = {{"zelkLeaseSeconds 5\n", 1}, {"zelkLeaseSeconds 6\n", 2}, {"", 10},
               {"zelkLeaseSeconds 3600\n", 10}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.config);
    TestDatabase db;
    MonitorProcess m(db, c.config);
    EXPECT_EQ(m.run_one_pass(), 0) << m.log();
    int opened = m.count("Opened connection to database backend\n");
    EXPECT_GE(opened, 5);
    EXPECT_EQ(m.count("Executing:\n\nSET NAMES utf8mb4, SESSION innodb_lock_wait_timeout = " +
                      std::to_string(c.seconds) + "\n"),
              opened)
        << m.log();
  }
}

}  // namespace

namespace {

// A pass longer than the lease (slow statements in two tasks: about 7 s
// against a lease of 5 s plus a 1 s sleep) renews it between the tasks, so
// the stand-by monitor never starts a pass while the holder is in one.
TEST_F(MonitorLease, SlowPassRenewsTheLeaseBetweenTasks) {
  // The marking of lost hosts takes 3 s (not the lastState update), each of
  // the two warranty statements 2 s: every task stays within the lease.
  db.exec("CREATE TRIGGER slow_hosts BEFORE UPDATE ON Hosts FOR EACH ROW "
          "SET @slept = IF(NEW.lastState = OLD.lastState, SLEEP(3), 0)");
  db.exec("CREATE OR REPLACE VIEW HostCustomerServicesView AS SELECT hostId, name, typeId, "
          "DATEDIFF(expirationDate, CURDATE()) AS daysRemain, expirationDate "
          "FROM HostCustomerServices, (SELECT SLEEP(2) AS slept) AS slow");
  MonitorProcess a(db, config());
  start(a);
  ASSERT_TRUE(a.wait_for("Holding the monitor lease as ")) << a.log();
  MonitorProcess b(db, config());
  start(b);
  ASSERT_TRUE(a.wait_for("Pass done\n", 3, 60)) << a.log();
  EXPECT_FALSE(b.logged("Loop START")) << b.log();
  EXPECT_FALSE(a.logged("The monitor lease was lost")) << a.log();
  EXPECT_TRUE(b.logged("Standing by: ")) << b.log();
}

}  // namespace
