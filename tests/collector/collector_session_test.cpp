// The collector's database sessions and the settings that shape them, in the
// real web server: the session time zone of every connection, the lock wait
// limit under the read limit, the number directives that refuse text, and
// the memory of a child whose connection pool cannot be made while the
// database is away.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <apr_dbd.h>
#include <apr_pools.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "httpd.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

std::string heartbeat(const std::string &serial) {
  return "<heartbeat version=\"2\"><serial-number>" + serial +
         "</serial-number><mac-address>00:11:22:33:44:55</mac-address></heartbeat>";
}

// Kills every connection to the test's database but the test's own (the web
// server's pooled ones); returns how many.
int kill_pooled_connections(TestDatabase &db) {
  auto pooled = db.query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
                         db.name() + "' AND ID <> CONNECTION_ID()");
  for (const auto &row : pooled) db.exec("KILL CONNECTION " + *row[0]);
  return static_cast<int>(pooled.size());
}

// With zelkDbTimeZone the session's NOW() (which stamps Hosts.lastContact,
// a DATETIME) is the wall time of that zone, whatever the server's own is.
TEST(CollectorSession, TimeZoneOfEveryNewConnection) {
  struct Case {
    const char *zone;
    int minutes_from_utc;
  } cases[] = {{"+00:00", 0}, {"+05:30", 330}, {"-03:00", -180}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.zone);
    TestDatabase db;
    HttpdConfig config = HttpdConfig::for_database(db);
    config.extra = std::string("zelkDbTimeZone ") + c.zone + "\n";
    Httpd web(config);
    ASSERT_TRUE(web.running()) << web.error_log();
    auto r = http_post(web.url(), heartbeat("TZ"));
    ASSERT_EQ(r.status, 200);
    auto rows = db.query(
        "SELECT ROUND(TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), lastContact) / 60) FROM Hosts");
    ASSERT_EQ(rows.size(), 1u) << r.body;
    ASSERT_TRUE(rows[0][0].has_value());
    EXPECT_EQ(std::atoi(rows[0][0]->c_str()), c.minutes_from_utc);
  }
}

// A pooled connection that the database dropped between two heartbeats is
// reconnected by the client library itself, into a session without the
// settings of a new connection: the next heartbeat on it still runs in the
// configured zone.
TEST(CollectorSession, TimeZoneKeptWhenThePooledConnectionWasDropped) {
  TestDatabase db;
  HttpdConfig config = HttpdConfig::for_database(db);
  config.db_time_zone = "+05:30";
  config.server_limit = 1;  // one pool, so the second heartbeat takes a dropped connection
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();
  ASSERT_EQ(http_post(web.url(), heartbeat("TZ1")).status, 200);
  ASSERT_GT(kill_pooled_connections(db), 0);

  auto r = http_post(web.url(), heartbeat("TZ2"));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<heartbeat-interval>"), std::string::npos) << r.body;
  auto rows = db.query(
      "SELECT ROUND(TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), lastContact) / 60) FROM Hosts "
      "WHERE serialno = 'TZ2'");
  ASSERT_EQ(rows.size(), 1u) << r.body << web.error_log();
  ASSERT_TRUE(rows[0][0].has_value());
  EXPECT_EQ(std::atoi(rows[0][0]->c_str()), 330);
}

// "Key: value" of the status location's ?auto text, or -1 when absent.
long auto_value(const Httpd &web, const std::string &key) {
  std::string body = http_get(web.url("/zelk-status?auto")).body;
  std::size_t at = body.find("\n" + key + ": ");
  return at == std::string::npos ? -1 : std::atol(body.c_str() + at + key.size() + 3);
}

// A pooled connection that answered a heartbeat just now is taken without a
// ping. When the database dropped it in between, the heartbeat fails on it
// before anything is committed and runs again once on a checked connection:
// the device gets the normal reply and the heartbeat is stored once. One idle
// for longer is checked before use, as every connection was before, and
// nothing is run again.
TEST(CollectorSession, DroppedConnectionTakenUncheckedRunsTheHeartbeatAgain) {
  struct Case {
    const char *name;
    int idle_ms;  // between the drop and the next heartbeat
    long retries;
  } cases[] = {{"busy", 0, 1}, {"idle", 2500, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    HttpdConfig config = HttpdConfig::for_database(db);
    config.db_time_zone = "+05:30";
    config.server_limit = 1;  // one pool, so the next heartbeat takes a dropped connection
    config.threads_per_child = 4;
    config.extra = "<Location /zelk-status>\n  SetHandler zelk-status\n</Location>\n";
    Httpd web(config);
    ASSERT_TRUE(web.running()) << web.error_log();
    ASSERT_EQ(http_post(web.url(), heartbeat("UC1")).status, 200);
    ASSERT_GT(kill_pooled_connections(db), 0);
    usleep(c.idle_ms * 1000);

    auto r = http_post(web.url(), heartbeat("UC2"));
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<heartbeat-interval>"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("<errors>"), std::string::npos) << r.body;
    auto rows = db.query(
        "SELECT ROUND(TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), lastContact) / 60) FROM Hosts "
        "WHERE serialno = 'UC2'");
    ASSERT_EQ(rows.size(), 1u) << web.error_log();
    ASSERT_TRUE(rows[0][0].has_value());
    EXPECT_EQ(std::atoi(rows[0][0]->c_str()), 330);  // the retry's session was set up too
    EXPECT_EQ(auto_value(web, "RetriesConnection"), c.retries) << web.error_log();
    EXPECT_EQ(auto_value(web, "Answered"), 2);
    EXPECT_EQ(web.error_log().find("heartbeat transaction retried") != std::string::npos,
              c.retries > 0)
        << web.error_log();
  }
}

// Transactions of the test's database waiting for a row lock now.
long lock_waits(TestDatabase &db) {
  return db.count(
      "information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST p "
      "ON p.ID = t.trx_mysql_thread_id WHERE t.trx_state = 'LOCK WAIT' AND p.DB = '" +
      db.name() + "'");
}

// Another session holds the device's host row while its heartbeat comes.
// With a read limit of 6 s the heartbeat's statements wait for a row lock 2 s
// at most: the wait ends on the server with the lock wait error on a live
// connection, the transaction is rolled back and run again once. A lock let
// go meanwhile gives the normal reply; one held past the second wait the
// error reply (queued), before the read limit. Either way no statement of
// the heartbeat is left waiting on the server: one that the client gave up
// at its read limit would keep the transaction's locks for the server's 50 s
// (on a cluster node, with the node's COMMITs behind it). A session that the
// client library reconnected by itself is given the limit again.
TEST(CollectorSession, LockWaitEndsBeforeTheReadLimitAndIsRunAgainOnce) {
  struct Case {
    const char *name;
    int hold_ms;  // 0: until the reply came
    bool dropped;  // the pooled connection dropped before the heartbeat
    bool normal;
  } cases[] = {
      {"released during the second wait", 3000, false, true},
      {"held past both waits", 0, false, false},
      {"held, on a reconnected session", 0, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto')");
    db.exec("INSERT INTO StatsDef (id, oid, name) VALUES (1, 'x', 'x')");
    HttpdConfig config = HttpdConfig::for_database(db);
    config.server_limit = 1;
    config.threads_per_child = 4;
    config.extra = "zelkDbTimeout 6\n<Location /zelk-status>\n  SetHandler zelk-status\n"
                   "</Location>\n";
    Httpd web(config);
    ASSERT_TRUE(web.running()) << web.error_log();
    ASSERT_EQ(http_post(web.url(), heartbeat("LW")).status, 200);
    if (c.dropped) {
      ASSERT_GT(kill_pooled_connections(db), 0);
    }

    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, nullptr);
    apr_dbd_t *holder = db.open_connection(pool);
    int n = 0;
    ASSERT_EQ(apr_dbd_query(db.driver(), holder, &n, "BEGIN"), 0);
    ASSERT_EQ(apr_dbd_query(db.driver(), holder, &n,
                            "UPDATE Hosts SET name = 'held' WHERE serialno = 'LW'"),
              0);
    std::thread release;
    if (c.hold_ms)
      release = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.hold_ms));
        int m = 0;
        apr_dbd_query(db.driver(), holder, &m, "ROLLBACK");
      });
    auto t0 = std::chrono::steady_clock::now();
    HttpReply r = http_post(web.url(),
                            "<heartbeat version=\"2\"><serial-number>LW</serial-number>"
                            "<mac-address>00:11:22:33:44:55</mac-address><statistics>"
                            "<stat id=\"1\">4711</stat></statistics></heartbeat>");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long waiting = lock_waits(db);
    if (release.joinable()) release.join();
    apr_dbd_query(db.driver(), holder, &n, "ROLLBACK");
    apr_pool_destroy(pool);

    std::cout << c.name << ": answered in " << seconds << " s\n";
    const std::string log = web.error_log();
    EXPECT_EQ(waiting, 0) << "a statement of the heartbeat still waits on the server";
    EXPECT_LT(seconds, 6.0) << log;
    ASSERT_EQ(r.status, 200);
    const bool normal = r.body.find("<heartbeat-interval>") != std::string::npos &&
                        r.body.find("<errors>") == std::string::npos;
    EXPECT_EQ(normal, c.normal) << r.body << log;
    EXPECT_EQ(db.count("Stats WHERE value = '4711'"), c.normal ? 1 : 0);
    EXPECT_EQ(auto_value(web, "Queued"), c.normal ? 0 : 1);
    EXPECT_EQ(auto_value(web, "RetriesLockWait"), 1) << log;
    EXPECT_EQ(count_lines(log, "Lock wait timeout, heartbeat transaction retried"), 1) << log;
    if (!c.normal) {
      EXPECT_NE(r.body.find("Lock wait timeout exceeded"), std::string::npos) << r.body;
    }
  }
}

// A zone the server does not know makes every session set-up fail: the
// connection is dropped with the server's message, and the heartbeat is
// queued, not stored in another zone.
TEST(CollectorSession, UnknownTimeZoneDropsTheConnection) {
  TestDatabase db;
  HttpdConfig config = HttpdConfig::for_database(db);
  config.extra = "zelkDbTimeZone Nowhere/Else\n";
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();
  auto r = http_post(web.url(), heartbeat("TZ"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(db.count("Hosts"), 0);
  EXPECT_NE(web.error_log().find("Cannot set up database session: Unknown or incorrect time zone"),
            std::string::npos)
      << web.error_log();
}

// zelkDbTimeout and zelkDbConcurrency take whole numbers only: anything
// else stops the start-up with the reason.
TEST(CollectorSession, NumberDirectivesRefuseText) {
  struct Case {
    const char *line;
    bool starts;
  } cases[] = {
      {"zelkDbTimeout 3s", false},       {"zelkDbTimeout -1", false},
      {"zelkDbConcurrency many", false}, {"zelkDbConcurrency 4x", false},
      {"zelkDbTimeout 99999999999", false}, {"zelkDbTimeout 0", true},
      {"zelkDbConcurrency 4", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    HttpdConfig config;
    config.db_params = "host=127.0.0.1,port=1,user=nobody,dbname=none";
    config.extra = std::string(c.line) + "\n";
    Httpd web(config);
    EXPECT_EQ(web.running(), c.starts) << web.error_log();
    if (!c.starts) {
      std::string name = std::string(c.line).substr(0, std::string(c.line).find(' '));
      EXPECT_NE(web.error_log().find(name + " must be a whole number from 0 to 2147483647"),
                std::string::npos)
          << web.error_log();
    }
  }
}

// Resident memory of a process in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

// The web server's children: processes whose parent is the server.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR *d = opendir("/proc");
  while (dirent *e = d ? readdir(d) : nullptr) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(line.substr(close_paren + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(pid);
  }
  if (d) closedir(d);
  return out;
}

pid_t server_pid(const Httpd &web) {
  std::ifstream in(web.dir() + "/httpd.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// A child that started while the database was down tries to make its
// connection pool on every heartbeat. A try that fails must not leave
// memory behind: with the database down from the start, the child's memory
// stays flat over thousands of heartbeats (it grew by about 250 bytes a
// heartbeat before).
TEST(CollectorSession, MemoryStaysFlatWhileThePoolCannotBeMade) {
  HttpdConfig config;
  config.db_params = "host=127.0.0.1,port=1,user=nobody,dbname=none";  // nothing listens
  config.server_limit = 1;
  config.threads_per_child = 4;
  config.queue_max_size = "1";  // after the first, heartbeats are dropped: no disk in the loop
  // In a sanitizer build freed memory waits in a quarantine before it is
  // used again, which would grow the children whatever the module does.
  const char *asan = std::getenv("ASAN_OPTIONS");
  std::string saved = asan ? asan : "";
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  Httpd web(config);
  if (asan)
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(web.running()) << web.error_log();
  pid_t server = server_pid(web);
  ASSERT_GT(server, 0);
  auto total_rss = [&] {
    long sum = 0;
    for (pid_t child : children_of(server)) sum += rss_kib(child);
    return sum;
  };
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(http_post(web.url(), heartbeat("MEM")).status, 200);
  };
  // Warm-up: allocator free lists, the client library, and every worker
  // thread, each of which sets up its own on its first heartbeat. Sent from
  // as many clients at once as the child has threads: one after the other,
  // a loaded machine may leave some threads idle until the measured steps,
  // which then grow by their set-up (a sanitizer build on a loaded machine
  // once grew 1.9 MiB from a baseline 1.9 MiB below the usual one; warmed
  // up so, its baseline is the usual one and its growth -0.5 to 0.1 MiB).
  {
    std::vector<std::thread> clients;
    for (int t = 0; t < config.threads_per_child; ++t) clients.emplace_back([&] { send(250); });
    for (auto &c : clients) c.join();
  }
  // Resident size after every step: a leak grows it step by step, while a
  // sanitizer build's size moves by a few hundred KiB either way as its
  // allocator caches fill and give back (on a loaded machine: -190 KiB over
  // 4,000 heartbeats, then +420). So the growth per heartbeat is the slope
  // of a least-squares line through all the steps, not a difference of two.
  // More of them in a sanitizer build, whose one-off growth is larger.
  const int kSteps = asan ? 16 : 8, kStep = 1000;
  std::vector<double> y;  // bytes after i * kStep heartbeats
  for (int i = 0; i <= kSteps; ++i) {
    if (i > 0) send(kStep);
    long rss = total_rss();
    ASSERT_GT(rss, 0);
    y.push_back(rss * 1024.0);
  }
  double mean_x = kSteps * kStep / 2.0, mean_y = 0;
  for (double v : y) mean_y += v / y.size();
  double sxy = 0, sxx = 0;
  for (int i = 0; i <= kSteps; ++i) {
    double dx = i * kStep - mean_x;
    sxy += dx * (y[i] - mean_y);
    sxx += dx * dx;
  }
  double bytes_per_heartbeat = sxy / sxx;
  long growth = static_cast<long>((y.back() - y.front()) / 1024);
  std::cout << "children's memory: " << static_cast<long>(y.front() / 1024) << " KiB before, "
            << static_cast<long>(y.back() / 1024) << " KiB after " << kSteps * kStep
            << " heartbeats with the database down, " << bytes_per_heartbeat
            << " bytes a heartbeat by the slope\n";
  // The leak this guards against took about 250 bytes a heartbeat (2000 KiB
  // over 8,000). Without one the normal build grows by 0 to 60 KiB in all, a
  // sanitizer build by up to 900 KiB, mostly early, which the longer run
  // there keeps well under the limit of the slope.
  EXPECT_LT(bytes_per_heartbeat, 100.0) << web.error_log().substr(0, 2000);
  EXPECT_LT(growth, asan ? 1600 : 640) << web.error_log().substr(0, 2000);
}

}  // namespace
