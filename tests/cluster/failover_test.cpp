// Faults of the real Galera cluster under a sending fleet: two web servers
// with mod_zelk, both through HAProxy with the shipped configuration, and the
// real submitter replaying what they queued. A node is killed with SIGKILL,
// stopped cleanly and started again, or cut off alone; HAProxy is left with
// no healthy node. Every heartbeat answered normally must be stored exactly
// once on the nodes that stayed; every other one is queued and replayed;
// nothing is lost. Each test prints its figures and keeps them in the build
// tree (tests/cluster/*.figures).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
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
constexpr int kDevicesPerWeb = 6;

using Clock = std::chrono::steady_clock;

// Unix seconds from the precise clock (time() reads a coarse one that can lag
// the server's NOW() by a tick).
long now_s() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

// One device sending every 50 ms through a web server, each answer timed on
// the steady clock: when replies turned normal again after a fault.
class Probe {
 public:
  explicit Probe(std::string url) : url_(std::move(url)) {}
  ~Probe() { stop(); }
  void start() {
    thread_ = std::thread([this] {
      for (long seq = 0; !stop_; ++seq) {
        long value = 90000000 + seq;
        SentHeartbeat h;
        h.value = value;
        h.sent = now_s();
        auto t0 = Clock::now();
        HttpReply r = http_post(url_, TrackedFleet::heartbeat("PROBE", 0, value));
        h.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        h.answered = now_s();
        h.http_status = r.status;
        h.outcome = r.status == 0                                 ? Outcome::none
                    : r.status == 200 && is_error_reply(r.body)  ? Outcome::error_reply
                    : r.status == 200 && is_normal_reply(r.body) ? Outcome::normal
                                                                 : Outcome::other;
        {
          std::lock_guard<std::mutex> lock(mu_);
          sent_.push_back(h);
          at_.push_back(Clock::now());
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<SentHeartbeat> sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  // Seconds from `fault` to the answer of the last heartbeat after it that
  // was not answered normally or took longer than a second (the survivors
  // hold commits until they have declared a dead node gone); 0 when none.
  double seconds_to_normal(Clock::time_point fault) const {
    std::lock_guard<std::mutex> lock(mu_);
    double last = 0;
    for (size_t i = 0; i < sent_.size(); ++i)
      if (at_[i] > fault && (sent_[i].outcome != Outcome::normal || sent_[i].seconds > 1.0))
        last = std::chrono::duration<double>(at_[i] - fault).count();
    return last;
  }

 private:
  std::string url_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<SentHeartbeat> sent_;
  std::vector<Clock::time_point> at_;
  std::thread thread_;
};

bool drain(const std::string &params, const std::string &queue, double limit_s,
           std::string *log) {
  SubmitterProcess sub(params);
  std::ofstream(sub.config_path()) << "zelkDbParams " << params << "\nzelkQueuePath " << queue
                                   << "\n";
  sub.start({"-f", "-v"});
  bool drained = false;
  auto deadline = Clock::now() + std::chrono::duration<double>(limit_s);
  while (Clock::now() < deadline) {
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

// Heartbeats answered normally whose value is not stored exactly once.
long normal_not_once(const std::vector<SentHeartbeat> &sent,
                     const std::vector<std::vector<std::string>> &rows) {
  std::map<long, int> stored;
  for (const auto &r : rows)
    if (!r.empty()) ++stored[atol(r[0].c_str())];
  long bad = 0;
  for (const auto &h : sent)
    if (h.outcome == Outcome::normal && stored[h.value] != 1) ++bad;
  return bad;
}

// Two web servers through one HAProxy, a tracked fleet and a probe on them.
class Failover : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.restore()) << cluster.error_log(1);
    marks = cluster.log_marks();
    ASSERT_TRUE(cluster.make_database(kDb));
    hap = std::make_unique<Haproxy>(cluster);
    ASSERT_TRUE(hap->running()) << "HAProxy did not start: is the package haproxy installed?";
    for (int n = 1; n <= GaleraCluster::kNodes; ++n)
      ASSERT_TRUE(hap->wait_state(n, "UP", 20)) << hap->log();
    for (int w = 0; w < 2; ++w) {
      HttpdConfig config;
      config.db_params = hap->params(kDb);
      web[w] = std::make_unique<Httpd>(config);
      ASSERT_TRUE(web[w]->running()) << web[w]->error_log();
      // Values of their own: 1e6 + device * 1e6 + n, and 5e7 + ... (the
      // probe counts from 9e7, the lone fleet from 7e7).
      fleet[w] = std::make_unique<TrackedFleet>(web[w]->url(), kDevicesPerWeb,
                                                w == 0 ? "FA" : "FB", 20,
                                                w == 0 ? 1000000 : 50000000);
    }
    probe = std::make_unique<Probe>(web[0]->url());
  }
  void TearDown() override {
    // What the nodes and the web servers said, for a failure seen only once.
    if (HasFailure())
      std::cout << failure_report(cluster, marks,
                                  {web[0] ? web[0]->error_log() : "", web[1] ? web[1]->error_log() : ""});
    EXPECT_TRUE(cluster.restore());
  }

  void start_sending() {
    for (auto &f : fleet) f->start();
    probe->start();
  }

  // Stops the senders and the web servers; checks that every normal reply is
  // stored exactly once on each node of `stayed` before any replay; restores
  // the cluster, replays both queues through HAProxy and checks every node.
  Figures finish(const char *test, const std::vector<int> &stayed, const std::string &extra) {
    for (auto &f : fleet) f->stop();
    probe->stop();
    std::vector<SentHeartbeat> sent = probe->sent();
    for (auto &f : fleet) {
      auto s = f->sent();
      sent.insert(sent.end(), s.begin(), s.end());
    }
    long queued = 0;
    for (auto &w : web) {
      w->stop();
      queued += static_cast<long>(queue_records(w->queue_dir()).size());
    }
    for (int n : stayed)
      EXPECT_EQ(normal_not_once(sent, cluster.stats_rows(n, kDb)), 0)
          << "heartbeats answered normally but not stored exactly once on node " << n;
    EXPECT_TRUE(cluster.restore());
    for (int n = 1; n <= GaleraCluster::kNodes; ++n)
      EXPECT_TRUE(hap->wait_state(n, "UP", 30)) << hap->log();
    long left = 0;
    for (auto &w : web) {
      std::string log;
      EXPECT_TRUE(drain(hap->params(kDb), w->queue_dir(), 90, &log)) << log;
      EXPECT_FALSE(file_exists(w->queue_dir() + "/zelkrejected")) << log;
      left += static_cast<long>(queue_records(w->queue_dir()).size());
    }
    Figures f;
    for (int n = 1; n <= GaleraCluster::kNodes; ++n) {
      EXPECT_TRUE(cluster.wait_synced(n, 30));
      Figures fn = match_figures(sent, cluster.stats_rows(n, kDb));
      fn.queued = queued;
      fn.replayed = queued - left;
      EXPECT_EQ(fn.lost, 0) << "node " << n << ", first lost value "
                            << (fn.lost_values.empty() ? 0 : fn.lost_values.front());
      EXPECT_EQ(fn.other_status, 0) << "node " << n;
      std::string examples;
      for (const auto &e : fn.bad_time_examples) examples += "\n  " + e;
      EXPECT_EQ(fn.bad_time, 0) << "node " << n << examples;
      EXPECT_EQ(normal_not_once(sent, cluster.stats_rows(n, kDb)), 0) << "node " << n;
      if (n == 1) f = fn;
    }
    EXPECT_GT(f.normal, 0);
    std::cout << test << ": " << f.text() << "; " << extra << "\n";
    std::ofstream(std::string(ZELK_BINARY_DIR) + "/tests/cluster/" + test + ".figures")
        << f.text() << "; " << extra << "\n";
    return f;
  }

  GaleraCluster cluster;
  std::vector<size_t> marks;  // the nodes' error logs at the start
  std::unique_ptr<Haproxy> hap;
  std::unique_ptr<Httpd> web[2];
  std::unique_ptr<TrackedFleet> fleet[2];
  std::unique_ptr<Probe> probe;
};

// A fault of the node that serves most connections, mid-load.
struct NodeFault {
  const char *name;     // figures file and test name
  const char *what;     // for the figures line
  void (*apply)(const GaleraCluster &, int node);
};

const NodeFault kNodeFaults[] = {
    // Its connections die with their transactions: those heartbeats get
    // the error reply and are queued.
    {"node_killed", "killed with SIGKILL",
     [](const GaleraCluster &c, int n) { ASSERT_TRUE(c.kill9(n)); }},
    // Hung (SIGSTOP), its port open: the health check times out, HAProxy
    // takes it out and cuts its connections, so the heartbeats waiting on it
    // get the error reply instead of hanging; the others declare it gone.
    {"node_hung", "hung with SIGSTOP", [](const GaleraCluster &c, int n) { c.pause(n); }},
};

class BusiestNode : public Failover, public ::testing::WithParamInterface<NodeFault> {};

// HAProxy takes the node out and the next attempts go to the others. The
// seconds until replies are normal and prompt again are the failover time.
TEST_P(BusiestNode, FaultMidLoad) {
  const NodeFault &fault_case = GetParam();
  start_sending();
  std::this_thread::sleep_for(2s);
  const int victim = busiest_node(cluster, kDb);
  const auto fault = Clock::now();
  fault_case.apply(cluster, victim);
  EXPECT_TRUE(hap->wait_state(victim, "DOWN", 15)) << hap->log();
  std::vector<int> stayed;
  for (int n = 1; n <= GaleraCluster::kNodes; ++n)
    if (n != victim) {
      EXPECT_TRUE(cluster.wait_size(n, 2, 30)) << "node " << n;
      stayed.push_back(n);
    }
  std::this_thread::sleep_for(3s);
  const double failover = probe->seconds_to_normal(fault);
  Figures f = finish(fault_case.name, stayed,
                     "node " + std::to_string(victim) + " " + fault_case.what +
                         "; replies normal again after " + std::to_string(failover) + " s");
  EXPECT_LT(failover, 15.0);
}

INSTANTIATE_TEST_SUITE_P(Failover, BusiestNode, ::testing::ValuesIn(kNodeFaults),
                         [](const ::testing::TestParamInfo<NodeFault> &p) {
                           return std::string(p.param.name);
                         });

void PrintTo(const NodeFault &f, std::ostream *os) { *os << f.what; }

// A node stopped cleanly and started again: it leaves, rejoins with an
// incremental state transfer (the others' write-set cache still holds what
// it missed) and HAProxy takes it back. Devices see nothing but the
// heartbeats queued while connections moved.
TEST_F(Failover, NodeStoppedAndStartedRejoinsIncrementally) {
  start_sending();
  std::this_thread::sleep_for(2s);
  const int node = busiest_node(cluster, kDb);
  const size_t log_before = cluster.error_log(node, 1 << 30).size();
  ASSERT_TRUE(cluster.stop(node));
  EXPECT_TRUE(hap->wait_state(node, "DOWN", 15)) << hap->log();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(cluster.start(node)) << cluster.error_log(node);
  EXPECT_TRUE(hap->wait_state(node, "UP", 20)) << hap->log();
  const std::string rejoin = cluster.error_log(node, 1 << 30).substr(log_before);
  EXPECT_NE(rejoin.find("Receiving IST"), std::string::npos)
      << "no incremental state transfer:\n" << rejoin.substr(rejoin.size() > 4000 ? rejoin.size() - 4000 : 0);
  // The state-transfer script runs for an incremental transfer too; a full
  // copy of the data folder says "SST completed".
  EXPECT_EQ(rejoin.find("SST completed"), std::string::npos) << "a full state transfer";
  std::this_thread::sleep_for(2s);
  std::vector<int> stayed;
  for (int n = 1; n <= GaleraCluster::kNodes; ++n)
    if (n != node) stayed.push_back(n);
  Figures f = finish("node_restarted", stayed, "node " + std::to_string(node) +
                                                   " stopped and started again (IST)");
  EXPECT_EQ(f.no_reply, 0);
}

// Node 3 cut off from the others' group communication while a third web
// server writes straight to it: alone it is not primary, answers every
// write with 1047, and HAProxy takes it out. That web server answers with
// the error reply and queues; nothing it answered normally is lost, and the
// two others go on through HAProxy.
TEST_F(Failover, LoneNodeServesNoWrites) {
  HttpdConfig direct_config;
  direct_config.db_params = cluster.params(3, kDb);
  Httpd direct(direct_config);
  ASSERT_TRUE(direct.running()) << direct.error_log();
  TrackedFleet lone(direct.url(), 2, "FL", 20, 70000000);
  start_sending();
  lone.start();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(cluster.isolate(3, true));
  const auto fault = Clock::now();
  bool alone = false;
  for (int i = 0; i < 200 && !alone; ++i) {
    alone = cluster.status(3, "wsrep_cluster_status") == "non-Primary";
    if (!alone) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(alone) << "node 3 stayed primary when cut off";
  // Heartbeats in flight when the node found itself alone may still end
  // either way; those sent later may not.
  const size_t sent_when_alone = lone.sent().size() + 2;
  EXPECT_TRUE(hap->wait_state(3, "DOWN", 20)) << hap->log();
  EXPECT_TRUE(cluster.wait_size(1, 2, 30));
  std::this_thread::sleep_for(3s);
  // A write straight to the lone node is refused.
  EXPECT_FALSE(cluster.sql(3, kDb, "UPDATE SystemSettings SET value = value"));
  const double failover = probe->seconds_to_normal(fault);
  lone.stop();
  direct.stop();
  auto lone_sent = lone.sent();
  long lone_normal_after = 0, lone_error_after = 0;
  for (size_t i = sent_when_alone; i < lone_sent.size(); ++i) {
    lone_normal_after += lone_sent[i].outcome == Outcome::normal;
    lone_error_after += lone_sent[i].outcome == Outcome::error_reply;
  }
  EXPECT_EQ(lone_normal_after, 0) << "the lone node took writes";
  EXPECT_GT(lone_error_after, 0);
  EXPECT_NE(direct.error_log().find("WSREP has not yet prepared node"), std::string::npos)
      << direct.error_log().substr(0, 3000);
  const long lone_queued = static_cast<long>(queue_records(direct.queue_dir()).size());
  EXPECT_EQ(normal_not_once(lone_sent, cluster.stats_rows(1, kDb)), 0);

  Figures f = finish("lone_node", {1, 2},
                     "node 3 cut off; through HAProxy replies normal again after " +
                         std::to_string(failover) + " s; straight to node 3: " +
                         std::to_string(lone_sent.size()) + " sent, " +
                         std::to_string(lone_error_after) + " error replies after the cut, " +
                         std::to_string(lone_queued) + " queued");
  // What the direct web server queued, replayed too.
  std::string log;
  EXPECT_TRUE(drain(hap->params(kDb), direct.queue_dir(), 60, &log)) << log;
  Figures fl = match_figures(lone_sent, cluster.stats_rows(2, kDb));
  EXPECT_EQ(fl.lost, 0);
  EXPECT_EQ(fl.other_status, 0);
  std::cout << "lone_node direct: " << fl.text() << "\n";
}

// HAProxy with no node to send to (all three in maintenance): every
// heartbeat gets the error reply and is queued; once the nodes are back the
// submitter replays them all.
TEST_F(Failover, NoHealthyBackendQueuesEverything) {
  start_sending();
  std::this_thread::sleep_for(1s);
  for (int n = 1; n <= GaleraCluster::kNodes; ++n) {
    std::string cmd = "python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); "
                      "s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()); s.recv(100)' " +
                      hap->stats_socket() + " 'set server galera/node" + std::to_string(n) +
                      " state maint\n'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  for (int n = 1; n <= GaleraCluster::kNodes; ++n) EXPECT_TRUE(hap->wait_state(n, "MAINT", 10));
  const long before = probe->sent().size();
  std::this_thread::sleep_for(3s);
  auto during = probe->sent();
  long error_replies = 0, normal = 0;
  for (size_t i = static_cast<size_t>(before) + 2; i < during.size(); ++i) {
    error_replies += during[i].outcome == Outcome::error_reply;
    normal += during[i].outcome == Outcome::normal;
  }
  EXPECT_GT(error_replies, 0);
  EXPECT_EQ(normal, 0);
  for (int n = 1; n <= GaleraCluster::kNodes; ++n) {
    std::string cmd = "python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); "
                      "s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()); s.recv(100)' " +
                      hap->stats_socket() + " 'set server galera/node" + std::to_string(n) +
                      " state ready\n'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  for (int n = 1; n <= GaleraCluster::kNodes; ++n) EXPECT_TRUE(hap->wait_state(n, "UP", 10));
  std::this_thread::sleep_for(1s);
  finish("no_backend", {1, 2, 3},
         "all nodes out of HAProxy for 3 s: " + std::to_string(error_replies) +
             " probe error replies");
}

}  // namespace
