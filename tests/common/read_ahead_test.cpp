// Reads made ahead of their sections: the rows held for each read, the
// locks of each part, failures, and the heartbeat whose statistics' lookup
// and topology's locking read go as one statement, on the real database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db.h"
#include "heartbeat.h"
#include "heartbeat_run.h"
#include "read_ahead.h"

using namespace zelk_test;

namespace {

class ReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("CREATE TABLE Pets (id INT PRIMARY KEY, name VARCHAR(20))");
    db.exec("CREATE TABLE Toys (id INT PRIMARY KEY, petId INT, weight FLOAT, color VARCHAR(20))");
    db.exec("INSERT INTO Pets VALUES (1, 'cat'), (2, 'dog'), (3, NULL)");
    db.exec("INSERT INTO Toys VALUES (10, 1, 0.1, 'red'), (11, 1, 2.5, 'blue'), (12, 2, 1, 'o''k')");
  }
  TestDatabase db;
};

const db_read kPets = {"id, name", 2, "FROM Pets WHERE id < 3 OR name IS NULL"};
// Its FLOAT column reads as it does alone only where no other read's text
// column shares its place: a union converts the two to one type.
const db_read kToys = {"Toys.id, Toys.weight, Pets.name, Toys.color", 4,
                       "FROM Toys JOIN Pets ON Pets.id = Toys.petId WHERE Pets.id = 1 FOR UPDATE"};

// The read's rows through db_select_read, sorted, each column a Value.
std::vector<Row> read_rows(hb_context *ctx, const db_read &read, apr_status_t *status) {
  db_read_rows rows;
  std::vector<Row> out;
  *status = db_select_read(ctx, &rows, read);
  if (*status != APR_SUCCESS) return out;
  std::vector<const char *> cols(read.ncolumns);
  int got;
  while ((got = db_next_read_row(ctx, &rows, cols.data())) == 0) {
    Row row;
    for (const char *c : cols) row.push_back(c ? Value(c) : std::nullopt);
    out.push_back(row);
  }
  if (got != -1) *status = got;
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ReadAhead, EachReadTakesItsOwnRowsOnceWithoutARoundTrip) {
  HeartbeatContext alone(db);
  apr_status_t status = 0;
  const std::vector<Row> pets = read_rows(alone.get(), kPets, &status);
  ASSERT_EQ(status, 0) << log_dump();
  const std::vector<Row> toys = read_rows(alone.get(), kToys, &status);
  ASSERT_EQ(status, 0) << log_dump();
  ASSERT_EQ(pets, std::vector<Row>({{"1", "cat"}, {"2", "dog"}, {"3", std::nullopt}}));
  ASSERT_EQ(toys, std::vector<Row>({{"10", "0.1", "cat", "red"}, {"11", "2.5", "cat", "blue"}}));

  // Either order of the parts: the narrower one is padded either way.
  const db_read orders[][2] = {{kPets, kToys}, {kToys, kPets}};
  for (const auto &reads : orders) {
    SCOPED_TRACE(reads[0].columns);
    HeartbeatContext hc(db);
    hb_context *ctx = hc.get();
    ASSERT_EQ(db_read_ahead(ctx, reads, 2), 0) << log_dump();
    EXPECT_EQ(ctx->answered, 1);
    EXPECT_EQ(read_rows(ctx, kToys, &status), toys);
    EXPECT_EQ(read_rows(ctx, kPets, &status), pets);
    EXPECT_EQ(ctx->answered, 1) << "held rows were read again";
    // Taken once: the same read again goes to the server.
    EXPECT_EQ(read_rows(ctx, kPets, &status), pets);
    EXPECT_EQ(ctx->answered, 2);
    EXPECT_EQ(ctx->statement_failed, 0);
  }
}

TEST_F(ReadAhead, OnlyThePartWithTheLockingClauseLocksItsRows) {
  HeartbeatContext hc(db);
  hb_context *ctx = hc.get();
  int nrows = 0;
  ASSERT_EQ(db_query(ctx, &nrows, "START TRANSACTION"), 0);
  const db_read reads[] = {kPets, kToys};
  ASSERT_EQ(db_read_ahead(ctx, reads, 2), 0) << log_dump();

  HeartbeatContext other(db);
  struct Case {
    const char *sql;
    apr_status_t status;
  } const cases[] = {
      {"SELECT id FROM Pets WHERE id = 2 FOR UPDATE NOWAIT", 0},  // read by the plain part only
      {"SELECT id FROM Toys WHERE id = 10 FOR UPDATE NOWAIT", kDbLockWaitTimeout},
      {"SELECT id FROM Pets WHERE id = 1 FOR UPDATE NOWAIT", kDbLockWaitTimeout},
      {"SELECT id FROM Toys WHERE id = 12 FOR UPDATE NOWAIT", 0},  // not read by the locking part
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sql);
    apr_dbd_results_t *res = nullptr;
    EXPECT_EQ(db_select(other.get(), &res, c.sql), c.status);
    db_drain(other.get(), res);
    other.get()->statement_failed = 0;
  }
  db_query(ctx, &nrows, "ROLLBACK");
}

TEST_F(ReadAhead, AFailureHoldsNothingAndEachReadReportsItsOwn) {
  const db_read missing = {"id", 1, "FROM NoSuchTable"};
  HeartbeatContext hc(db);
  hb_context *ctx = hc.get();
  const db_read reads[] = {kPets, missing};
  clear_log();
  EXPECT_EQ(db_read_ahead(ctx, reads, 2), 0);
  EXPECT_EQ(ctx->statement_failed, 0) << "a failed read changes nothing and is forgotten";
  EXPECT_TRUE(was_logged(3, "Table '" + db.name() + ".NoSuchTable' doesn't exist")) << log_dump();
  apr_status_t status = 0;
  EXPECT_EQ(read_rows(ctx, kPets, &status).size(), 3u);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ctx->answered, 2) << "nothing was held";
  read_rows(ctx, missing, &status);
  EXPECT_EQ(status, 1146);
  EXPECT_EQ(ctx->statement_failed, 1146);
}

TEST_F(ReadAhead, HeldRowsAreNotTakenOnceTheTransactionEnded) {
  HeartbeatContext hc(db);
  hb_context *ctx = hc.get();
  const db_read reads[] = {kPets, kToys};
  ASSERT_EQ(db_read_ahead(ctx, reads, 2), 0) << log_dump();
  // A later statement lost a deadlock: the server rolled everything back.
  ctx->in_transaction = 1;
  ctx->statement_failed = kDbDeadlock;
  apr_status_t status = 0;
  EXPECT_TRUE(read_rows(ctx, kPets, &status).empty());
  EXPECT_EQ(status, kDbDeadlock);
  // A failure that leaves the transaction usable does not keep them back.
  ctx->statement_failed = 1146;
  EXPECT_EQ(read_rows(ctx, kPets, &status).size(), 3u);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ctx->answered, 1);
}

// The heartbeat of a known device with statistics and interfaces, inside its
// transaction: the statistics' lookup and the topology's locking read go as
// one statement, and every change comes out as the statement-by-statement
// replay, which reads apart, leaves it.
class ReadAheadHeartbeat : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto')");
  }
  void seed() {
    for (const char *table : {"Stats", "HostInterfacePeers", "HostInterfaces", "StatsDef", "Hosts"})
      db.exec(std::string("DELETE FROM ") + table);
    db.exec("INSERT INTO Hosts (id, serialno, mac, hbinterval) VALUES (5, 'SN5', 'm5', 60), "
            "(6, 'SN6', 'm6', 60)");
    // Two definitions of one object identifier: the smaller id is taken.
    db.exec("INSERT INTO StatsDef (id, oid) VALUES (1, '1.3.6.1.2.1.1.3.0'), "
            "(3, '1.3.6.1.4.1.9'), (2, '1.3.6.1.4.1.9')");
    db.exec("INSERT INTO HostInterfaces (id, hostId, name, type, mac, rssi) VALUES "
            "(1, 5, 'ath0', 'wifi', 'aa:01', '-70'), (2, 5, 'eth0', 'wired', 'ee:01', ''), "
            "(3, 6, 'ath0', 'wifi', 'aa:09', '-50')");
    db.exec("INSERT INTO HostInterfacePeers (id, hostInterfaceId, mac) VALUES "
            "(1, 1, 'p1'), (2, 1, 'p2'), (3, 2, 'w1'), (4, 3, 'q1')");
  }
  std::vector<Row> rows() {
    std::vector<Row> all = db.query(
        "SELECT 'stat', hostid, statsid, value FROM Stats UNION ALL "
        "SELECT 'interface', hostId, CONCAT_WS(' ', name, type, mac, rssi), forDelete "
        "FROM HostInterfaces UNION ALL "
        "SELECT 'peer', i.hostId, i.mac, p.mac FROM HostInterfacePeers p "
        "JOIN HostInterfaces i ON i.id = p.hostInterfaceId");
    std::sort(all.begin(), all.end());
    return all;
  }
  TestDatabase db;
};

std::string interface(const char *name, const char *mac, const std::string &peers) {
  return std::string("<interface type=\"wifi\" name=\"") + name + "\" mac=\"" + mac +
         "\"><data type=\"rssi\">-61</data><peers>" + peers + "</peers></interface>";
}

TEST_F(ReadAheadHeartbeat, StatisticsAndTopologyAreReadInOneStatement) {
  const std::string wired =
      "<interface type=\"wired\" name=\"eth0\" mac=\"ee:01\"><peers><peer mac=\"w1\"/></peers>"
      "</interface>";
  const std::string p1p2 = "<peer mac=\"p1\"/><peer mac=\"p2\"/>";
  struct Case {
    const char *name;
    std::string interfaces;
    long statements;  // sent in the transaction
    long selects;     // of them plain reads (the reply's prepared read is not one)
  } const cases[] = {
      // SET autocommit, the status update, the reads together, the
      // statistics insert, the upsert, the reply's read, COMMIT.
      {"unchanged", interface("ath0", "aa:01", p1p2) + wired, 7, 1},
      // And the savepoint, the peers' delete and insert.
      {"peers changed", interface("ath0", "aa:01", "<peer mac=\"p3\"/>") + wired, 10, 1},
      // And the savepoint and the sweep.
      {"a row unreported", interface("ath0", "aa:01", p1p2), 9, 1},
      // An interface of another host, or one reported twice: the held read
      // tells it, and the section takes its savepoint, upserts and reads once
      // more.
      {"moved from another host", interface("ath0", "aa:01", p1p2) + wired +
                                      interface("ath1", "aa:09", "<peer mac=\"q1\"/>"),
       9, 2},
      {"reported twice", interface("ath0", "aa:01", p1p2) + interface("ath0", "aa:01", p1p2) +
                             wired,
       9, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string xml =
        "<heartbeat version=\"2\"><serial-number>SN5</serial-number><mac-address>m5"
        "</mac-address><statistics><stat id=\"1.3.6.1.2.1.1.3.0\">100</stat>"
        "<stat id=\"1.3.6.1.4.1.9\">7</stat><stat id=\"9.9.9\">1</stat><stat id=\"1\">5</stat>"
        "</statistics><topology>" +
        c.interfaces + "</topology></heartbeat>";
    seed();
    auto apart = run_heartbeat(db, xml);
    ASSERT_EQ(apart.status, 0) << log_dump();
    const std::vector<Row> expected = rows();

    seed();
    HeartbeatContext hc(db);
    const long questions = session_status(hc.get(), "Questions");
    const long selects = session_status(hc.get(), "Com_select");
    bool committed = false;
    auto together = run_heartbeat_in_transaction(hc, xml, &committed);
    ASSERT_TRUE(committed) << log_dump();
    // Less the SHOWs that read the counters.
    EXPECT_EQ(session_status(hc.get(), "Questions") - questions - 2, c.statements);
    EXPECT_EQ(session_status(hc.get(), "Com_select") - selects - 1, c.selects);
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(together.reply, apart.reply);
    EXPECT_EQ(db.count("Stats WHERE statsid = 2"), 1) << "the smaller id of a doubled oid";
  }
}

}  // namespace
