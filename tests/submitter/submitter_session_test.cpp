// The real zelk-submitter: one submitter per queue directory, the session
// time zone of its connections, and its database time limit setting.
#include <gtest/gtest.h>

#include <apr_general.h>
#include <apr_thread_mutex.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hb_config.h"
#include "queue_files.h"
#include "queue_writer.h"
#include "submitter.h"
#include "submitter_process.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

constexpr long kQueuedAt = 1700000000;

// Points the configuration of `p` at `queue_dir` (the first key counts, so
// the file is written anew).
void use_queue_dir(const SubmitterProcess &p, const std::string &params,
                   const std::string &queue_dir) {
  std::ofstream(p.config_path()) << "zelkDbParams " << params << "\nzelkQueuePath " << queue_dir
                                 << "\n";
}

class SubmitterSession : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_initialize();
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto')");
    db.exec("INSERT INTO StatsDef (id, oid, name) VALUES (12, '1.3.6.1.2.1.1.3.0', 'uptime')");
  }
  void TearDown() override { apr_terminate(); }
  TestDatabase db;
};

// A second submitter on the same queue directory says who holds it and ends
// with status 1 at once, before it connects or reads anything; the first
// replays every record once.
TEST_F(SubmitterSession, SecondSubmitterOnOneDirectoryEnds) {
  SubmitterProcess first(db.params());
  first.start();
  ASSERT_TRUE(first.wait_for("Polling directory")) << first.log();

  SubmitterProcess second(db.params());
  use_queue_dir(second, db.params(), first.queue_dir());
  second.start();
  EXPECT_EQ(second.stop(0, 10), 1) << second.log();
  std::string pid_text = read_file(first.queue_dir() + "/zelksubmitter.lock");
  const std::string said = "Another submitter (pid " + std::to_string(std::atol(pid_text.c_str())) +
                           ") holds the queue directory " + first.queue_dir() + "\n";
  EXPECT_EQ(second.count(said), 1) << second.log();
  EXPECT_EQ(second.count("Connected to"), 0) << second.log();

  std::vector<std::string> bodies;
  for (int i = 0; i < 50; ++i)
    bodies.push_back(heartbeat("SN-LOCK-" + std::to_string(i), "m-lock-" + std::to_string(i)));
  write_queue(first.queue_dir(), 1, bodies, kQueuedAt);
  ASSERT_TRUE(wait_gone(first.queue_file(1))) << first.log();
  EXPECT_EQ(db.count("Hosts"), 50);
  EXPECT_EQ(db.count("Stats"), 50);
  EXPECT_EQ(first.stop(SIGTERM), 0);

  // Once the first has ended, the directory is free again.
  SubmitterProcess third(db.params());
  use_queue_dir(third, db.params(), first.queue_dir());
  third.start();
  EXPECT_TRUE(third.wait_for("Polling directory")) << third.log();
  EXPECT_EQ(third.stop(SIGTERM), 0);
}

// With zelkDbTimeZone the replay's NOW() (Hosts.lastContact, a DATETIME) is
// the wall time of that zone, whatever the server's own is.
TEST_F(SubmitterSession, TimeZoneOfItsConnections) {
  struct Case {
    const char *zone;
    int minutes_from_utc;
  } cases[] = {{"+00:00", 0}, {"+05:30", 330}};
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.zone);
    SubmitterProcess p(db.params());
    p.add_config(std::string("zelkDbTimeZone ") + c.zone);
    p.add_config("zelkReplayWorkers 2");
    p.start();
    std::string serial = "SN-TZ-" + std::to_string(++n);
    write_queue(p.queue_dir(), 1, {heartbeat(serial, "m-tz-" + std::to_string(n))}, kQueuedAt);
    ASSERT_TRUE(wait_gone(p.queue_file(1))) << p.log();
    auto minutes = db.scalar(
        "SELECT ROUND(TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), lastContact) / 60) FROM Hosts "
        "WHERE serialno = '" + serial + "'");
    ASSERT_TRUE(minutes.has_value()) << p.log();
    EXPECT_EQ(std::atoi(minutes->c_str()), c.minutes_from_utc);
    EXPECT_EQ(p.stop(SIGTERM), 0);
  }
}

// A connection that the database dropped in the middle of a file is
// reconnected by the client library itself, into a session without the
// settings of a new connection: the rest of the file still replays in the
// configured zone.
TEST_F(SubmitterSession, TimeZoneKeptWhenItsConnectionWasDropped) {
  // The first record's registration takes two seconds; its connection is
  // killed meanwhile.
  db.exec("CREATE TRIGGER slow BEFORE INSERT ON Hosts FOR EACH ROW BEGIN "
          "IF NEW.serialno = 'SN-TZ-SLOW' THEN DO SLEEP(2); END IF; END");
  SubmitterProcess p(db.params());
  p.add_config("zelkDbTimeZone +05:30");
  p.add_config("zelkReplayWorkers 1");
  write_queue(p.queue_dir(), 1,
              {heartbeat("SN-TZ-SLOW", "m-tz-slow"), heartbeat("SN-TZ-NEXT", "m-tz-next")},
              kQueuedAt);
  p.start();
  std::optional<std::string> id;
  for (int i = 0; i < 200 && !id; ++i) {
    id = db.scalar("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db.name() +
                   "' AND INFO = 'DO SLEEP(2)'");
    if (!id) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(id) << p.log();
  db.exec("KILL CONNECTION " + *id);

  ASSERT_TRUE(wait_gone(p.queue_file(1))) << p.log();
  EXPECT_EQ(p.stop(SIGTERM), 0);
  auto rows = db.query(
      "SELECT serialno, ROUND(TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), lastContact) / 60) "
      "FROM Hosts WHERE serialno LIKE 'SN-TZ-%' ORDER BY serialno");
  ASSERT_EQ(rows.size(), 2u) << p.log();
  for (const auto &row : rows) {
    SCOPED_TRACE(*row[0]);
    ASSERT_TRUE(row[1].has_value());
    EXPECT_EQ(std::atoi(row[1]->c_str()), 330) << p.log();
  }
}

// Queued as the collector queues it, in a forked process whose file-size
// limit cuts the write of one heartbeat short (the web server ignores
// SIGXFSZ, so the write fails with EFBIG). Returns a bit mask: 1 when that
// write was reported queued, 2 when the heartbeat after it was not.
int queue_with_torn_write(const std::string &dir, const std::string &torn,
                          const std::string &next) {
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, nullptr);
    hb_config cfg{};
    cfg.pool = pool;
    cfg.queue_path = dir.c_str();
    cfg.queue_file_size = 10485760;
    cfg.queue_index = 1;
    apr_thread_mutex_create(&cfg.queue_mutex, APR_THREAD_MUTEX_DEFAULT, pool);
    struct stat st;
    if (stat((dir + "/zelkqueue.1").c_str(), &st) != 0) _exit(4);
    struct rlimit old_limit, limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    limit = old_limit;
    limit.rlim_cur = static_cast<rlim_t>(st.st_size) + 60;
    setrlimit(RLIMIT_FSIZE, &limit);
    int code = 0;
    if (queue_heartbeat(&cfg, pool, torn.data(), torn.size()) == APR_SUCCESS) code |= 1;
    setrlimit(RLIMIT_FSIZE, &old_limit);
    if (queue_heartbeat(&cfg, pool, next.data(), next.size()) != APR_SUCCESS) code |= 2;
    _exit(code);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 8;
  return WEXITSTATUS(status);
}

// Every heartbeat the collector answered as queued is replayed by the real
// submitter, after a write that failed part-way and after a file left ending
// in half a record; nothing is set aside.
TEST_F(SubmitterSession, QueuedHeartbeatsAroundTornWritesAreAllReplayed) {
  SubmitterProcess p(db.params());
  write_queue(p.queue_dir(), 1, {heartbeat("SN-T-A", "m-t-a")}, kQueuedAt);
  int code = queue_with_torn_write(p.queue_dir(), heartbeat("SN-T-B", "m-t-b"),
                                   heartbeat("SN-T-C", "m-t-c"));
  EXPECT_EQ(code & 1, 0) << "a write over the file-size limit was reported queued";
  ASSERT_EQ(code & ~1, 0) << "the heartbeat after the failed write was not queued";
  append_bytes(p.queue_file(1), "<heartbeat version=\"2\">\n\t<serial-num");  // a crash mid-write
  write_queue(p.queue_dir(), 1, {heartbeat("SN-T-D", "m-t-d")}, kQueuedAt);
  p.start();
  ASSERT_TRUE(wait_gone(p.queue_file(1))) << p.log();
  EXPECT_EQ(p.stop(SIGTERM), 0);
  for (const char *serial : {"SN-T-A", "SN-T-C", "SN-T-D"})
    EXPECT_EQ(db.count(std::string("Hosts WHERE serialno = '") + serial + "'"), 1) << serial;
  EXPECT_EQ(db.count("Hosts WHERE serialno = 'SN-T-B'"), 0);
  EXPECT_FALSE(file_exists(p.queue_dir() + "/zelkrejected")) << p.log();
}

// A zone the server does not know fails every session set-up: the
// connection is dropped with the server's message, and nothing is replayed.
TEST_F(SubmitterSession, UnknownTimeZoneDropsTheConnection) {
  SubmitterProcess p(db.params());
  p.add_config("zelkDbTimeZone Nowhere/Else");
  write_queue(p.queue_dir(), 1, {heartbeat("SN-TZ-X", "m-tz-x")}, kQueuedAt);
  p.start();
  EXPECT_TRUE(p.wait_for("Cannot set up database session: Unknown or incorrect time zone"))
      << p.log();
  EXPECT_EQ(p.stop(SIGTERM), 0);
  EXPECT_EQ(p.count("Connected to"), 0) << p.log();
  EXPECT_TRUE(file_exists(p.queue_file(1)));
  EXPECT_EQ(db.count("Hosts"), 0);
}

TEST(SubmitterSettings, DatabaseTimeLimitValues) {
  struct Case {
    const char *text;
    int result;  // -1: refused
  } cases[] = {{"30", 30}, {" 0 ", 0}, {"86400", 86400}, {"86401", -1},
               {"-1", -1}, {"3s", -1}, {"", -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    int seconds = -7;
    int rv = parse_db_timeout(c.text, &seconds);
    if (c.result < 0) {
      EXPECT_EQ(rv, -1);
    } else {
      EXPECT_EQ(rv, 0);
      EXPECT_EQ(seconds, c.result);
    }
  }
}

}  // namespace
