// The submitter's metrics file: the queue directory's figures, and the real
// zelk-submitter writing its counts while it replays.
#include <signal.h>

#include <apr_general.h>
#include <apr_time.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "metrics_file.h"
#include "queue_files.h"
#include "submitter_metrics.h"
#include "submitter_process.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

// Being fixed, this queue time makes record ages predictable: the directory test passes kQueuedAt
// + 100 as the current time and expects an age of exactly 100.
constexpr long kQueuedAt = 1700000000;

// name -> value of a metrics file (comments skipped).
std::map<std::string, double> read_metrics(const std::string &path) {
  std::map<std::string, double> out;
  // A file that cannot be opened yields an empty map, so wait_metric can start polling before the
  // submitter has written anything.
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Split at the last space, so that a name containing spaces stays whole: "a b 5" gives the
    // name "a b" and the value 5.
    std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Waits until the file shows `name` at `value`; false after `timeout_s`.
bool wait_metric(const std::string &path, const std::string &name, double value,
                 double timeout_s = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = read_metrics(path);
    auto it = m.find(name);
    // find() keeps an absent name apart from a value of 0; with operator[] a wait for 0 would
    // succeed before the file exists. Exact comparison is fine here, as the values waited for are
    // small whole numbers.
    if (it != m.end() && it->second == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class SubmitterMetrics : public ::testing::Test {
 protected:
  void SetUp() override { apr_initialize(); }
  void TearDown() override { apr_terminate(); }
};

// File 7 is written first and its record is 40 seconds old at `now`; file 3 holds the records aged
// 100. The expected age of 100 therefore has to come from file 3, whatever the order of writing. A
// directory that is empty or missing counts as no files.
TEST_F(SubmitterMetrics, QueueFiguresComeFromTheLowestNumberedFile) {
  TempDir dir;
  const apr_time_t now = apr_time_from_sec(kQueuedAt + 100);
  auto empty = scan_submitter_queue(dir.path(), now);
  EXPECT_EQ(empty.files, 0);
  EXPECT_EQ(empty.oldest_age, 0);
  write_queue(dir.path(), 7, {heartbeat("SN-7", "m-7")}, kQueuedAt + 60);
  write_queue(dir.path(), 3, {heartbeat("SN-3", "m-3"), heartbeat("SN-4", "m-4")}, kQueuedAt);
  // A name outside the zelkqueue.N pattern must add neither to the file count nor to the bytes.
  append_bytes(dir.path() + "/not-a-queue-file", "xxxx");
  auto q = scan_submitter_queue(dir.path(), now);
  EXPECT_EQ(q.files, 2);
  // Opened at the end, so tellg() gives each file's size.
  std::ifstream f3(dir.path() + "/zelkqueue.3", std::ios::ate), f7(dir.path() + "/zelkqueue.7", std::ios::ate);
  EXPECT_EQ(q.bytes, static_cast<double>(f3.tellg() + f7.tellg()));
  EXPECT_EQ(q.oldest_age, 100);
  EXPECT_EQ(scan_submitter_queue(dir.path() + "/missing", now).files, 0);
}

TEST_F(SubmitterMetrics, RunningSubmitterWritesItsCounts) {
  TestDatabase db;
  db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto')");
  SubmitterProcess p(db.params());
  TempDir out;
  const std::string path = out.path() + "/submitter.prom";
  p.add_config(std::string(kConfigMetricsFile) + " " + path);
  write_queue(p.queue_dir(), 1, {heartbeat("SN-1", "m-1"), heartbeat("SN-2", "m-2")}, kQueuedAt);
  // The cut-off record is the one expected as set aside; the complete ones in files 1 and 2 make
  // the replayed total 2 + 1 = 3.
  write_raw_records(p.queue_dir(), 1, {"<heartbeat version=\"2\"><serial-number>"});
  write_queue(p.queue_dir(), 2, {heartbeat("SN-3", "m-3")}, kQueuedAt);
  p.start({"-f"});
  ASSERT_TRUE(wait_gone(p.queue_file(2))) << p.log();
  // Written once a second while the submitter waits for more.
  ASSERT_TRUE(wait_metric(path, "zelk_submitter_records_replayed_total", 3)) << p.log();
  // Waited for separately, because a metrics file that already shows 3 replayed may still count a
  // queue file.
  ASSERT_TRUE(wait_metric(path, "zelk_submitter_queue_files", 0)) << p.log();
  auto m = read_metrics(path);
  EXPECT_EQ(m["zelk_submitter_records_set_aside_total"], 1);
  EXPECT_EQ(m["zelk_submitter_retries_total"], 0);
  EXPECT_EQ(m["zelk_submitter_queue_bytes"], 0);
  EXPECT_EQ(m["zelk_submitter_oldest_record_age_seconds"], 0);

  // A new file shows while it waits, with the age of its record.
  write_queue(p.queue_dir(), 3, {heartbeat("SN-4", "m-4")}, kQueuedAt);
  ASSERT_TRUE(wait_gone(p.queue_file(3))) << p.log();
  // The total carries on from the first two files within the same process: 3 + 1 = 4.
  ASSERT_TRUE(wait_metric(path, "zelk_submitter_records_replayed_total", 4)) << p.log();
  EXPECT_EQ(p.stop(SIGTERM), 0);
  // Read after the process has ended, so this checks the figures that it leaves behind.
  EXPECT_EQ(read_metrics(path)["zelk_submitter_records_replayed_total"], 4);
  EXPECT_EQ(p.count("metrics file"), 0) << p.log();
}

// The metrics folder does not exist, so the writes fail while the queue file must still be
// replayed and removed. Messages are counted only after the stop, which takes in every attempt of
// the run.
TEST_F(SubmitterMetrics, UnwritableMetricsFileIsLoggedOnceAndReplayGoesOn) {
  TestDatabase db;
  db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto')");
  SubmitterProcess p(db.params());
  p.add_config(std::string(kConfigMetricsFile) + " /nonexistent-folder/submitter.prom");
  write_queue(p.queue_dir(), 1, {heartbeat("SN-1", "m-1")}, kQueuedAt);
  p.start({"-f"});
  ASSERT_TRUE(wait_gone(p.queue_file(1))) << p.log();
  ASSERT_TRUE(p.wait_for("Cannot write the metrics file /nonexistent-folder/submitter.prom"))
      << p.log();
  // The last write at the stop fails as well, unlogged.
  EXPECT_EQ(p.stop(SIGTERM), 0);
  EXPECT_EQ(p.count("Cannot write the metrics file"), 1) << p.log();
}

}  // namespace
