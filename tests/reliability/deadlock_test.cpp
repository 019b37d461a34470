// Concurrent heartbeats that contend for the same rows: 200 at once from one
// host, and 200 at once from hosts whose interfaces share MAC addresses.
// Deadlocks inside the collector's transaction are retried as a whole; every
// heartbeat is committed or queued, none is lost and none stalls for seconds.
// The submitter then replays what was queued.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpd.h"
#include "reliability_support.h"
#include "submitter_process.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

// One thread's result. Both flags stay false for a status other than 200 or a body of neither
// kind, and the test counts that answer as other.
struct Answer {
  long value = 0;
  long status = 0;
  bool normal = false, error_reply = false;
  double seconds = 0;
};

// Posts all bodies at the same moment, one thread each.
std::vector<Answer> post_together(const std::string &url, const std::vector<std::string> &bodies,
                                  const std::vector<long> &values) {
  // Sized before the threads start, so each thread writes only its own element and needs no lock
  // for it.
  std::vector<Answer> answers(bodies.size());
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < bodies.size(); ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate lets a thread that arrives after the release go straight on, and sends one
        // that woke without cause back to waiting.
        cv.wait(lock, [&] { return go; });
      }
      // Timed from the release, so the wait for the remaining threads to be created does not count
      // as answer time.
      auto t0 = std::chrono::steady_clock::now();
      HttpReply r = http_post(url, bodies[i]);
      Answer &a = answers[i];
      a.value = values[i];
      a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      a.status = r.status;
      a.normal = r.status == 200 && is_normal_reply(r.body);
      a.error_reply = r.status == 200 && is_error_reply(r.body);
    });
  }
  {
    // Set under the mutex: otherwise a thread that has just seen go as false, but is not yet
    // blocked, would miss the notification and wait for ever.
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  // The threads use this function's locals by reference, so all must end before it returns.
  for (auto &t : threads) t.join();
  return answers;
}

// Three interfaces with consecutive MACs. Called with i % 4, hosts 0 and 1 get sh:0 to sh:2 and
// sh:1 to sh:3, so their rows overlap but at different positions. The peer MACs pe:0 to pe:2 are
// the same for every caller.
std::string topology(int first_if) {
  std::string t = "<topology>";
  for (int k = 0; k < 3; ++k) {
    std::string mac = "sh:" + std::to_string(first_if + k);
    t += "<interface type=\"wifi\" name=\"ath" + std::to_string(k) + "\" mac=\"" + mac +
         "\"><data type=\"rssi\">-50</data><peers><peer mac=\"pe:" + std::to_string(k) +
         "\"/></peers></interface>";
  }
  return t + "</topology>";
}

// The parameter is true for one host sending everything, false for separate hosts that share
// interface MACs.
class Contention : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto')");
    // Definition 1 is the one the heartbeats' stat element refers to.
    db.exec("INSERT INTO StatsDef (id, oid, name) VALUES (1, 'x', 'x')");
  }
  TestDatabase db;
};

TEST_P(Contention, TwoHundredAtOnceAreCommittedOrQueued) {
  const bool same_host = GetParam();
  constexpr int kCount = 200;
  HttpdConfig config = HttpdConfig::for_database(db);
  // Two processes of 100 threads make room for 200 requests at a time, as many as are posted.
  config.threads_per_child = 100;
  config.server_limit = 2;
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();

  std::vector<std::string> bodies;
  std::vector<long> values;
  for (int i = 0; i < kCount; ++i) {
    // Unique to each heartbeat, so it identifies the same heartbeat in its answer, in Stats and in
    // a queue record.
    long value = 7000000 + i;
    std::string id = same_host ? "0" : std::to_string(i);
    bodies.push_back("<heartbeat version=\"2\"><serial-number>DL" + id +
                     "</serial-number><mac-address>dl:" + id + "</mac-address>"
                     "<dev-state><uptime>" + std::to_string(i) + "</uptime></dev-state>" +
                     topology(same_host ? 0 : i % 4) +
                     "<statistics><stat id=\"1\">" + std::to_string(value) +
                     "</stat></statistics></heartbeat>");
    values.push_back(value);
  }
  auto answers = post_together(web.url(), bodies, values);

  int normal = 0, error = 0, other = 0;
  double slowest = 0;
  for (const auto &a : answers) {
    normal += a.normal;
    error += a.error_reply;
    other += !a.normal && !a.error_reply;
    slowest = std::max(slowest, a.seconds);
  }
  // Queue and table are both read before the submitter runs, so they show what the web server
  // alone did.
  const auto records = queue_records(web.queue_dir());
  std::map<long, int> stored;
  for (const auto &row : db.query("SELECT CAST(value AS SIGNED) FROM Stats"))
    ++stored[atol(row[0]->c_str())];
  int committed_ok = 0, queued_ok = 0;
  for (const auto &a : answers) {
    // Exactly one row is required: a missing value reads as 0 and a doubled one as 2, and neither
    // counts.
    if (a.normal && stored[a.value] == 1) ++committed_ok;
    if (a.error_reply) {
      // The enclosing > and < match the whole element text. A value queued twice is counted twice,
      // which makes queued_ok differ from error.
      for (const auto &rec : records)
        if (rec.find(">" + std::to_string(a.value) + "<") != std::string::npos) ++queued_ok;
    }
  }
  int retried = 0;
  // Stepping one past each match keeps find() from returning the same position again.
  for (size_t at = 0; (at = web.error_log().find("heartbeat transaction retried", at)) !=
                      std::string::npos;
       ++at)
    ++retried;
  std::cout << (same_host ? "same host" : "shared interface MACs") << ": " << kCount
            << " at once: committed " << normal << ", error reply " << error << " (queued "
            << records.size() << "), other " << other << ", transactions retried " << retried
            << ", slowest answer " << slowest << " s\n";
  EXPECT_EQ(other, 0);
  // Together these checks tie replies to storage: a normal reply means one row, an error reply one
  // queue record, and no record exists beyond the error replies.
  EXPECT_EQ(committed_ok, normal);
  EXPECT_EQ(queued_ok, error);
  EXPECT_EQ(static_cast<int>(records.size()), error);
  EXPECT_LT(slowest, 10.0);
  // Stopped first, so that only the submitter works on the queue directory during the replay.
  web.stop();

  // Whatever was queued is replayed.
  if (!records.empty()) {
    SubmitterProcess sub(db.params());
    std::ofstream(sub.config_path()) << "zelkDbParams " << db.params() << "\nzelkQueuePath "
                                     << web.queue_dir() << "\n";
    sub.start({"-f", "-v"});
    // Waits at most 600 times 50 ms, that is 30 s.
    for (int i = 0; i < 600 && queue_file_count(web.queue_dir()) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sub.stop(SIGTERM);
    EXPECT_EQ(queue_file_count(web.queue_dir()), 0) << sub.log();
  }
  std::map<long, int> after;
  for (const auto &row : db.query("SELECT CAST(value AS SIGNED) FROM Stats"))
    ++after[atol(row[0]->c_str())];
  // A heartbeat that was both committed and queued would show up here with 2 rows, a lost one with
  // 0.
  for (long v : values) EXPECT_EQ(after[v], 1) << v;
}

// The first heartbeats of new devices, several at once for each device: each
// device is registered once. A slow trigger keeps every registration open
// long enough for the others to look the device up and find nothing.
TEST(Registration, FirstHeartbeatsOfANewDeviceAtOnceRegisterItOnce) {
  // Makes 40 requests, fewer than the 64 threads below, so none has to wait for a free thread.
  constexpr int kDevices = 10, kEach = 4;
  TestDatabase db;
  db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto')");
  db.exec("CREATE TRIGGER slow_registration AFTER INSERT ON Hosts FOR EACH ROW DO SLEEP(0.3)");
  HttpdConfig config = HttpdConfig::for_database(db);
  config.threads_per_child = 64;
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();
  std::vector<std::string> bodies;
  std::vector<long> values;
  for (int d = 0; d < kDevices; ++d)
    for (int k = 0; k < kEach; ++k) {
      // The heartbeats of one device are identical, so nothing but the lookup of the host can keep
      // them from registering it again.
      bodies.push_back("<heartbeat version=\"2\"><serial-number>NEW" + std::to_string(d) +
                       "</serial-number><mac-address>nw:" + std::to_string(d) +
                       "</mac-address></heartbeat>");
      values.push_back(d);
    }
  auto answers = post_together(web.url(), bodies, values);
  int normal = 0;
  for (const auto &a : answers) normal += a.normal;
  // Stricter than the contention test: an error reply fails here even if its heartbeat was queued.
  EXPECT_EQ(normal, kDevices * kEach) << web.error_log();
  // Lists the doubled serial numbers, so a failure names the devices. The count below also catches
  // a device that is missing.
  EXPECT_EQ(db.query("SELECT serialno, COUNT(*) FROM Hosts GROUP BY serialno HAVING COUNT(*) > 1"),
            std::vector<Row>{});
  EXPECT_EQ(db.count("Hosts"), kDevices);
  EXPECT_EQ(db.count("Hosts WHERE lastContact IS NULL"), 0);
}

INSTANTIATE_TEST_SUITE_P(Heartbeats, Contention, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           // Becomes the last part of the test's name in place of an index.
                           return p.param ? "SameHost" : "SharedInterfaceMacs";
                         });

}  // namespace
