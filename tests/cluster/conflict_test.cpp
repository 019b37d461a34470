// Write conflicts between nodes of the real Galera cluster. Two web servers
// with mod_zelk, one on node 1 and one on node 2 directly (no balancer, so the
// conflicts are certain): the same host's heartbeats through both at once
// fail certification at COMMIT (error 1213 there, not at a statement), and a
// heartbeat the database aborts in the middle of a reply SELECT (a write-set
// of the other node wins the host's row) must not be taken as complete.
// Every heartbeat answered normally is stored exactly once on every node;
// every other one is queued and replayed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fault_support.h"
#include "galera_cluster.h"
#include "httpd.h"
#include "reliability_support.h"
#include "submitter_process.h"

using namespace zelk_test;
using namespace std::chrono_literals;

namespace {

const char kDb[] = "zelk";

long now_s() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

// One heartbeat posted, its answer recorded the way TrackedFleet records it.
SentHeartbeat post_tracked(const std::string &url, const std::string &prefix, int device,
                           long value) {
  SentHeartbeat h;
  h.value = value;
  h.sent = now_s();
  auto t0 = std::chrono::steady_clock::now();
  HttpReply r = http_post(url, TrackedFleet::heartbeat(prefix, device, value));
  h.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  h.answered = now_s();
  h.http_status = r.status;
  if (r.status == 0)
    h.outcome = Outcome::none;
  else if (r.status == 200 && is_error_reply(r.body))
    h.outcome = Outcome::error_reply;
  else if (r.status == 200 && is_normal_reply(r.body))
    h.outcome = Outcome::normal;
  else
    h.outcome = Outcome::other;
  return h;
}

long sum_status(const GaleraCluster &c, const std::string &name) {
  long s = 0;
  for (int n = 1; n <= GaleraCluster::kNodes; ++n) s += atol(c.status(n, name).c_str());
  return s;
}

// Replays `queue` through the balancer with the real submitter until no
// queue file is left.
bool drain(const std::string &params, const std::string &queue, double limit_s,
           std::string *log) {
  SubmitterProcess sub(params);
  std::ofstream(sub.config_path()) << "zelkDbParams " << params << "\nzelkQueuePath " << queue
                                   << "\n";
  sub.start({"-f", "-v"});
  bool drained = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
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

void report(const char *test, const Figures &f, const std::string &extra) {
  std::cout << test << ": " << f.text() << "; " << extra << "\n";
  std::ofstream(std::string(ZELK_BINARY_DIR) + "/tests/cluster/" + test + ".figures")
      << f.text() << "; " << extra << "\n";
}

class Conflict : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.restore()) << cluster.error_log(1);
    marks = cluster.log_marks();
    ASSERT_TRUE(cluster.make_database(kDb));
  }
  void TearDown() override {
    // What the nodes and the web servers said, for a failure seen only once.
    if (HasFailure())
      std::cout << failure_report(cluster, marks,
                                  {web[0] ? web[0]->error_log() : "", web[1] ? web[1]->error_log() : ""});
    EXPECT_TRUE(cluster.restore());
  }

  // Both web servers, each straight on its own node.
  void start_web() {
    for (int n = 1; n <= 2; ++n) {
      HttpdConfig config;
      config.db_params = cluster.params(n, kDb);
      web[n - 1] = std::make_unique<Httpd>(config);
      ASSERT_TRUE(web[n - 1]->running()) << web[n - 1]->error_log();
    }
  }

  // Every normal reply stored once on every node; what was queued replayed.
  void check_everything_kept(const char *test, const std::vector<SentHeartbeat> &sent,
                             const std::string &extra) {
    long queued = 0;
    for (auto &w : web) {
      w->stop();
      queued += static_cast<long>(queue_records(w->queue_dir()).size());
    }
    // Normal replies are stored before any replay, on the node that took them
    // and on the one that took none.
    long error_replies = 0;
    for (const auto &h : sent) error_replies += h.outcome == Outcome::error_reply;
    for (int n : {1, 3}) {
      std::map<long, int> stored;
      for (const auto &r : cluster.stats_rows(n, kDb)) ++stored[atol(r[0].c_str())];
      long normal_missing = 0;
      for (const auto &h : sent)
        if (h.outcome == Outcome::normal && stored[h.value] != 1) ++normal_missing;
      EXPECT_EQ(normal_missing, 0)
          << "heartbeats answered normally but not stored once on node " << n;
    }
    EXPECT_EQ(queued, error_replies) << "every error reply is queued";
    for (auto &w : web) {
      std::string log;
      EXPECT_TRUE(drain(cluster.params(3, kDb), w->queue_dir(), 60, &log)) << log;
    }
    for (int n = 1; n <= GaleraCluster::kNodes; ++n) {
      ASSERT_TRUE(cluster.wait_synced(n, 30));
      Figures f = match_figures(sent, cluster.stats_rows(n, kDb));
      f.queued = queued;
      f.replayed = queued;
      if (n == 1) report(test, f, extra);
      EXPECT_EQ(f.lost, 0) << "node " << n;
      EXPECT_EQ(f.duplicated, 0) << "node " << n;
      EXPECT_EQ(f.no_reply, 0) << "node " << n;
      EXPECT_EQ(f.other_status, 0) << "node " << n;
      EXPECT_EQ(f.unanswered_stored, 0) << "node " << n;
    }
  }

  GaleraCluster cluster;
  std::vector<size_t> marks;  // the nodes' error logs at the start
  std::unique_ptr<Httpd> web[2];
};

// The same host's heartbeats through node 1 and node 2 at once, 3 + 3 a
// round for 60 rounds, each transaction lengthened by a slow trigger so that
// they overlap: the loser of a pair is aborted by the other node's write-set
// or fails certification at COMMIT (1213 there) and is run again as a whole,
// as a deadlock is; none gets the error reply.
TEST_F(Conflict, CertificationFailureAtCommitIsRunAgain) {
  constexpr int kRounds = 60, kPerNode = 3;
  ASSERT_TRUE(cluster.sql(1, kDb,
                          "CREATE TRIGGER slow_stats BEFORE INSERT ON Stats FOR EACH ROW "
                          "DO SLEEP(0.05)"));
  start_web();
  // The host registered once, before the races.
  SentHeartbeat first = post_tracked(web[0]->url(), "CF", 0, 1);
  ASSERT_EQ(first.outcome, Outcome::normal);
  ASSERT_TRUE(cluster.wait_synced(2, 30));

  const long cert0 = sum_status(cluster, "wsrep_local_cert_failures");
  const long bf0 = sum_status(cluster, "wsrep_local_bf_aborts");
  std::vector<SentHeartbeat> sent{first};
  long value = 100;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<SentHeartbeat> got(2 * kPerNode);
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2 * kPerNode; ++i) {
      long v = value++;
      threads.emplace_back([&, i, v] {
        {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return go; });
        }
        got[i] = post_tracked(web[i % 2]->url(), "CF", 0, v);
      });
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      go = true;
    }
    cv.notify_all();
    for (auto &t : threads) t.join();
    sent.insert(sent.end(), got.begin(), got.end());
  }
  const long cert = sum_status(cluster, "wsrep_local_cert_failures") - cert0;
  const long bf = sum_status(cluster, "wsrep_local_bf_aborts") - bf0;
  long retried = 0, commit_failures = 0, commit_conflicts = 0;
  std::string commit_messages;
  for (auto &w : web) {
    const std::string log = w->error_log();
    retried += count_lines(log, "retried");
    commit_failures += count_lines(log, "Transaction end failed");
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find("Transaction end failed") != std::string::npos) {
        commit_conflicts += line.find("Deadlock") != std::string::npos;
        if (commit_messages.size() < 2000)
          commit_messages += "\n  " + line.substr(line.find("Transaction end failed"));
      }
  }
  long error_replies = 0;
  for (const auto &h : sent) error_replies += h.outcome == Outcome::error_reply;
  std::string extra = "certification failures " + std::to_string(cert) + ", aborted by a write-set " +
                      std::to_string(bf) + ", transactions retried " + std::to_string(retried) +
                      ", failed COMMITs logged " + std::to_string(commit_failures);
  std::cout << "conflicts: " << extra << ", error replies " << error_replies
            << "; failed COMMITs:" << commit_messages << "\n";
  // The test is void without conflicts.
  EXPECT_GT(cert + bf, 0) << "no conflict between the nodes";
  // A conflict at COMMIT is retried, not answered with the error reply.
  EXPECT_GT(retried, 0);
  // Some of them at COMMIT, where the driver reports only a failure flag.
  EXPECT_GT(commit_conflicts, 0) << "no conflict at COMMIT:" << commit_messages;
  EXPECT_EQ(error_replies, 0) << extra;
  check_everything_kept("certification_conflict", sent, extra);
}

// The host's reply asks for many statistics, so the reply SELECT streams
// rows for a while; node 2 keeps changing the host's row meanwhile. The
// applier's write-set aborts the heartbeat's transaction on node 1 wherever
// it is, in the middle of the reply SELECT too: the row reader must report
// the error, and the heartbeat be run again or queued, never answered
// normally and lost.
TEST_F(Conflict, TransactionAbortedDuringReplySelectIsNotAnsweredNormally) {
  constexpr int kRequested = 20000, kHeartbeats = 80;
  start_web();
  SentHeartbeat first = post_tracked(web[0]->url(), "AB", 0, 1);
  ASSERT_EQ(first.outcome, Outcome::normal);
  auto ids = cluster.query(1, kDb, "SELECT id FROM Hosts WHERE serialno = 'AB0'");
  ASSERT_EQ(ids.size(), 1u);
  const std::string host = ids[0][0];
  ASSERT_TRUE(cluster.sql(
      1, kDb,
      "INSERT INTO StatsDef (id, oid, name) SELECT seq, CONCAT('1.3.6.1.4.1.', seq), "
      "CONCAT('requested ', seq) FROM seq_2_to_" + std::to_string(kRequested + 1) + ";"
      "INSERT INTO Host2Stats (hostid, statsid) SELECT " + host + ", id FROM StatsDef"));
  ASSERT_TRUE(cluster.wait_synced(2, 30));

  std::atomic<bool> stop{false};
  std::atomic<long> updates{0};
  // Node 2 changes the host's row all the time, through one client session.
  std::thread writer([&] {
    std::string script;
    for (int i = 0; i < 200; ++i)
      script += "UPDATE Hosts SET latitude = '" + std::to_string(i) + "' WHERE id = " + host +
                "; DO SLEEP(0.03);\n";
    while (!stop) {
      std::string cmd = "mariadb --no-defaults --force --socket='" + cluster.socket(2) +
                        "' --user=root " + kDb + " >/dev/null 2>&1";
      if (FILE *p = popen(cmd.c_str(), "w")) {
        fwrite(script.data(), 1, script.size(), p);
        pclose(p);
      }
      updates += 200;
    }
  });
  const long bf0 = sum_status(cluster, "wsrep_local_bf_aborts");
  std::vector<SentHeartbeat> sent{first};
  for (int i = 0; i < kHeartbeats; ++i) sent.push_back(post_tracked(web[0]->url(), "AB", 0, 100 + i));
  stop = true;
  writer.join();
  const long bf = sum_status(cluster, "wsrep_local_bf_aborts") - bf0;
  const std::string log = web[0]->error_log();
  const long fetch_errors = count_lines(log, "Can't fetch query results");
  long error_replies = 0, normal = 0;
  for (const auto &h : sent) {
    error_replies += h.outcome == Outcome::error_reply;
    normal += h.outcome == Outcome::normal;
  }
  std::string extra = "aborted by a write-set " + std::to_string(bf) +
                      ", aborted while reading rows " + std::to_string(fetch_errors) +
                      ", retried " + std::to_string(count_lines(log, "retried")) +
                      ", updates from node 2 " + std::to_string(updates.load());
  std::cout << "aborts: " << extra << ", normal " << normal << ", error replies "
            << error_replies << "\n";
  EXPECT_GT(bf, 0) << "node 2's updates aborted nothing on node 1";
  check_everything_kept("aborted_reply_select", sent, extra);
}

}  // namespace

namespace {

// A new device's first heartbeat through node 1 and node 2 at once (a retry
// that the balancer sent elsewhere while the first try still ran): the
// device is registered once: the unique key on serial number and MAC
// address makes one of the two inserts lose certification, and its heartbeat
// is run again and finds the device.
TEST_F(Conflict, FirstHeartbeatThroughTwoNodesRegistersOnce) {
  constexpr int kDevices = 20;
  start_web();
  std::vector<SentHeartbeat> sent(2 * kDevices);
  std::vector<std::thread> threads;
  for (int d = 0; d < kDevices; ++d)
    for (int w = 0; w < 2; ++w)
      threads.emplace_back([&, d, w] {
        sent[2 * d + w] = post_tracked(web[w]->url(), "RG", d, 1000 + 2 * d + w);
      });
  for (auto &t : threads) t.join();
  ASSERT_TRUE(cluster.wait_synced(1, 30));
  auto rows = cluster.query(1, kDb,
                            "SELECT serialno, COUNT(*) FROM Hosts WHERE serialno LIKE 'RG%' "
                            "GROUP BY serialno HAVING COUNT(*) > 1");
  std::string twice;
  for (const auto &r : rows) twice += " " + r[0] + " (" + r[1] + ")";
  EXPECT_TRUE(rows.empty()) << "registered more than once:" << twice;
  check_everything_kept("first_heartbeat_two_nodes", sent, "");
}

}  // namespace
