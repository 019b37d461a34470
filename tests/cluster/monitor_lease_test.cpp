// One active monitor on the Galera cluster: two real zelk-monitord, each on
// a node of its own (the worst case for their shared lease row: each reads
// and writes it on a different node) or both through HAProxy. The holder is
// killed with SIGKILL in the middle of a pass; the other takes over within
// the lease and one pass. A host that went down before the kill and one that
// goes down after it get one alarm and one alert e-mail each: none twice,
// none lost. The test database lives on node 1 (the monitor tests' helpers)
// and reaches the other nodes by replication.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "alert_mail_fixture.h"
#include "galera_cluster.h"
#include "monitor_process.h"
#include "smtp_sink.h"

using namespace zelk_test;

namespace {

// The monitor tests' database helpers use the server in ZELK_TEST_DB_DIR:
// here node 1 of the cluster (its socket is <cluster>/node1/sock).
const bool kOnNode1 = [] {
  const char *g = std::getenv("ZELK_GALERA_DIR");
  setenv("ZELK_TEST_DB_DIR", ((g ? std::string(g) : "/tmp/zelk-galera") + "/node1").c_str(), 1);
  return true;
}();

std::string mailer_path() {
  const char *dir = std::getenv("ZELK_BINARY_DIR");
  const char *path = std::getenv("PATH");
  return std::string(dir ? dir : ZELK_BINARY_DIR) + "/mailsend:" + (path ? path : "/usr/bin:/bin");
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

constexpr int kLeaseSeconds = 5;
constexpr int kPollSeconds = 1;

enum class Route { own_nodes, haproxy };
void PrintTo(Route r, std::ostream *os) { *os << (r == Route::own_nodes ? "own nodes" : "HAProxy"); }

class ClusterMonitorLease : public ::testing::TestWithParam<Route> {
 protected:
  ClusterMonitorLease() {
    (void)kOnNode1;
    seed_alert_world(db);
    seed_alert_template(db);
    db.exec("INSERT INTO AlarmProfile2AlarmDef (alarmProfileId, alarmId, notify, severity) "
            "VALUES (1, 9, 1, 'critical')");
    db.exec("INSERT INTO AlarmMessageTemplates (alarmName, value, languageId, message) VALUES "
            "('up_and_down', 1, 2, 'weg'), ('up_and_down', 0, 2, 'wieder da')");
    // Host 1 is down from the start; host 2 goes down after the kill.
    add_host(db, 1, 1, 1, "lost-before");
    add_host(db, 2, 1, 1, "lost-after");
    db.exec("UPDATE Hosts SET hbinterval = " + std::to_string(kPollSeconds) +
            ", lastContact = NOW() - INTERVAL 1 HOUR WHERE id = 1");
    db.exec("UPDATE Hosts SET hbinterval = 3600, lastContact = NOW() WHERE id = 2");
    db.exec("UPDATE Networks SET lostHeartbeatThreshold = 5 WHERE id = 1");
    db.exec("INSERT INTO Host2Alarm (hostid, alarmid, ignoreEndTime) VALUES "
            "(1, 9, NOW() - INTERVAL 1 DAY), (2, 9, NOW() - INTERVAL 1 DAY)");
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('SmtpServer', '127.0.0.1'), "
            "('SmtpServerPort', '" + std::to_string(sink.port()) + "'), "
            "('FromEmail', 'monitor@zelk.example')");
  }
  void SetUp() override { ASSERT_TRUE(cluster.restore()); }

  // The configuration of monitor `which` (0 or 1).
  std::string config(int which) {
    std::string params;
    if (GetParam() == Route::haproxy) {
      if (!hap) {
        hap = std::make_unique<Haproxy>(cluster);
        EXPECT_TRUE(hap->running()) << "HAProxy did not start: is the package haproxy installed?";
      }
      params = hap->params(db.name());
    } else {
      params = "host=localhost,sock=" + cluster.socket(which + 1) +
               ",user=root,dbname=" + db.name();
    }
    return "zelkDbType mysql\nzelkDbParams " + params + "\nzelkLeaseSeconds " +
           std::to_string(kLeaseSeconds) + "\n";
  }
  void start(MonitorProcess &m) { m.start({"-f", "-vv"}, {"PATH=" + mailer_path()}); }
  bool wait_for_mail(size_t n, double timeout_s = 30) {
    auto t = std::chrono::steady_clock::now();
    while (sink.messages().size() < n && seconds_since(t) < timeout_s)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return sink.messages().size() >= n;
  }
  // Alarms counted on every node: replication must not double them either.
  void expect_alarms(long n) {
    for (int node = 1; node <= GaleraCluster::kNodes; ++node) {
      auto r = cluster.query(node, db.name(), "SELECT COUNT(*) FROM Alarms");
      EXPECT_EQ(r.empty() ? "" : r[0][0], std::to_string(n)) << "node " << node;
    }
  }

  GaleraCluster cluster;
  TestDatabase db;
  SmtpSink sink;
  std::unique_ptr<Haproxy> hap;
};

// Neither alarm nor e-mail twice, none lost, the other monitor running passes
// within the lease and one pass.
TEST_P(ClusterMonitorLease, HolderKilledMidPass) {
  MonitorProcess a(config(0));
  start(a);
  ASSERT_TRUE(a.wait_for("Holding the monitor lease as ")) << a.log();
  MonitorProcess b(config(1));
  start(b);
  ASSERT_TRUE(b.wait_for("Standing by: the monitor lease is held by ")) << b.log();
  ASSERT_TRUE(wait_for_mail(1)) << a.log();
  int passes = a.count("Pass done\n");
  ASSERT_TRUE(a.wait_for("Pass done\n", passes + 2)) << a.log();
  EXPECT_FALSE(b.logged("Loop START")) << b.log();

  // Killed as soon as a new pass has begun.
  const int started = a.count("Loop START");
  ASSERT_TRUE(a.wait_for("Loop START", started + 1, 10)) << a.log();
  EXPECT_EQ(a.stop(SIGKILL), 128 + SIGKILL);
  auto killed = std::chrono::steady_clock::now();
  // Host 2 goes down while nobody holds the lease.
  db.exec("UPDATE Hosts SET hbinterval = " + std::to_string(kPollSeconds) +
          ", lastContact = NOW() - INTERVAL 1 HOUR WHERE id = 2");

  ASSERT_TRUE(b.wait_for("Holding the monitor lease as ", 1, 3 * kLeaseSeconds)) << b.log();
  const double takeover = seconds_since(killed);
  ASSERT_TRUE(b.wait_for("Pass done\n", 1, 30)) << b.log();
  const double first_pass = seconds_since(killed);
  std::cout << "monitor takeover: lease taken " << takeover << " s after the kill, first pass done "
            << first_pass << " s after it\n";
  // Within the lease and one pass (with one poll of the stand-by monitor).
  EXPECT_LT(takeover, kLeaseSeconds + 2 * kPollSeconds + 2) << b.log();
  ASSERT_TRUE(wait_for_mail(2)) << b.log();
  ASSERT_TRUE(b.wait_for("Pass done\n", 3, 30)) << b.log();

  expect_alarms(2);
  EXPECT_EQ(sink.messages().size(), 2u);
  EXPECT_EQ(db.count("EmailQueue"), 0);
  EXPECT_EQ(b.stop(SIGTERM), 0) << b.log();
}

INSTANTIATE_TEST_SUITE_P(Monitors, ClusterMonitorLease,
                         ::testing::Values(Route::own_nodes, Route::haproxy),
                         [](const ::testing::TestParamInfo<Route> &p) {
                           return p.param == Route::own_nodes ? "EachOnItsOwnNode"
                                                              : "BothThroughHaproxy";
                         });

}  // namespace
