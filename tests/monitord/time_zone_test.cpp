// The liveness rule across the end of daylight-saving time, on a MariaDB
// server of this test's own whose zone is Europe/Berlin (time-zone tables
// loaded) and whose clock (libfaketime) stands just after the repeated hour:
// 2026-10-25 03:10 CET. A host last heard of 30 minutes ago, at 02:40 CET in
// the repeated hour, is read as 90 minutes old in the server's zone, because
// the server maps that local time to its first occurrence (02:40 CEST). With
// zelkDbTimeZone '+00:00' (and the heartbeat written in UTC, as the
// collector and the submitter do with their own setting) it is 30 minutes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "fake_clock.h"
#include "monitor_process.h"

using namespace zelk_test;

namespace {

// 2026-10-25 02:10:00 UTC, 03:10 CET: 70 minutes after the clocks went back.
constexpr long long kServerNow = 1792894200;

std::string sh_quoted(const std::string &s) { return "'" + s + "'"; }

class DaylightSavingServer {
 public:
  DaylightSavingServer() {
    dir_ = tmp_.path() + "/db";
    long long offset = kServerNow - static_cast<long long>(std::time(nullptr));
    std::string start = "LD_PRELOAD=" + sh_quoted(faketime_library()) + " FAKETIME=" +
                        std::to_string(offset) + " DONT_FAKE_MONOTONIC=1 " +
                        sh_quoted(source_path("tests/support/mariadb.sh")) + " start " +
                        sh_quoted(dir_) + " >/dev/null";
    started_ = std::system(start.c_str()) == 0;
    if (!started_) {
      ADD_FAILURE() << "cannot start a MariaDB server with a fake clock in " << dir_;
      return;
    }
    std::string client = "mariadb --no-defaults --user=root --socket=" + sh_quoted(dir_ + "/sock");
    if (std::system(("mariadb-tzinfo-to-sql /usr/share/zoneinfo 2>/dev/null | " + client +
                     " mysql")
                        .c_str()) != 0 ||
        std::system((client + " -e \"SET GLOBAL time_zone = 'Europe/Berlin'\"").c_str()) != 0)
      ADD_FAILURE() << "cannot load the time-zone tables into the test server";
  }
  ~DaylightSavingServer() {
    if (started_)
      std::system((sh_quoted(source_path("tests/support/mariadb.sh")) + " stop " + sh_quoted(dir_))
                      .c_str());
  }
  const std::string &dir() const { return dir_; }

 private:
  TempDir tmp_;
  std::string dir_;
  bool started_ = false;
};

// Points the test-database helpers at another server for one scope.
class ScopedServer {
 public:
  explicit ScopedServer(const std::string &dir) {
    const char *old = std::getenv("ZELK_TEST_DB_DIR");
    old_ = old ? old : "";
    setenv("ZELK_TEST_DB_DIR", dir.c_str(), 1);
  }
  ~ScopedServer() { setenv("ZELK_TEST_DB_DIR", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(LivenessTimeZone, NoFalseDownAlarmAfterTheRepeatedHourWithUtcSessions) {
  DaylightSavingServer server;
  ScopedServer use(server.dir());
  struct Case {
    const char *name;
    const char *config;        // the monitor's configuration
    const char *writer_zone;   // the heartbeat writer's session zone, "" for the server's
    const char *is_down;
    long alarms;
  } cases[] = {
      {"server's zone (the false down alarm)", "", "", "1", 1},
      {"UTC sessions", "zelkDbTimeZone +00:00\n", "+00:00", "0", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    ASSERT_EQ(db.scalar("SELECT @@global.time_zone").value_or(""), "Europe/Berlin");
    db.exec("INSERT INTO AlarmDefinition (id, name) VALUES (9, 'up_and_down')");
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('SystemLanguageId', '1')");
    db.exec("INSERT INTO AlarmMessageTemplates (alarmName, value, languageId, message) VALUES "
            "('up_and_down', 1, 1, 'down'), ('up_and_down', 0, 1, 'up')");
    // Heartbeats every 10 minutes, lost after 5 misses: 30 minutes is fine.
    if (*c.writer_zone) db.exec(std::string("SET time_zone = '") + c.writer_zone + "'");
    db.exec("INSERT INTO Hosts (id, hbinterval, lastContact) VALUES "
            "(1, 600, NOW() - INTERVAL 30 MINUTE)");
    db.exec("INSERT INTO Host2Alarm (hostid, alarmid, ignoreEndTime) VALUES "
            "(1, 9, NOW() - INTERVAL 1 DAY)");
    MonitorProcess m(db, c.config);
    ASSERT_EQ(m.run_one_pass(), 0) << m.log();
    EXPECT_EQ(db.scalar("SELECT isDown FROM Hosts WHERE id = 1").value_or("?"), c.is_down)
        << m.log();
    EXPECT_EQ(db.count("Alarms"), c.alarms);
  }
}

}  // namespace
