// The monitor's metrics file, written by the real zelk-monitord after its pass.
#include <gtest/gtest.h>
#include <signal.h>

#include <apr_time.h>

#include <fstream>
#include <map>
#include <string>

#include "metrics_file.h"
#include "monitor_process.h"

using namespace zelk_test;

namespace {

// "name{labels}" -> value of a metrics file (comments skipped).
std::map<std::string, double> read_metrics(const std::string &path) {
  // A file that cannot be opened yields an empty map rather than an error, so callers notice it
  // only through values they expect to be non-zero.
  std::map<std::string, double> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the last space keeps label values that contain spaces inside the key:
    // `x{kind="a b"} 2` gives the key `x{kind="a b"}` and the value 2.
    std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

TEST(MonitorMetrics, PassWritesWhatItDid) {
  TestDatabase db;
  db.exec("INSERT INTO AlarmDefinition (id, name) VALUES (9, 'up_and_down')");
  db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('SystemLanguageId', '1')");
  db.exec("INSERT INTO AlarmMessageTemplates (alarmName, value, languageId, message) VALUES "
          "('up_and_down', 1, 1, 'Device down (%value%)'), "
          "('up_and_down', 0, 1, 'Device up (%value%)')");
  // Two hosts go down, one stays up.
  for (int id : {1, 2, 3}) {
    // Hosts 1 and 2 were last heard from 400 s ago, over six of their 60 s intervals; host 3, at
    // 10 s, is still within its first.
    int ago = id == 3 ? 10 : 400;
    db.exec("INSERT INTO Hosts (id, hbinterval, lastContact) VALUES (" + std::to_string(id) +
            ", 60, NOW() - INTERVAL " + std::to_string(ago) + " SECOND)");
    db.exec("INSERT INTO Host2Alarm (hostid, alarmid, ignoreEndTime) VALUES (" +
            std::to_string(id) + ", 9, NOW() - INTERVAL 1 DAY)");
  }
  TempDir out;
  const std::string path = out.path() + "/monitor.prom";
  MonitorProcess m(db, std::string(kConfigMetricsFile) + " " + path + "\n");
  // Taken before the start, and `after` once the process has stopped, so the two enclose the whole
  // pass.
  apr_time_t before = apr_time_now();
  m.start();
  ASSERT_TRUE(m.wait_for("Pass done\n")) << m.log();
  // Written when the pass ended, before the loop logs it.
  auto during = read_metrics(path);
  EXPECT_EQ(m.stop(SIGTERM), 0) << m.log();
  apr_time_t after = apr_time_now();
  ASSERT_TRUE(m.logged("Lost 2 devices\n")) << m.log();
  ASSERT_TRUE(m.logged("Created 2 alarms\n")) << m.log();

  EXPECT_EQ(during["zelk_monitor_passes_total"], 1);
  EXPECT_EQ(during["zelk_monitor_hosts_marked_total"], 2);
  EXPECT_EQ(during["zelk_monitor_alarms_raised_total{kind=\"up_down\"}"], 2);
  // operator[] yields 0 for an absent key, so the zero checks also pass when the line is missing;
  // the non-zero ones need it present.
  EXPECT_EQ(during["zelk_monitor_alarms_raised_total{kind=\"warranty\"}"], 0);
  EXPECT_EQ(during["zelk_monitor_emails_total{result=\"sent\"}"], 0);
  EXPECT_EQ(during["zelk_monitor_pushes_total{result=\"failed\"}"], 0);
  EXPECT_EQ(during["zelk_monitor_lease_held"], 1);
  // apr_time_sec drops the fraction, so a start at 100.9 s still admits a pass end written as 100.
  EXPECT_GE(during["zelk_monitor_last_pass_end_time_seconds"], apr_time_sec(before));
  EXPECT_LE(during["zelk_monitor_last_pass_end_time_seconds"], apr_time_sec(after));
  EXPECT_GT(during["zelk_monitor_last_pass_duration_seconds"], 0);
  // The cast comes before the division to keep fractions: 1500000 microseconds become 1.5 s, not
  // 1.
  EXPECT_LT(during["zelk_monitor_last_pass_duration_seconds"],
            static_cast<double>(after - before) / APR_USEC_PER_SEC);
  EXPECT_EQ(m.count("metrics file"), 0) << m.log();
}

TEST(MonitorMetrics, UnwritableFileIsLoggedAndThePassesGoOn) {
  TestDatabase db;
  // The parent folder does not exist, so creating the file fails whatever the user's permissions.
  MonitorProcess m(db, std::string(kConfigMetricsFile) + " /nonexistent-folder/monitor.prom\n");
  m.start();
  ASSERT_TRUE(m.wait_for("Pass done\n")) << m.log();
  EXPECT_EQ(m.stop(SIGTERM), 0) << m.log();
  // Without hosts the poll interval is 60 s, so the stop signal comes during the first sleep and
  // one pass leaves one message.
  EXPECT_EQ(m.count("Cannot write the metrics file /nonexistent-folder/monitor.prom"), 1)
      << m.log();
}

}  // namespace
