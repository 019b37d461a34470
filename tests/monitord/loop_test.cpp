// The monitor's start-up, poll interval, loop and stop signals (the real
// process), and its statement functions called directly on a test database.
#include <apr_strings.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "console_log.h"
#include "monitor_db.h"
#include "monitor_process.h"

using namespace zelk_test;

namespace {

TEST(MonitorLoop, PollInterval) {
  struct Case {
    const char *hosts;  // VALUES of (id, hbinterval), or "" for none
    int expected;
  } cases[] = {
      {"", 60},
      {"(1, 0), (2, NULL), (3, -5)", 60},
      {"(1, 300), (2, 30), (3, 45), (4, 0)", 30},
      {"(1, 300), (2, 600)", 60},
      {"(1, 60)", 60},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.hosts);
    TestDatabase db;
    if (*c.hosts) db.exec(std::string("INSERT INTO Hosts (id, hbinterval) VALUES ") + c.hosts);
    MonitorProcess m(db);
    ASSERT_EQ(m.run_one_pass(), 0) << m.log();
    EXPECT_EQ(m.count("Database poll interval is set to " + std::to_string(c.expected) +
                      " seconds\n"),
              1)
        << m.log();
  }
}

TEST(MonitorLoop, StartsWithTheDatabaseDown) {
  // Without the lease (which would hold every pass back while the database
  // cannot be reached), each task meets the database's absence itself.
  MonitorProcess m("zelkDbParams host=localhost,sock=/nonexistent/zelk.sock,user=root,dbname=x\n"
                   "zelkActiveLease off\n");
  m.start();
  ASSERT_TRUE(m.wait_for("Loop START")) << m.log();
  ASSERT_TRUE(m.wait_for("Unable to connect to database in warranty_manager, returning"))
      << m.log();
  EXPECT_EQ(m.stop(SIGTERM), 0);
  std::string log = m.log();
  size_t interval = log.find("Database poll interval is set to 60 seconds\n");
  ASSERT_NE(interval, std::string::npos) << log;
  EXPECT_NE(log.rfind("Cannot connect to database\n", interval), std::string::npos);
  // Every task of the pass reports its own failure to connect: threshold,
  // marking, warranty, e-mail queueing, e-mail sending, push.
  size_t pass = log.find("Loop START");
  EXPECT_GE(count_lines(log.substr(pass), "Cannot connect to database\n"), 6) << log;
  // Every message ends its own line: the next record starts on a line of its own.
  EXPECT_NE(log.find("Unable to connect to database in warranty_manager, returning\n20"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("returning20"), std::string::npos) << log;
  EXPECT_TRUE(m.logged("Left main loop\n"));
}

TEST(MonitorLoop, StatementsAndTasksOfOnePassInOrder) {
  TestDatabase db;
  db.exec("INSERT INTO Hosts (id, hbinterval, lastContact) VALUES (1, 60, NOW())");
  MonitorProcess m(db);
  ASSERT_EQ(m.run_one_pass(), 0) << m.log();
  std::string log = m.log();
  const char *order[] = {
      "Entering main loop\n",
      "Loop START\n",
      "WHERE SystemSettings.key = 'LostHeartbeatThreshold'",
      "UPDATE Hosts FORCE INDEX (PRIMARY) LEFT JOIN Networks",
      "'warranty_warning'",
      "'warranty_expired'",
      "GoogleCMAPIKey",
      "Loop END\n",
      "Left main loop\n",
  };
  size_t at = 0;
  for (const char *text : order) {
    size_t found = log.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << text << "\n"
                                        << log;
    at = found;
  }
  // Every connection is opened, set to utf8mb4 and closed again.
  int opened = count_lines(log, "Opened connection to database backend\n");
  EXPECT_GE(opened, 5);
  EXPECT_EQ(count_lines(log, "Closed connection to database backend\n"), opened);
  // with the lock wait limit of the default lease (30 s)
  EXPECT_EQ(count_lines(log,
                        "Executing:\n\nSET NAMES utf8mb4, SESSION innodb_lock_wait_timeout = 10\n"),
            opened);
}

TEST(MonitorLoop, VersionLineFirstAndNoDebugWithoutVerbose) {
  TestDatabase db;
  MonitorProcess m(db);
  m.start({"-f"});
  ASSERT_TRUE(m.wait_for("Database poll interval is set to 60 seconds\n")) << m.log();
  EXPECT_EQ(m.stop(SIGTERM), 0);
  std::string log = m.log();
  EXPECT_NE(log.find(": " + monitor_binary() + " v1.2, "), std::string::npos) << log;
  EXPECT_LT(log.find(" v1.2, "), log.find("Database poll interval"));
  EXPECT_EQ(log.find("Loop START"), std::string::npos);
  EXPECT_EQ(log.find("Executing:"), std::string::npos);
  EXPECT_EQ(log.find("Left main loop"), std::string::npos);  // level 4
}

TEST(MonitorLoop, StopSignalsCutTheSleepShort) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TestDatabase db;
    MonitorProcess m(db);
    m.start();
    // The first pass is done once the push task closed its connection.
    ASSERT_TRUE(m.wait_for("Loop START")) << m.log();
    ASSERT_TRUE(m.wait_for("GoogleCMAPIKey")) << m.log();
    auto before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = m.stop(sig, 5);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    EXPECT_EQ(status, 0) << m.log();
    EXPECT_LT(took, 1.3);
    std::string log = m.log();
    EXPECT_EQ(count_lines(log, "Loop START"), 1);
    EXPECT_LT(log.find("Loop END\n"), log.find("Left main loop\n")) << log;
  }
}

TEST(MonitorLoop, ConfigurationProblemsAreFatal) {
  struct Case {
    const char *config;
    const char *message;
  } cases[] = {
      {"zelkDbType mysql\n", "Configuration file problem: zelkDbParams is not specified\n"},
      {"zelkDbType nosuchdriver\nzelkDbParams x\n", "Cannot open nosuchdriver database driver\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.config);
    MonitorProcess m(std::string(c.config));
    m.start();
    EXPECT_EQ(m.wait_exit(20), 1);
    EXPECT_TRUE(m.logged(c.message)) << m.log();
  }
  MonitorProcess missing("");
  std::remove(missing.config_path().c_str());
  missing.start();
  EXPECT_EQ(missing.wait_exit(20), 1);
  EXPECT_TRUE(missing.logged("Cannot open " + missing.config_path() + ". ")) << missing.log();
  EXPECT_TRUE(missing.logged("Failed to read database config, exiting\n"));
}

// The statement functions, called in this process on a test database.
class MonitorDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static apr_pool_t *log_pool = nullptr;
    if (!log_pool) {
      apr_pool_create(&log_pool, nullptr);
      log_sink = LOG_SINK_STDERR;
      log_threshold = LOG_DEBUG;
      log_open(log_pool, nullptr);
    }
  }
  // Writes a configuration file `name` in the test's folder: the database's
  // parameters, then `lines`. Returns its path.
  std::string write_config(const char *name, const std::string &lines) {
    std::string path = dir.path() + "/" + name;
    std::ofstream(path) << "zelkDbParams " << db.params() << "\n" << lines;
    return path;
  }
  void SetUp() override {
    conf = write_config("monitord.conf", "");
    monitor_db_init(&mdb, conf.c_str());
    ASSERT_EQ(monitor_connect(&mdb), 0);
    db.exec("INSERT INTO Hosts (id, name, hbinterval) VALUES (1, 'a', 10), (2, 'b', NULL)");
  }
  void TearDown() override {
    if (mdb.task_pool) monitor_close(&mdb);
    monitor_db_release(&mdb);
  }
  TestDatabase db;
  TempDir dir;
  std::string conf;
  monitor_db mdb;
};

struct Calls {
  int calls = 0;
  int stop_after = 0;  // 0: never stop
  std::vector<std::string> names;
};

int count_rows(void *ctx, monitor_row *row) {
  auto *c = static_cast<Calls *>(ctx);
  ++c->calls;
  const char *v = apr_dbd_get_entry(row->driver, row->row, 0);
  c->names.push_back(v ? v : "NULL");
  return c->stop_after && c->calls >= c->stop_after;
}

TEST_F(MonitorDb, ConfigurationDefaults) {
  EXPECT_STREQ(mdb.db_type, "mysql");
  EXPECT_EQ(mdb.db_params, db.params());
  EXPECT_STREQ(mdb.push_url, "https://gcm-http.googleapis.com/gcm/send");
  EXPECT_EQ(mdb.push_ca_file, nullptr);
  EXPECT_EQ(mdb.time_zone, nullptr);
  EXPECT_EQ(mdb.lease_enabled, 1);
  EXPECT_EQ(mdb.lease_seconds, 30);
}

// Column 0 of the first row as text.
int read_text(void *ctx, monitor_row *row) {
  const char *v = apr_dbd_get_entry(row->driver, row->row, 0);
  *static_cast<std::string *>(ctx) = v ? v : "NULL";
  return 1;
}

TEST_F(MonitorDb, SessionTimeZoneFromTheConfiguration) {
  struct Case {
    const char *line;     // configuration line, "" for none
    int connects;         // monitor_connect's result
    const char *session;  // @@session.time_zone then
  } cases[] = {
      {"", 0, "SYSTEM"},
      {"zelkDbTimeZone +00:00\n", 0, "+00:00"},
      {"zelkDbTimeZone \"\"\n", 0, "SYSTEM"},
      // Escaped, so it is only an unknown zone: the connection is refused.
      {"zelkDbTimeZone +00:00'; SET @x = '1\n", -1, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    monitor_db other;
    std::string path = write_config("zone.conf", c.line);
    monitor_db_init(&other, path.c_str());
    ASSERT_EQ(monitor_connect(&other), c.connects);
    if (c.connects == 0) {
      std::string zone;
      EXPECT_EQ(monitor_select(&other, &zone, "SELECT @@session.time_zone", read_text), 0);
      EXPECT_EQ(zone, c.session);
      monitor_close(&other);
    } else {
      EXPECT_EQ(other.task_pool, nullptr);
    }
    monitor_db_release(&other);
  }
}

// A connection the database dropped in the middle of a task is not replaced
// behind the monitor's back by one without its session settings: the next
// statement fails (the next task connects anew) instead of running in the
// server's zone.
TEST_F(MonitorDb, DroppedConnectionIsNotReplacedBySessionWithoutItsZone) {
  monitor_db other;
  std::string path = write_config("zone.conf", "zelkDbTimeZone +05:30\n");
  monitor_db_init(&other, path.c_str());
  ASSERT_EQ(monitor_connect(&other), 0);
  std::string id;
  ASSERT_EQ(monitor_select(&other, &id, "SELECT CONNECTION_ID()", read_text), 0);
  db.exec("KILL CONNECTION " + id);
  std::string zone = "(none)";
  int rv = monitor_select(&other, &zone, "SELECT @@session.time_zone", read_text);
  EXPECT_EQ(rv, -1) << zone;
  monitor_close(&other);
  // The next task's connection has the zone again.
  ASSERT_EQ(monitor_connect(&other), 0);
  EXPECT_EQ(monitor_select(&other, &zone, "SELECT @@session.time_zone", read_text), 0);
  EXPECT_EQ(zone, "+05:30");
  monitor_close(&other);
  monitor_db_release(&other);
}

TEST_F(MonitorDb, RowFunctionStoppingEarlyLeavesTheConnectionReady) {
  db.exec("INSERT INTO Hosts (id, name) SELECT seq, CONCAT('h', seq) FROM seq_3_to_2000");
  Calls first;
  first.stop_after = 1;
  EXPECT_EQ(monitor_select(&mdb, &first, "SELECT name FROM Hosts", count_rows), 0);
  EXPECT_EQ(first.calls, 1);
  // The unread rest of the rows was released with the result, not left on
  // the connection (where the next statement would fail out of sync, and
  // the task pool's clean-up would read it after the connection is closed).
  EXPECT_EQ(monitor_exec(&mdb, "UPDATE Hosts SET name = 'first' WHERE id = 1"), 1);
  std::string name;
  EXPECT_EQ(monitor_select(&mdb, &name, "SELECT name FROM Hosts WHERE id = 1", read_text), 0);
  EXPECT_EQ(name, "first");
}

TEST_F(MonitorDb, RowFetchThatFailsFailsTheSelect) {
  // The scalar subquery yields two rows for host 2 only: the server reports
  // error 1242 while the rows are fetched, after host 1's row was sent.
  db.exec("CREATE TABLE Twice (hostId INT, v INT)");
  db.exec("INSERT INTO Twice VALUES (1, 10), (2, 20), (2, 21)");
  Calls rows;
  EXPECT_EQ(monitor_select(&mdb, &rows,
                           "SELECT (SELECT v FROM Twice WHERE Twice.hostId = Hosts.id) FROM Hosts",
                           count_rows),
            -1);
  EXPECT_EQ(rows.names, std::vector<std::string>{"10"});
  // The connection goes on.
  EXPECT_EQ(monitor_exec(&mdb, "DELETE FROM Twice WHERE v = 21"), 1);
  Calls again;
  EXPECT_EQ(monitor_select(&mdb, &again,
                           "SELECT (SELECT v FROM Twice WHERE Twice.hostId = Hosts.id) FROM Hosts",
                           count_rows),
            0);
  EXPECT_EQ(again.names, (std::vector<std::string>{"10", "20"}));
}

TEST_F(MonitorDb, ExecReturnsChangedRowsOrMinusOne) {
  EXPECT_EQ(monitor_exec(&mdb, "UPDATE Hosts SET name = 'x' WHERE id = 99"), 0);
  EXPECT_EQ(monitor_exec(&mdb, "UPDATE Hosts SET name = 'a' WHERE id = 1"), 0);  // unchanged
  EXPECT_EQ(monitor_exec(&mdb, "UPDATE Hosts SET name = 'z'"), 2);
  EXPECT_EQ(monitor_exec(&mdb, "UPDATE NoSuchTable SET x = 1"), -1);
  // The connection is still usable after a failed statement.
  EXPECT_EQ(monitor_exec(&mdb, "DELETE FROM Hosts WHERE id = 2"), 1);
}

TEST_F(MonitorDb, SelectCallsTheRowFunctionPerRowUntilItStops) {
  Calls all;
  EXPECT_EQ(monitor_select(&mdb, &all, "SELECT name FROM Hosts ORDER BY id", count_rows), 0);
  EXPECT_EQ(all.names, (std::vector<std::string>{"a", "b"}));
  Calls none;
  EXPECT_EQ(monitor_select(&mdb, &none, "SELECT name FROM Hosts WHERE id = 99", count_rows), 0);
  EXPECT_EQ(none.calls, 0);
  EXPECT_EQ(monitor_select(&mdb, &none, "SELECT nothing FROM Nowhere", count_rows), -1);
  EXPECT_EQ(none.calls, 0);
  Calls first;
  first.stop_after = 1;
  EXPECT_EQ(monitor_select(&mdb, &first, "SELECT name FROM Hosts ORDER BY id", count_rows), 0);
  EXPECT_EQ(first.calls, 1);
}

TEST_F(MonitorDb, ReadIntKeepsTheLastRowAndIgnoresNull) {
  apr_int32_t v = -7;
  EXPECT_EQ(monitor_select(&mdb, &v, "SELECT hbinterval FROM Hosts WHERE id = 2", monitor_read_int),
            0);
  EXPECT_EQ(v, -7);
  EXPECT_EQ(monitor_select(&mdb, &v, "SELECT id FROM Hosts ORDER BY id", monitor_read_int), 0);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(monitor_select(&mdb, &v, "SELECT ' 42abc'", monitor_read_int), 0);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(monitor_select(&mdb, &v, "SELECT 'x'", monitor_read_int), 0);
  EXPECT_EQ(v, 0);
}

TEST_F(MonitorDb, ConnectFailureLeavesNothingOpen) {
  monitor_close(&mdb);
  mdb.db_params = "host=localhost,sock=/nonexistent/zelk.sock,user=root";
  EXPECT_EQ(monitor_connect(&mdb), -1);
  EXPECT_EQ(mdb.task_pool, nullptr);
  EXPECT_EQ(mdb.handle, nullptr);
}

}  // namespace
