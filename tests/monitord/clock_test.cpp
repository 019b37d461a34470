// Intervals and deadlines of the real monitor against a wall clock that is
// stepped while it runs (libfaketime): the pass sleep does not stall when the
// clock goes back, and a mailer is not killed early when it goes forward.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "alert_mail_fixture.h"
#include "fake_clock.h"
#include "monitor_process.h"
#include "smtp_sink.h"

using namespace zelk_test;

namespace {

std::string mailer_path() {
  const char *dir = std::getenv("ZELK_BINARY_DIR");
  const char *path = std::getenv("PATH");
  return std::string(dir ? dir : ZELK_BINARY_DIR) + "/mailsend:" + (path ? path : "/usr/bin:/bin");
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(MonitorClock, WallClockSteppedBackDoesNotStallThePassSleep) {
  TestDatabase db;
  db.exec("INSERT INTO Hosts (id, hbinterval) VALUES (1, 2)");  // poll interval 2 s
  MonitorProcess m(db);
  std::string offset = m.dir() + "/clock";
  set_clock_offset(offset, "+0");
  m.start({"-f", "-vv"}, fake_clock_env(offset));
  ASSERT_TRUE(m.wait_for("Pass done\n")) << m.log();
  // In the sleep after the first pass: one hour back.
  set_clock_offset(offset, "-3600");
  auto stepped = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.wait_for("Loop START", 2, 15)) << m.log();
  EXPECT_LT(seconds_since(stepped), 5);
  EXPECT_EQ(m.stop(SIGTERM), 0);
}

TEST(MonitorClock, WallClockSteppedForwardDoesNotKillTheMailerEarly) {
  TestDatabase db;
  seed_alert_world(db);
  add_host(db, 1, 2, 2, "alpha");
  SmtpSink sink;
  sink.hang(true);  // the mailer waits for a greeting until the monitor's limit
  db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('SmtpServer', '127.0.0.1'), "
          "('SmtpServerPort', '" + std::to_string(sink.port()) + "'), "
          "('FromEmail', 'monitor@zelk.example')");
  std::string alarm = add_alarm(db, 1, 1, "active", 0, "2024-05-01 10:00:00", "m", 2);
  db.exec("INSERT INTO EmailQueue (event, alarmId, networkId, `to`, subject, message) VALUES "
          "('alert', " + alarm + ", 2, 'ops@example.net', 's', 'm')");
  MonitorProcess m(db);
  std::string offset = m.dir() + "/clock";
  set_clock_offset(offset, "+0");
  std::vector<std::string> env = fake_clock_env(offset);
  env.push_back("PATH=" + mailer_path());
  env.push_back("ZELK_MAILSEND_TIMEOUT=4");
  m.start({"-f", "-vv"}, env);
  ASSERT_TRUE(m.wait_for("Sending email to ops@example.net\n")) << m.log();
  // While the mailer runs: one hour forward.
  set_clock_offset(offset, "+3600");
  auto stepped = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.wait_for("mailsend did not finish within 4 seconds and was killed", 1, 20))
      << m.log();
  EXPECT_GT(seconds_since(stepped), 2.5) << m.log();
  EXPECT_EQ(m.stop(SIGTERM), 0);
  EXPECT_EQ(db.count("EmailQueue WHERE state = 1"), 1);
}

}  // namespace
