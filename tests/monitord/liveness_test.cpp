// The liveness task of the real monitor: hosts marked lost after missed
// heartbeats, the threshold rules, and the up/down alarms with their texts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <apr_dbd.h>
#include <apr_pools.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "monitor_process.h"

using namespace zelk_test;

namespace {

// Waits until the clock has just passed a whole second, so that a statement
// run within the next few hundred milliseconds sees the same NOW() as the
// rows inserted right now.
void align_to_second() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  if (tv.tv_usec > 20000) std::this_thread::sleep_for(std::chrono::microseconds(1000000 - tv.tv_usec + 5000));
}

class Liveness : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO AlarmDefinition (id, name) VALUES (1, 'cpu_load'), (9, 'up_and_down')");
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('SystemLanguageId', '2')");
    db.exec(
        "INSERT INTO AlarmMessageTemplates (alarmName, value, languageId, message) VALUES "
        "('up_and_down', 1, 2, 'Gerät ausgefallen (%value%)'),"
        "('up_and_down', 0, 2, 'Gerät wieder da (%value%)'),"
        "('up_and_down', 1, 1, 'Device down (%value%)'),"
        "('up_and_down', 0, 1, 'Device up (%value%)')");
  }

  // A host with an interval of 60 s whose last contact was `ago` seconds ago
  // (NULL when negative), with a current Host2Alarm row for up_and_down.
  void add_host(int id, int ago, const std::string &extra_cols = "",
                const std::string &extra_vals = "") {
    std::string contact =
        ago < 0 ? "NULL" : "NOW() - INTERVAL " + std::to_string(ago) + " SECOND";
    db.exec("INSERT INTO Hosts (id, hbinterval, lastContact" + extra_cols + ") VALUES (" +
            std::to_string(id) + ", 60, " + contact + extra_vals + ")");
    db.exec("INSERT INTO Host2Alarm (hostid, alarmid, ignoreEndTime) VALUES (" +
            std::to_string(id) + ", 9, NOW() - INTERVAL 1 DAY)");
  }

  std::string is_down(int id) {
    return db.scalar("SELECT isDown FROM Hosts WHERE id = " + std::to_string(id)).value_or("?");
  }
  std::string last_state(int id) {
    return db.scalar("SELECT lastState FROM Hosts WHERE id = " + std::to_string(id))
        .value_or("?");
  }

  TestDatabase db;
};

TEST_F(Liveness, MissedIntervalsAgainstGlobalThreshold) {
  struct Case {
    int id;
    int ago;
    const char *down;
  } cases[] = {{1, 240, "0"}, {2, 299, "0"}, {3, 300, "1"}, {4, 359, "1"}, {5, 3600, "1"}};
  // 299 s is one second short of the limit: the case counts only when the
  // rows were written and the marking ran within the same second, which the
  // log's timestamp tells. A slow start is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    db.exec("DELETE FROM Hosts");
    db.exec("DELETE FROM Host2Alarm");
    db.exec("DELETE FROM Alarms");
    align_to_second();
    const char *now = "SELECT DATE_FORMAT(NOW(), '%Y-%m-%d %H:%i:%s')";
    std::string before = db.scalar(now).value_or("");
    for (const auto &c : cases) add_host(c.id, c.ago);
    std::string after = db.scalar(now).value_or("");
    MonitorProcess m(db);
    ASSERT_EQ(m.run_one_pass(), 0) << m.log();
    std::string log = m.log();
    size_t mark = log.find(": Executing:\n\nUPDATE Hosts FORCE INDEX (PRIMARY) LEFT JOIN");
    ASSERT_NE(mark, std::string::npos) << log;
    ASSERT_GE(mark, 19u);
    if (before != after || log.compare(mark - 19, 19, before) != 0) continue;
    for (const auto &c : cases) EXPECT_EQ(is_down(c.id), c.down) << "host " << c.id;
    EXPECT_EQ(m.count("Devices will be marked as lost after 5 heartbeat misses\n"), 1);
    EXPECT_TRUE(m.logged("Lost 3 devices\n")) << log;
    return;
  }
  FAIL() << "the marking never ran within the second its rows were written";
}

TEST_F(Liveness, NetworkThresholdAndEffectiveInterval) {
  db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('LostHeartbeatThreshold', '3')");
  db.exec("INSERT INTO Networks (id, name, lostHeartbeatThreshold) VALUES "
          "(1, 'strict', 1), (2, 'lax', 10), (3, 'unset', NULL)");
  align_to_second();
  // 200 s at 60 s: three whole intervals.
  add_host(1, 200);                                           // global 3: down
  add_host(2, 200, ", networkId", ", 2");                     // network 10: up
  add_host(3, 70, ", networkId", ", 1");                      // network 1: down
  add_host(4, 200, ", networkId", ", 0");                     // no network: global, down
  add_host(5, 200, ", networkId", ", 3");                     // NULL network threshold: up
  add_host(6, 200, ", networkId", ", 77");                    // unknown network: up
  add_host(7, 100, ", effectiveHBInterval", ", 20");          // five intervals of 20 s: down
  add_host(8, 200, ", effectiveHBInterval", ", NULL");        // hbinterval counts: down
  add_host(9, 200, ", effectiveHBInterval", ", 600");         // zero intervals: up
  MonitorProcess m(db);
  ASSERT_EQ(m.run_one_pass(), 0) << m.log();
  const char *expected[] = {"1", "0", "1", "1", "0", "0", "1", "1", "0"};
  for (int id = 1; id <= 9; ++id) EXPECT_EQ(is_down(id), expected[id - 1]) << "host " << id;
  EXPECT_TRUE(m.logged("Devices will be marked as lost after 3 heartbeat misses\n"));
  EXPECT_TRUE(m.logged("Lost 5 devices\n")) << m.log();
}

TEST_F(Liveness, HostsWithoutContactOrIntervalCountAsUpAndDoNotStopOthers) {
  align_to_second();
  add_host(1, -1);  // never heard from
  db.exec("INSERT INTO Hosts (id, hbinterval, lastContact) VALUES "
          "(2, NULL, NOW() - INTERVAL 1 DAY), (3, 0, NOW() - INTERVAL 1 DAY),"
          "(4, -60, NOW() - INTERVAL 1 DAY)");
  db.exec("INSERT INTO Hosts (id, hbinterval, effectiveHBInterval, lastContact) VALUES "
          "(5, 60, 0, NOW() - INTERVAL 1 DAY)");
  // Already marked down: brought back up by the rule.
  db.exec("UPDATE Hosts SET isDown = 1, lastState = 1 WHERE id = 3");
  add_host(6, 1000);
  MonitorProcess m(db);
  ASSERT_EQ(m.run_one_pass(), 0) << m.log();
  for (int id = 1; id <= 5; ++id) EXPECT_EQ(is_down(id), "0") << "host " << id;
  EXPECT_EQ(is_down(6), "1");
  EXPECT_TRUE(m.logged("Lost 2 devices\n")) << m.log();
}

TEST_F(Liveness, DownAndUpAlarmsInTheSystemLanguage) {
  align_to_second();
  add_host(1, 400);  // goes down
  add_host(2, 400);  // goes down
  add_host(3, 10);   // comes back up
  db.exec("UPDATE Hosts SET isDown = 1, lastState = 1 WHERE id = 3");
  add_host(4, 10);   // stays up: no alarm
  MonitorProcess m(db);
  ASSERT_EQ(m.run_one_pass(), 0) << m.log();
  EXPECT_TRUE(m.logged("Lost 3 devices\n")) << m.log();
  EXPECT_TRUE(m.logged("alarm_id: 9\n"));
  EXPECT_TRUE(m.logged("Created 3 alarms\n"));
  EXPECT_TRUE(m.logged("Updated 3 hosts\n"));
  auto rows = db.query(
      "SELECT hostid, alarmid, msg, cleared, emailed, status, value, "
      "ABS(TIMESTAMPDIFF(SECOND, time, NOW())) < 30 FROM Alarms ORDER BY hostid");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], Row({"1", "9", "Gerät ausgefallen (1)", "0", "0", "active", "1", "1"}));
  EXPECT_EQ(rows[1], Row({"2", "9", "Gerät ausgefallen (1)", "0", "0", "active", "1", "1"}));
  EXPECT_EQ(rows[2], Row({"3", "9", "Gerät wieder da (0)", "0", "0", "closed", "0", "1"}));
  for (int id = 1; id <= 4; ++id) EXPECT_EQ(last_state(id), is_down(id)) << "host " << id;

  // The changes are consumed: a second run raises nothing new.
  MonitorProcess again(db);
  ASSERT_EQ(again.run_one_pass(), 0);
  EXPECT_FALSE(again.logged("Lost ")) << again.log();
  EXPECT_FALSE(again.logged("alarm_id"));
  EXPECT_EQ(db.count("Alarms"), 3);
}

TEST_F(Liveness, IgnoredHostsGetNoAlarmButTheirStateIsConsumed) {
  align_to_second();
  add_host(1, 400);
  add_host(2, 400);
  add_host(3, 400);
  db.exec("UPDATE Host2Alarm SET ignoreEndTime = NULL WHERE hostid = 1");
  db.exec("UPDATE Host2Alarm SET ignoreEndTime = NOW() + INTERVAL 1 HOUR WHERE hostid = 2");
  // Host 4 has no Host2Alarm row for up_and_down at all.
  db.exec("INSERT INTO Hosts (id, hbinterval, lastContact) VALUES (4, 60, NOW() - INTERVAL 400 SECOND)");
  MonitorProcess m(db);
  ASSERT_EQ(m.run_one_pass(), 0) << m.log();
  EXPECT_TRUE(m.logged("Lost 4 devices\n")) << m.log();
  EXPECT_TRUE(m.logged("Created 1 alarms\n"));
  auto rows = db.query("SELECT hostid FROM Alarms");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "3");
  for (int id = 1; id <= 4; ++id) EXPECT_EQ(last_state(id), "1") << "host " << id;
}

TEST_F(Liveness, NoChangeRunsNoAlarmStatements) {
  add_host(1, 10);
  MonitorProcess m(db);
  ASSERT_EQ(m.run_one_pass(), 0) << m.log();
  // The marking matched rows but changed none: 0, not a failure.
  std::string log = m.log();
  size_t mark = log.find("UPDATE Hosts FORCE INDEX (PRIMARY) LEFT JOIN Networks");
  ASSERT_NE(mark, std::string::npos) << log;
  size_t updated = log.find("Updated ", mark);
  ASSERT_NE(updated, std::string::npos);
  EXPECT_EQ(log.compare(updated, 15, "Updated 0 rows\n"), 0) << log.substr(mark);
  EXPECT_FALSE(m.logged("Lost "));
  // Neither alarms nor states taken over (the first pass may look whether
  // earlier changes still wait for their alarms: none do here).
  EXPECT_FALSE(m.logged("INSERT INTO Alarms (`hostId`")) << log;
  EXPECT_FALSE(m.logged("SET Hosts.lastState")) << log;
}

// The alarms' INSERT fails (a trigger refuses it): the state changes are not
// taken over without their alarms. lastState stays as it was, and the
// alarms come in the next pass once the INSERT works again, although that
// pass's marking changes no host: in the same monitor's next pass, and in
// the first pass of a monitor started afterwards (one stopped, or a lease
// holder that died, before its next pass). Then nothing waits any more.
TEST_F(Liveness, FailedAlarmInsertLeavesTheChangesForTheNextPass) {
  for (bool same_monitor : {true, false}) {
    SCOPED_TRACE(same_monitor ? "the same monitor's next pass" : "a monitor started afterwards");
    db.exec("DELETE FROM Alarms");
    db.exec("DELETE FROM Host2Alarm");
    db.exec("DELETE FROM Hosts");
    add_host(1, 400);  // goes down
    add_host(2, 10);   // comes back up
    db.exec("UPDATE Hosts SET isDown = 1, lastState = 1 WHERE id = 2");
    // Up, with an interval of 1 s: the monitor polls every second.
    db.exec("INSERT INTO Hosts (id, hbinterval, lastContact) VALUES (3, 1, NOW() + INTERVAL 1 DAY)");
    db.exec("CREATE TRIGGER refuse_alarms BEFORE INSERT ON Alarms FOR EACH ROW "
            "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'alarms refused'");
    MonitorProcess first(db);
    if (same_monitor) {
      first.start();
      ASSERT_TRUE(first.wait_for("Created -1 alarms\n")) << first.log();
    } else {
      ASSERT_EQ(first.run_one_pass(), 0) << first.log();
      EXPECT_TRUE(first.logged("Created -1 alarms\n")) << first.log();
    }
    EXPECT_TRUE(first.logged("Up/down alarms not raised; the state changes wait for the next pass\n"));
    EXPECT_EQ(last_state(1), "0");
    EXPECT_EQ(last_state(2), "1");
    db.exec("DROP TRIGGER refuse_alarms");

    std::string log;
    if (same_monitor) {
      EXPECT_TRUE(first.wait_for("Created 2 alarms\n")) << first.log();
      first.stop(SIGTERM);
      log = first.log();
    } else {
      MonitorProcess next(db);
      ASSERT_EQ(next.run_one_pass(), 0) << next.log();
      log = next.log();
      EXPECT_NE(log.find("Created 2 alarms\n"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("Lost 2 devices"), log.rfind("Lost 2 devices")) << "marked once: " << log;
    auto rows = db.query("SELECT hostid, status, value FROM Alarms ORDER BY hostid");
    EXPECT_EQ(rows, std::vector<Row>({Row({"1", "active", "1"}), Row({"2", "closed", "0"})}));
    EXPECT_EQ(last_state(1), "1");
    EXPECT_EQ(last_state(2), "0");

    // Nothing waits now: the next monitor raises nothing.
    MonitorProcess after(db);
    ASSERT_EQ(after.run_one_pass(), 0) << after.log();
    EXPECT_FALSE(after.logged("alarm_id")) << after.log();
    EXPECT_EQ(db.count("Alarms"), 2);
  }
}

// The marking holds the rows of a stretch of hosts only while it marks that
// stretch: while it waits for the row of a lost host (held here by an open
// transaction, as a heartbeat of that host holds it), the write a heartbeat
// makes to the row of an up host it has passed goes through at once, instead
// of waiting for the end of the marking. Over stretches of ids with gaps
// between them, up to the largest id there can be, the rows come out as one
// statement over all hosts gives them, and so do the states taken over
// after the alarms.
TEST_F(Liveness, MarkingHoldsNoRowOfAHostItHasPassed) {
  add_host(1, 10);
  add_host(2, 10);
  // The stretch before the held host reads it to find its own end and waits
  // for it: this one's host is not the heartbeat's.
  add_host(10001, 10);
  add_host(20001, 3600);       // lost, and held below
  add_host(2147483647, 3600);  // lost
  apr_pool_t *pool = nullptr;
  ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
  const apr_dbd_driver_t *driver = db.driver();
  apr_dbd_t *holder = db.open_connection(pool);
  apr_dbd_t *heartbeat = db.open_connection(pool);
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(heartbeat, nullptr);
  int nrows = 0;
  ASSERT_EQ(apr_dbd_query(driver, holder, &nrows, "BEGIN"), 0);
  ASSERT_EQ(apr_dbd_query(driver, holder, &nrows,
                          "UPDATE Hosts SET name = 'held' WHERE id = 20001"), 0);

  MonitorProcess m(db);
  auto pass = std::async(std::launch::async, [&m] { return m.run_one_pass(); });
  // The marking runs and waits for a row lock on this database's Hosts (the
  // server's own status names the table of each lock a statement waits for;
  // other tests share the server).
  auto marking_waits = [&] {
    if (db.count("information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                 "INFO LIKE 'UPDATE Hosts FORCE INDEX (PRIMARY) LEFT JOIN Networks%'") != 1)
      return 0;
    auto status = db.query("SHOW ENGINE INNODB STATUS");
    std::string text = status.empty() || status[0].size() < 3 ? "" : status[0][2].value_or("");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.find("of table `" + db.name() + "`.`Hosts`") != std::string::npos &&
          line.find(" waiting") != std::string::npos)
        return 1;
    return 0;
  };
  for (int i = 0; i < 1000 && marking_waits() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(marking_waits(), 1);

  // The heartbeat gives up after 1 s instead of the server's 50.
  ASSERT_EQ(apr_dbd_query(driver, heartbeat, &nrows, "SET SESSION innodb_lock_wait_timeout = 1"), 0);
  int hb = apr_dbd_query(driver, heartbeat, &nrows,
                         "UPDATE Hosts SET lastContact = NOW(), name = 'ap-1' WHERE id = 1");
  EXPECT_EQ(hb, 0) << apr_dbd_error(driver, heartbeat, hb);
  EXPECT_EQ(marking_waits(), 1);  // still waiting for host 20001 all the while

  apr_dbd_query(driver, holder, &nrows, "ROLLBACK");
  EXPECT_EQ(pass.get(), 0) << m.log();
  apr_pool_destroy(pool);
  for (int id : {1, 2, 10001}) EXPECT_EQ(is_down(id), "0") << "host " << id;
  EXPECT_EQ(is_down(20001), "1");
  EXPECT_EQ(is_down(2147483647), "1");
  EXPECT_EQ(db.scalar("SELECT name FROM Hosts WHERE id = 1").value_or(""), "ap-1");
  EXPECT_TRUE(m.logged("Lost 2 devices\n")) << m.log();
  // Their states are taken over once each.
  EXPECT_EQ(last_state(20001), "1");
  EXPECT_EQ(last_state(2147483647), "1");
  EXPECT_EQ(last_state(1), "0");
  EXPECT_TRUE(m.logged("Updated 2 hosts\n")) << m.log();
  EXPECT_EQ(db.count("Alarms WHERE alarmId = 9 AND status = 'active'"), 2);
}

// A monitor statement waits for a row lock a third of zelkLeaseSeconds at
// most (here 2 s), not the server's 50 s: the marking gives the held host up
// with the lock wait error, and a pass after the lock went marks it.
TEST_F(Liveness, LockHeldPastAThirdOfTheLeaseEndsTheWaitAndALaterPassMarks) {
  add_host(1, 10);
  add_host(20001, 3600);  // lost, and held below
  apr_pool_t *pool = nullptr;
  ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
  const apr_dbd_driver_t *driver = db.driver();
  apr_dbd_t *holder = db.open_connection(pool);
  ASSERT_NE(holder, nullptr);
  int nrows = 0;
  ASSERT_EQ(apr_dbd_query(driver, holder, &nrows, "BEGIN"), 0);
  ASSERT_EQ(apr_dbd_query(driver, holder, &nrows,
                          "UPDATE Hosts SET name = 'held' WHERE id = 20001"), 0);

  const std::string config = "zelkLeaseSeconds 6\n";
  MonitorProcess first(db, config);
  auto began = std::chrono::steady_clock::now();
  auto pass = std::async(std::launch::async, [&first] { return first.run_one_pass(); });
  // The pass ends while the row is still held: the server's own limit would
  // keep the marking waiting for 50 s (20 s leave a traced monitor time for
  // the rest of its pass).
  bool ended = pass.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_TRUE(ended) << "the pass still waits for the held row after " << seconds << " s";
  EXPECT_EQ(is_down(20001), "0");
  apr_dbd_query(driver, holder, &nrows, "ROLLBACK");
  EXPECT_EQ(pass.get(), 0) << first.log();
  apr_pool_destroy(pool);
  EXPECT_TRUE(first.logged("Lock wait timeout exceeded")) << first.log();
  EXPECT_FALSE(first.logged("Lost 1 devices\n")) << first.log();

  MonitorProcess second(db, config);
  EXPECT_EQ(second.run_one_pass(), 0) << second.log();
  EXPECT_EQ(is_down(20001), "1") << second.log();
  EXPECT_EQ(is_down(1), "0");
  EXPECT_TRUE(second.logged("Lost 1 devices\n")) << second.log();
  EXPECT_EQ(db.count("Alarms WHERE hostid = 20001 AND alarmid = 9"), 1);
  EXPECT_EQ(last_state(20001), "1");
}

TEST_F(Liveness, ThresholdLoggedOnceAndAgainWhenChanged) {
  // A host with a 1 s interval and no contact keeps the poll interval short
  // and never changes state.
  db.exec("INSERT INTO Hosts (id, hbinterval) VALUES (1, 1)");
  MonitorProcess m(db);
  m.start();
  ASSERT_TRUE(m.wait_for("Loop START", 3)) << m.log();
  db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('LostHeartbeatThreshold', '3')");
  ASSERT_TRUE(m.wait_for("Devices will be marked as lost after 3 heartbeat misses\n")) << m.log();
  int passes = m.count("Loop START");
  ASSERT_TRUE(m.wait_for("Loop START", passes + 2)) << m.log();
  EXPECT_EQ(m.stop(SIGTERM), 0);
  EXPECT_EQ(m.count("Devices will be marked as lost after 5 heartbeat misses\n"), 1) << m.log();
  EXPECT_EQ(m.count("Devices will be marked as lost after 3 heartbeat misses\n"), 1);
  EXPECT_TRUE(m.logged("Database poll interval is set to 1 seconds\n"));
}

TEST_F(Liveness, MissingUpDownDefinitionIsFatal) {
  db.exec("DELETE FROM AlarmDefinition WHERE name = 'up_and_down'");
  add_host(1, 400);
  MonitorProcess m(db);
  m.start();
  EXPECT_EQ(m.wait_exit(20), 1) << m.log();
  EXPECT_TRUE(m.logged("'up_and_down' alarm is not defined in database\n")) << m.log();
  EXPECT_EQ(db.count("Alarms"), 0);
}

TEST_F(Liveness, ThresholdSettingThatIsNotANumberIsZero) {
  db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('LostHeartbeatThreshold', 'many')");
  add_host(1, 0);
  MonitorProcess m(db);
  ASSERT_EQ(m.run_one_pass(), 0) << m.log();
  // Zero missed heartbeats reach a limit of 0; the unchanged value 0 of the
  // first pass is not logged.
  EXPECT_EQ(is_down(1), "1");
  EXPECT_FALSE(m.logged("heartbeat misses")) << m.log();
}

}  // namespace
