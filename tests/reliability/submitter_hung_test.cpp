// A hung database (SIGSTOP: its sockets stay open, nothing answers) under
// the real zelk-submitter: with zelkDbTimeout its connection attempts, reads
// and writes end after the limit, so SIGTERM ends the program within about
// that time, the queue file stays, and no record is stored twice.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "fault_support.h"
#include "reliability_support.h"
#include "submitter_process.h"
#include "test_db.h"

using namespace zelk_test;
using namespace std::chrono_literals;

namespace {

const char kDb[] = "zelk";
const char kSeparator[] = "!@#$%^&*()_+separator";
constexpr int kLimit = 2;  // zelkDbTimeout of these tests, seconds

// A queue file of `count` records as the collector writes them, heartbeat i
// of device SN-H-i with statistic 1 = i.
void write_queue_file(const std::string &path, int count) {
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < count; ++i)
    out << "<heartbeat version=\"2\"><req-time>1700000000</req-time>\n\t<serial-number>SN-H-" << i
        << "</serial-number><mac-address>m-h-" << i
        << "</mac-address><statistics><stat id=\"1\">" << i << "</stat></statistics></heartbeat>\n"
        << kSeparator << "\n";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int count_of_query(PrivateServer &server, const std::string &sql) {
  auto rows = server.query(kDb, sql);
  return rows.empty() || rows[0].empty() ? -1 : std::atoi(rows[0][0].c_str());
}

// The database hangs before the submitter's first connection: the attempt
// ends after the limit (logged with the reason), and SIGTERM is honoured.
TEST(SubmitterHungDatabase, ConnectAttemptEndsAfterTheLimit) {
  PrivateServer server("hungsc");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.make_database(kDb));
  server.pause();
  SubmitterProcess p(server.params(kDb));
  p.add_config("zelkDbTimeout " + std::to_string(kLimit));
  p.start();
  EXPECT_TRUE(p.wait_for("no answer from the database within 2 s", 1, kLimit + 8)) << p.log();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.stop(SIGTERM, kLimit + 8), 0) << p.log();
  std::cout << "hung database at connect: ended " << seconds_since(t0) << " s after SIGTERM\n";
  server.resume();
}

// The database hangs while a file is replayed: the statements under way
// end after the limit, the program ends on SIGTERM with the file kept, and
// once the database answers again no heartbeat is found stored twice.
TEST(SubmitterHungDatabase, SigtermDuringReplayEndsWithinTheLimit) {
  PrivateServer server("hungsr");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.make_database(kDb));
  SubmitterProcess p(server.params(kDb));
  p.add_config("zelkDbTimeout " + std::to_string(kLimit));
  p.add_config("zelkReplayWorkers 4");
  const int kRecords = 3000;
  write_queue_file(p.queue_file(1), kRecords);
  p.start();
  // Under way: some stored, not all.
  int stored = 0;
  for (auto t0 = std::chrono::steady_clock::now(); seconds_since(t0) < 30;) {
    stored = count_of_query(server, "SELECT COUNT(*) FROM Hosts");
    if (stored > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(stored, 0) << p.log();
  server.pause();
  std::this_thread::sleep_for(200ms);  // the replay threads are now waiting for answers
  auto t0 = std::chrono::steady_clock::now();
  int status = p.stop(SIGTERM, 4 * kLimit + 10);
  double took = seconds_since(t0);
  std::cout << "hung database during replay: ended " << took << " s after SIGTERM\n";
  EXPECT_EQ(status, 0) << p.log();
  EXPECT_TRUE(file_exists(p.queue_file(1))) << "the file of an unfinished replay was removed";
  server.resume();
  int hosts = count_of_query(server, "SELECT COUNT(*) FROM Hosts");
  EXPECT_LT(hosts, kRecords) << "the replay was not under way when the database stopped";
  EXPECT_EQ(count_of_query(server, "SELECT COUNT(*) FROM (SELECT hostid FROM Stats GROUP BY "
                                   "hostid HAVING COUNT(*) > 1) AS twice"),
            0)
      << p.log();
}

}  // namespace
