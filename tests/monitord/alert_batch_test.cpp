// Alert e-mails queued many at a time: a pass with more alarms than one
// batch takes queues every alarm once, in alarm order, with the texts of one
// INSERT per alarm, and a row the server refuses inside a full batch costs
// only that row. The alarms are read a chunk at a time: a pass over several
// chunks queues what one read of them all would, and a chunk that cannot be
// read leaves no alarm to be queued twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alert_mail_fixture.h"
#include "alerts.h"

using namespace zelk_test;

namespace {

void seed_batch_world(TestDatabase &db) {
  seed_alert_world(db);
  seed_alert_template(db);
  add_host(db, 1, 1, 1);  // network and profile tell
  add_host(db, 2, 3, 2);  // network without contact: empty recipients
  add_host(db, 3, 2, 1);  // profile tells
}

class AlertBatches : public ::testing::Test {
 protected:
  void SetUp() override { seed_batch_world(db); }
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

// Sets the rows per chunk of the alert query for one scope.
class ChunkRows {
 public:
  explicit ChunkRows(int rows) { zelk_testing::set_alert_chunk_rows(rows); }
  ~ChunkRows() { zelk_testing::set_alert_chunk_rows(0); }
  ChunkRows(const ChunkRows &) = delete;
  ChunkRows &operator=(const ChunkRows &) = delete;
};

// The queue as the sender sees it, and every alarm's state.
std::vector<Row> queue_rows(TestDatabase &db) {
  return db.query("SELECT alarmId, networkId, `to`, subject, message, event, state "
                  "FROM EmailQueue ORDER BY id");
}
std::vector<Row> alarm_states(TestDatabase &db) {
  return db.query("SELECT id, emailed FROM Alarms ORDER BY id");
}

TEST_F(AlertBatches, EveryAlarmOnceInOrderWithItsOwnTexts) {
  // Counts around the batch size: one short batch, exactly full, full plus a
  // rest of one, several full batches and a rest.
  // 2251 takes three chunks of the alert query (1000, 1000, 251).
  for (int n : {7, 250, 251, 613, 2251}) {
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

// The alarms between the selected ones: every fourth is a link_down alarm
// that nobody wants (it stays at 0), every seventh has a status without
// translation (selected, but the alert query has no row for it); so the ids
// of the chunks' rows have gaps, and a chunk can end anywhere.
void add_mixed_alarms(TestDatabase &db, int n) {
  db.exec("INSERT INTO Alarms (hostid, time, alarmid, msg, status, value) "
          "SELECT 1 + (seq - 1) % 3, '2024-05-01 10:00:00', IF(seq % 4 = 0, 2, 1), "
          "CONCAT('m', seq), IF(seq % 7 = 0, 'odd', 'active'), seq FROM seq_1_to_" +
          std::to_string(n));
}

TEST_F(AlertBatches, ChunksQueueWhatOneReadOfAllAlarmsWould) {
  struct Case {
    int chunk_rows;
    int alarms;
  } const kCases[] = {
      {1, 9},      // a chunk per row
      {5, 6},      // rows that fill one chunk exactly, then an empty one
      {7, 40},     // several chunks and a rest
      {300, 700},  // chunks that are not whole batches
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE("chunk " + std::to_string(c.chunk_rows) + ", alarms " +
                 std::to_string(c.alarms));
    // The same world twice: read in one chunk, and in chunks of c.chunk_rows.
    TestDatabase whole, chunked;
    for (TestDatabase *d : {&whole, &chunked}) {
      seed_batch_world(*d);
      add_mixed_alarms(*d, c.alarms);
    }
    {
      ChunkRows one(c.alarms + 1);
      DirectMonitor m(whole);
      ASSERT_EQ(alerts_manager(m.db()), 0) << m.log();
    }
    ChunkRows chunks(c.chunk_rows);
    DirectMonitor m(chunked);
    ASSERT_EQ(alerts_manager(m.db()), 0) << m.log();

    auto rows = queue_rows(chunked);
    EXPECT_EQ(rows, queue_rows(whole));
    EXPECT_EQ(alarm_states(chunked), alarm_states(whole));
    // Every alarm with a row is queued once, in alarm order; none is left.
    long expected = 0;
    for (int k = 1; k <= c.alarms; ++k) expected += (k % 4 != 0 && k % 7 != 0) ? 1 : 0;
    ASSERT_EQ(rows.size(), static_cast<size_t>(expected));
    for (size_t i = 1; i < rows.size(); ++i)
      EXPECT_LT(std::stol(rows[i - 1][0].value_or("0")), std::stol(rows[i][0].value_or("0")));
    EXPECT_EQ(chunked.scalar("SELECT COUNT(*) FROM Alarms WHERE emailed = 1").value_or("?"), "0");
    // One read per full chunk, and one more that comes back short.
    EXPECT_EQ(m.count("ORDER BY Alarms.id\nLIMIT "), expected / c.chunk_rows + 1) << m.log();
  }
}

// A chunk after the first fails while its rows are read (the host summary of
// host 4, whose one alarm is in the third chunk, raises an error): the alarms
// of the two chunks queued before stay queued and are marked processed, the
// others stay selected; the next pass queues only those, so every alarm is in
// the queue once, in alarm order.
TEST_F(AlertBatches, ChunkThatCannotBeReadQueuesNothingTwice) {
  add_host(db, 4, 1, 1);
  db.exec("INSERT INTO Alarms (hostid, time, alarmid, msg, status, value) "
          "SELECT IF(seq <= 9, 1, IF(seq = 10, 4, 3)), '2024-05-01 10:00:00', 1, "
          "CONCAT('m', seq), 'active', seq FROM seq_1_to_14");
  long first = std::stol(db.scalar("SELECT MIN(id) FROM Alarms").value_or("0"));
  db.exec("CREATE OR REPLACE FUNCTION host_customer_services_status_summary(h INT, sep VARCHAR(16))"
          " RETURNS TEXT READS SQL DATA BEGIN IF h = 4 THEN SIGNAL SQLSTATE '45000' SET "
          "MESSAGE_TEXT = 'summary failed'; END IF; RETURN 'none'; END");
  ChunkRows chunks(4);
  DirectMonitor m(db);
  EXPECT_EQ(alerts_manager(m.db()), -1) << m.log();
  EXPECT_TRUE(m.logged("Reading the rows failed: summary failed\n")) << m.log();
  EXPECT_TRUE(m.logged("Queuing alert e-mails stopped after alarm #" + std::to_string(first + 7) +
                       "; the alarms queued so far are marked processed"))
      << m.log();
  auto ids = db.query("SELECT alarmId FROM EmailQueue ORDER BY id");
  ASSERT_EQ(ids.size(), 8u);
  for (size_t k = 0; k < ids.size(); ++k)
    EXPECT_EQ(ids[k][0].value_or(""), std::to_string(first + static_cast<long>(k)));
  EXPECT_EQ(db.scalar("SELECT GROUP_CONCAT(emailed ORDER BY id SEPARATOR '') FROM Alarms")
                .value_or("?"),
            "22222222111111");

  // The host summary works again: the six alarms left are queued, and only they.
  db.exec("CREATE OR REPLACE FUNCTION host_customer_services_status_summary(h INT, sep VARCHAR(16))"
          " RETURNS TEXT READS SQL DATA RETURN 'none'");
  EXPECT_EQ(alerts_manager(m.db()), 0) << m.log();
  auto rows = db.query("SELECT alarmId, subject, message FROM EmailQueue ORDER BY id");
  ASSERT_EQ(rows.size(), 14u);
  for (size_t k = 0; k < rows.size(); ++k) {
    int host = k < 9 ? 1 : (k == 9 ? 4 : 3);
    EXPECT_EQ(rows[k][0].value_or(""), std::to_string(first + static_cast<long>(k)));
    EXPECT_EQ(rows[k][1].value_or(""), "CPU-Last auf ap-" + std::to_string(host)) << k;
    EXPECT_EQ(rows[k][2].value_or(""),
              "ap-" + std::to_string(host) + " (n/a): m" + std::to_string(k + 1)) << k;
  }
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM Alarms WHERE emailed <> 2").value_or("?"), "0");
}

}  // namespace
