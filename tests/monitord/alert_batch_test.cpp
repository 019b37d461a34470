// Alert e-mails queued many at a time: a pass with more alarms than one
// batch takes queues every alarm once, in alarm order, with the texts of one
// INSERT per alarm, and a row the server refuses inside a full batch costs
// only that row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alert_mail_fixture.h"
#include "alerts.h"

using namespace zelk_test;

namespace {

class AlertBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_alert_world(db);
    seed_alert_template(db);
    add_host(db, 1, 1, 1);  // network and profile tell
    add_host(db, 2, 3, 2);  // network without contact: empty recipients
    add_host(db, 3, 2, 1);  // profile tells
  }
  // `n` new cpu_load alarms, host 1, 2, 3, 1, ... with message "m<k>" (k from 1);
  // returns the id of the first.
  long add_alarms(int n) {
    db.exec("INSERT INTO Alarms (hostid, time, alarmid, msg, status, value) "
            "SELECT 1 + (seq - 1) % 3, '2024-05-01 10:00:00', 1, CONCAT('m', seq), 'active', seq "
            "FROM seq_1_to_" + std::to_string(n));
    return std::stol(db.scalar("SELECT MIN(id) FROM Alarms").value_or("0"));
  }

  TestDatabase db;
};

TEST_F(AlertBatches, EveryAlarmOnceInOrderWithItsOwnTexts) {
  // Counts around the batch size: one short batch, exactly full, full plus a
  // rest of one, several full batches and a rest.
  for (int n : {7, 250, 251, 613}) {
    SCOPED_TRACE(n);
    db.exec("DELETE FROM EmailQueue");
    db.exec("DELETE FROM Alarms");
    long first = add_alarms(n);
    DirectMonitor m(db);
    ASSERT_EQ(alerts_manager(m.db()), 0) << m.log();
    auto rows = db.query("SELECT alarmId, `to`, subject, message, event FROM EmailQueue ORDER BY id");
    ASSERT_EQ(rows.size(), static_cast<size_t>(n));
    static const char *const kTo[3] = {"noc@example.net,ops@example.net", "",
                                       "ops@example.net"};
    for (int k = 0; k < n; ++k) {
      const Row &r = rows[k];
      int host = 1 + k % 3;
      ASSERT_EQ(r[0].value_or(""), std::to_string(first + k)) << "row " << k;
      EXPECT_EQ(r[1].value_or("NULL"), kTo[host - 1]) << "row " << k;
      EXPECT_EQ(r[2].value_or(""), "CPU-Last auf ap-" + std::to_string(host)) << "row " << k;
      EXPECT_EQ(r[3].value_or(""), "ap-" + std::to_string(host) + " (n/a): m" +
                                       std::to_string(k + 1)) << "row " << k;
      EXPECT_EQ(r[4].value_or(""), "alert");
    }
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM Alarms WHERE emailed <> 2").value_or("?"), "0");
    EXPECT_EQ(m.count("Unable to queue alert notification email: "), 0) << m.log();
  }
}

TEST_F(AlertBatches, RefusedRowInAFullBatchCostsOnlyThatRow) {
  long first = add_alarms(600);
  // In the middle of the second full batch, and the last of the rest.
  const long refused[] = {first + 300, first + 599};
  db.exec("CREATE TRIGGER refuse_two BEFORE INSERT ON EmailQueue FOR EACH ROW "
          "IF NEW.alarmId IN (" + std::to_string(refused[0]) + ", " + std::to_string(refused[1]) +
          ") THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF");
  DirectMonitor m(db);
  ASSERT_EQ(alerts_manager(m.db()), 0) << m.log();
  auto ids = db.query("SELECT alarmId FROM EmailQueue ORDER BY id");
  ASSERT_EQ(ids.size(), 598u);
  size_t k = 0;
  for (long a = first; a < first + 600; ++a) {
    if (a == refused[0] || a == refused[1]) continue;
    ASSERT_EQ(ids[k++][0].value_or(""), std::to_string(a));
  }
  EXPECT_EQ(m.count("Unable to queue alert notification email: "), 2) << m.log();
  // A refused alarm goes to 2 with the others: it is never e-mailed.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM Alarms WHERE emailed = 2").value_or("?"), "600");
}

}  // namespace
