// Faults end to end, each bounded in time and on loopback only: the
// database killed (SIGKILL) and stopped cleanly under a sending fleet, the
// submitter killed in the middle of a queue file, and graceful restarts of
// the web server under load. Every heartbeat that got an HTTP reply must end
// in the database with the statistics value it carried, stamped with a time
// between its sending and its reply (the collector's time of receipt, for a
// queued one the request time it wrote into the queue). Each test prints its
// figures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "fault_support.h"
#include "httpd.h"
#include "queue_format.h"
#include "reliability_support.h"
#include "submitter_process.h"
#include "test_db.h"

using namespace zelk_test;
using namespace std::chrono_literals;

namespace {

const char kDb[] = "zelk";

// Replays the queue directory `queue` with the real submitter until no queue
// file is left; returns false when that takes longer than `limit_s`.
bool drain_queue(const PrivateServer &server, const std::string &queue, double limit_s,
                 std::string *log) {
  SubmitterProcess sub(server.params(kDb));
  std::ofstream(sub.config_path()) << "zelkDbParams " << server.params(kDb)
                                   << "\nzelkQueuePath " << queue << "\n";
  sub.start({"-f", "-v"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  bool drained = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (queue_file_count(queue) == 0) {
      drained = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  sub.stop(SIGTERM);
  if (log) *log = sub.log();
  return drained;
}

std::string binary_dir() {
  const char *dir = getenv("ZELK_BINARY_DIR");
  return dir ? dir : ZELK_BINARY_DIR;
}

// Prints the figures and keeps them in the build tree for the closing note.
void report(const char *test, const Figures &f) {
  std::cout << test << ": " << f.text() << "\n";
  std::ofstream(binary_dir() + "/tests/reliability/" + test + ".figures") << f.text() << "\n";
}

// The web server's lines about children that died.
std::string server_crashes(const std::string &log) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.find("exit signal") != std::string::npos ||
        line.find("AH00052") != std::string::npos || line.find("core dump") != std::string::npos)
      out += line + "\n";
  return out;
}

void expect_nothing_lost(const Figures &f) {
  EXPECT_GT(f.replied, 0);
  EXPECT_EQ(f.lost, 0) << "first lost values: "
                       << (f.lost_values.empty() ? 0 : f.lost_values.front());
  std::string examples;
  for (const auto &e : f.bad_time_examples) examples += "\n  " + e;
  EXPECT_EQ(f.bad_time, 0) << examples;
  EXPECT_EQ(f.other_status, 0);
}

// The database is killed with SIGKILL, started again (crash recovery), then
// stopped cleanly and started again, while devices send. Afterwards the
// submitter replays the queue.
TEST(Outage, DatabaseKilledAndStoppedWhileFleetSends) {
  PrivateServer server("outage");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.make_database(kDb));
  HttpdConfig config;
  config.db_params = server.params(kDb);
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();

  TrackedFleet fleet(web.url(), 8, "OUT", 5);
  fleet.start();
  std::this_thread::sleep_for(1500ms);
  server.kill9();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(server.start());
  std::this_thread::sleep_for(1500ms);
  server.stop();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(server.start());
  std::this_thread::sleep_for(1500ms);
  fleet.stop();
  web.stop();

  Figures f;
  long queued = static_cast<long>(queue_records(web.queue_dir()).size());
  EXPECT_GT(queued, 0) << "the outage queued nothing";
  std::string log;
  EXPECT_TRUE(drain_queue(server, web.queue_dir(), 60, &log)) << log;
  EXPECT_FALSE(file_exists(web.queue_dir() + "/zelkrejected")) << log;
  f = match_figures(fleet.sent(), stats_rows(server, kDb));
  f.queued = queued;
  f.replayed = queued - static_cast<long>(queue_records(web.queue_dir()).size());
  report("outage", f);
  expect_nothing_lost(f);
  // A heartbeat without an answer is one the device sends again; they are
  // counted, not judged. Once in ten runs under heavy parallel load three
  // connections ended without an answer (no child died); more would point to
  // a fault.
  std::string why;
  for (const auto &e : f.no_reply_examples) why += "\n  " + e;
  EXPECT_LE(f.no_reply, 5) << why << "\n" << server_crashes(web.error_log());
  // Every device registered once, however often its first heartbeat was tried.
  EXPECT_EQ(server.query(kDb, "SELECT COUNT(*) FROM Hosts")[0][0], "8");
}

// The submitter is killed with SIGKILL in the middle of a queue file and
// started again: nothing is lost; the records it replays a second time are
// counted as duplicates.
TEST(Outage, SubmitterKilledInTheMiddleOfAFile) {
  PrivateServer server("subkill");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.make_database(kDb));

  constexpr int kRecords = 3000;
  const long t0 = time(nullptr) - 3600;
  TempDir tmp;
  const std::string queue = tmp.path() + "/queue";
  ASSERT_EQ(mkdir(queue.c_str(), 0700), 0);
  std::vector<SentHeartbeat> sent;
  {
    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, nullptr);
    std::ofstream out(queue + "/zelkqueue.1", std::ios::binary);
    for (int i = 0; i < kRecords; ++i) {
      SentHeartbeat h;
      h.value = 5000000 + i;
      h.sent = h.answered = t0 + i / 10;
      h.outcome = Outcome::error_reply;  // what a device got for a queued heartbeat
      std::string body = TrackedFleet::heartbeat("SUB", i % 20, h.value);
      const char *rec = nullptr;
      size_t len = 0;
      ASSERT_EQ(insert_req_time(pool, body.data(), body.size(), h.sent, &rec, &len), 0);
      out.write(rec, static_cast<std::streamsize>(len));
      out << "\n" << kQueueSeparator << "\n";
      sent.push_back(h);
    }
    apr_pool_destroy(pool);
  }

  SubmitterProcess sub(server.params(kDb));
  std::ofstream(sub.config_path()) << "zelkDbParams " << server.params(kDb)
                                   << "\nzelkQueuePath " << queue << "\n";
  sub.start({"-f", "-v"});
  long at_kill = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    at_kill = atol(server.query(kDb, "SELECT COUNT(*) FROM Stats")[0][0].c_str());
    if (at_kill >= kRecords / 3) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(at_kill, kRecords / 3) << sub.log();
  EXPECT_EQ(sub.stop(SIGKILL), 128 + SIGKILL);
  at_kill = atol(server.query(kDb, "SELECT COUNT(*) FROM Stats")[0][0].c_str());
  ASSERT_LT(at_kill, kRecords) << "the file was done before the kill";
  EXPECT_TRUE(file_exists(queue + "/zelkqueue.1"));

  sub.start({"-f", "-v"});
  EXPECT_TRUE(wait_gone(queue + "/zelkqueue.1", 120)) << sub.log();
  sub.stop(SIGTERM);
  EXPECT_FALSE(file_exists(queue + "/zelkrejected")) << sub.log();

  Figures f = match_figures(sent, stats_rows(server, kDb));
  f.queued = kRecords;
  f.replayed = kRecords;
  report("submitter_kill", f);
  std::cout << "submitter_kill: " << at_kill << " samples stored before the kill; "
            << f.duplicated << " records replayed again after the restart\n";
  expect_nothing_lost(f);
  // Only records of the file's first part can come twice: the replay starts
  // again at the file's first record.
  EXPECT_LE(f.duplicated, at_kill + 1);
}

// Graceful restarts (SIGUSR1) of the web server while devices and the
// load simulator send: every heartbeat is answered and stored.
TEST(Outage, GracefulRestartUnderLoad) {
  PrivateServer server("restart");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.make_database(kDb));
  HttpdConfig config;
  config.db_params = server.params(kDb);
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();

  TrackedFleet fleet(web.url(), 8, "GR", 2);
  fleet.start();
  // The simulator's fleet as further load, its replies checked by itself
  // (not built in trees without the benchmarks).
  std::string simulate = binary_dir() + "/bench/zelk-simulate";
  const bool with_simulator = access(simulate.c_str(), X_OK) == 0;
  std::string sim_out;
  std::thread sim([&] {
    if (!with_simulator) return;
    std::string cmd = simulate + " --url " + web.url() +
                      " --devices 40 --concurrency 8 --duration 5 --quiet 2>&1";
    if (FILE *p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) sim_out.append(buf, n);
      pclose(p);
    }
  });
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(web.graceful_restart()) << web.error_log();
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(web.graceful_restart()) << web.error_log();
  std::this_thread::sleep_for(1000ms);
  sim.join();
  fleet.stop();

  long queued = static_cast<long>(queue_records(web.queue_dir()).size());
  web.stop();
  if (queued > 0) {
    // Why: the collector's messages about the failed heartbeats.
    std::istringstream log(web.error_log());
    for (std::string line; std::getline(log, line);)
      if (line.find(":error]") != std::string::npos) std::cout << "  " << line << "\n";
    EXPECT_TRUE(drain_queue(server, web.queue_dir(), 60, nullptr));
  }
  Figures f = match_figures(fleet.sent(), stats_rows(server, kDb));
  f.queued = f.replayed = queued;
  report("graceful_restart", f);
  std::cout << "graceful_restart: simulator " << sim_out;
  expect_nothing_lost(f);
  EXPECT_EQ(f.no_reply, 0);
  EXPECT_EQ(f.duplicated, 0);
  if (with_simulator) {
    EXPECT_NE(sim_out.find("http_error=0"), std::string::npos) << sim_out;
    EXPECT_NE(sim_out.find("invalid=0"), std::string::npos) << sim_out;
  }
}

}  // namespace
