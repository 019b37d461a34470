// The real zelk-submitter process: command line and configuration failures,
// waiting for the database, replaying queue files written by the collector's
// writer, locks, odd records, retries, and stopping on SIGTERM and SIGINT.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <apr_file_io.h>
#include <apr_general.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console_records.h"
#include "queue_files.h"
#include "queue_format.h"
#include "submitter.h"
#include "submitter_process.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

constexpr long kQueuedAt = 1700000000;  // 2023-11-14, long before any replay

void pause_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Position of `text` in `log` (npos fails the comparison of the caller).
size_t at(const std::string &log, const std::string &text) {
  size_t p = log.find(text);
  EXPECT_NE(p, std::string::npos) << "missing: " << text << "\n" << log;
  return p;
}

struct ProgramRun {
  int status = -1;
  std::string err;
};

// Runs the submitter to its end with `args`; standard error is returned.
ProgramRun run_submitter(const std::vector<std::string> &args) {
  TempDir d;
  std::string err_path = d.path() + "/err";
  pid_t pid = fork();
  if (pid == 0) {
    FILE *f = freopen(err_path.c_str(), "w", stderr);
    (void)f;
    std::vector<std::string> all{submitter_binary()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ProgramRun r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.err = read_file(err_path);
  return r;
}

// "<name> v1.2, <build date> <build time>, r48239\n", the date and time as the
// compiler writes them ("Oct  7 2013 17:22:26").
bool is_version_line(const std::string &line, const std::string &name) {
  const std::string head = name + " v1.2, ", tail = ", r48239\n";
  static const char kShape[] = "Aaa 00 0000 00:00:00";
  if (line.size() != head.size() + sizeof kShape - 1 + tail.size()) return false;
  if (line.compare(0, head.size(), head) != 0) return false;
  if (line.compare(line.size() - tail.size(), tail.size(), tail) != 0) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    char c = line[head.size() + i], k = kShape[i];
    bool ok = k == '0'   ? isdigit(static_cast<unsigned char>(c)) || (i == 4 && c == ' ')
              : k == 'A' ? isupper(static_cast<unsigned char>(c))
              : k == 'a' ? islower(static_cast<unsigned char>(c))
                         : c == k;
    if (!ok) return false;
  }
  return true;
}

TEST(SubmitterCommandLine, UsageVersionAndConfigurationFailures) {
  TempDir d;
  const std::string bin = submitter_binary();
  const std::string usage =
      "Usage: " + bin +
      " [options] zelk-config\nWait for database to become accessible and submit all\n"
      "information from queue files, created by Web server's\nZELK collector module.\n"
      "Options:\r\n\t-V\t\tdisplay version and exit\n\t-v\t\tincrease verbosity (-vv even more)\n"
      "\t-f\t\tforeground\n\t-o <filename>\tlog output to file\n\t-h\t\tthis help\n";
  auto write = [&](const std::string &name, const std::string &text) {
    std::string p = d.path() + "/" + name;
    std::ofstream(p) << text;
    return p;
  };
  const std::string only_params = write("params.conf", "zelkDbParams sock=/nowhere\n");
  const std::string empty = write("empty.conf", "# nothing\n");
  const std::string bad_driver =
      write("driver.conf", "zelkDbType nosuchdb\nzelkDbParams x\nzelkQueuePath /tmp\n");
  const std::string missing = d.path() + "/missing.conf";
  auto with_workers = [&](const std::string &name, const std::string &value) {
    return write(name, "zelkDbParams x\nzelkQueuePath /tmp\nzelkReplayWorkers " + value + "\n");
  };
  const std::string workers_message =
      "Configuration file problem: zelkReplayWorkers must be a number from 1 to 64\n";

  // Option outcomes write to standard error directly; from the version line
  // on, the messages are records of the log sink (standard error here).
  const struct {
    std::vector<std::string> args;
    int status;
    std::string exact_err;              // for the option outcomes
    std::vector<std::string> messages;  // records after the version line
  } cases[] = {
      {{"-h"}, 0, usage, {}},
      {{"-q", "c"}, 0, "Unknown option -q\n" + usage, {}},
      {{}, 0, "Configuration file argument is missing\n" + usage, {}},
      {{"-o"}, 0, "Configuration file argument is missing\n" + usage, {}},
      {{"a", "b"}, 0, "Too many arguments\n" + usage, {}},
      {{"-V"}, 0, "", {}},
      {{"-f", missing}, 1, "", {"Cannot open " + missing + ". No such file or directory\n"}},
      {{only_params}, 1, "", {"Configuration file problem: zelkQueuePath is not specified\n"}},
      {{empty},
       1,
       "",
       {"Configuration file problem: zelkDbParams is not specified\n",
        "Configuration file problem: zelkQueuePath is not specified\n"}},
      {{bad_driver}, 1, "", {"Cannot open nosuchdb database driver\n"}},
      {{with_workers("w0.conf", "0")}, 1, "", {workers_message}},
      {{with_workers("w65.conf", "65")}, 1, "", {workers_message}},
      {{with_workers("wneg.conf", "-2")}, 1, "", {workers_message}},
      {{with_workers("wtext.conf", "four")}, 1, "", {workers_message}},
      {{with_workers("wtail.conf", "4 threads")}, 1, "", {workers_message}},
      {{with_workers("wempty.conf", "")}, 1, "", {workers_message}},
  };
  for (const auto &c : cases) {
    std::string trace;
    for (const auto &a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    ProgramRun r = run_submitter(c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.exact_err.empty()) {
      EXPECT_EQ(r.err, c.exact_err);
    } else if (c.messages.empty()) {
      EXPECT_TRUE(is_version_line(r.err, bin)) << r.err;  // -V: the bare line
    } else {
      auto m = console_messages(r.err);
      ASSERT_EQ(m.size(), c.messages.size() + 1) << r.err;
      EXPECT_TRUE(is_version_line(m[0], bin)) << m[0];
      EXPECT_EQ(std::vector<std::string>(m.begin() + 1, m.end()), c.messages);
    }
  }
}

TEST(SubmitterConfiguration, ReplayWorkersValue) {
  const struct {
    const char *text;
    int count;  // -1: refused
  } kCases[] = {
      {"1", 1},    {"8", 8},     {"64", 64},   {" 16\t", 16}, {"007", 7},  {"0", -1},
      {"65", -1},  {"-1", -1},   {"+4", -1},   {"4x", -1},    {"4 4", -1}, {"", -1},
      {"  ", -1},  {"99999999999999999999", -1},
  };
  for (const auto &c : kCases) {
    int count = 0;
    int rv = parse_replay_workers(c.text, &count);
    if (c.count < 0) {
      EXPECT_EQ(rv, -1) << "'" << c.text << "'";
    } else {
      EXPECT_EQ(rv, 0) << "'" << c.text << "'";
      EXPECT_EQ(count, c.count) << "'" << c.text << "'";
    }
  }
  int count = 0;
  EXPECT_EQ(parse_replay_workers(nullptr, &count), -1);
}

class Submitter : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_initialize();
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto')");
    db.exec("INSERT INTO StatsDef (id, oid, name) VALUES (12, '1.3.6.1.2.1.1.3.0', 'uptime')");
  }
  void TearDown() override { apr_terminate(); }

  // Request time of the sample of the host with this serial number, or -1.
  long sample_time(const std::string &serial) {
    auto v = db.scalar("SELECT UNIX_TIMESTAMP(Stats.time) FROM Stats JOIN Hosts ON "
                       "Stats.hostid = Hosts.id WHERE Hosts.serialno = '" + serial + "'");
    return v ? std::stol(*v) : -1;
  }
  long hosts(const std::string &where = "1") { return db.count("Hosts WHERE " + where); }

  TestDatabase db;
};

TEST_F(Submitter, DatabaseDownAtStartThenUp) {
  TempDir sockdir;
  const std::string sock = sockdir.path() + "/db.sock";
  SubmitterProcess p("host=localhost,sock=" + sock + ",user=root,dbname=" + db.name());
  // The first 1300 retry pauses pass at once: failures 0, 600 and 1200 log.
  p.start({"-f"}, {"LD_PRELOAD=" ZELK_FAST_SLEEP_LIB, "ZELK_FAST_SLEEPS=1300",
                   "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
  const std::string retry = "Cannot connect to database, retrying..\n";
  ASSERT_TRUE(p.wait_for(retry, 3, 60)) << p.log();
  pause_s(1.5);
  EXPECT_EQ(p.count(retry), 3) << p.log();
  EXPECT_EQ(p.count("Polling directory"), 0) << "looked at the queue before connecting";
  write_queue(p.queue_dir(), 1, {heartbeat("SN-DOWN", "m-down")}, kQueuedAt);

  // The database answers: connects at the next try and replays.
  ASSERT_EQ(symlink(server_socket().c_str(), sock.c_str()), 0);
  ASSERT_TRUE(wait_gone(p.queue_file(1))) << p.log();
  EXPECT_EQ(hosts("serialno = 'SN-DOWN'"), 1);
  EXPECT_EQ(p.stop(SIGTERM), 0);

  std::string log = p.log();
  auto messages = console_messages(log);
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(is_version_line(messages[0], submitter_binary())) << log;
  EXPECT_LT(at(log, retry), at(log, "Connected to mysql database backend\n"));
  EXPECT_LT(at(log, "Connected to mysql database backend\n"),
            at(log, "Polling directory " + p.queue_dir() + " for queue files\n"));
  EXPECT_EQ(p.count(retry), 3);
}

TEST_F(Submitter, ReplaysQueueFilesLowestNumberFirst) {
  SubmitterProcess p(db.params());
  write_queue(p.queue_dir(), 12, {heartbeat("SN-C", "m-c")}, kQueuedAt + 20);
  write_queue(p.queue_dir(), 3, {heartbeat("SN-A", "m-a"), heartbeat("SN-B", "m-b")},
              kQueuedAt);
  p.start({"-f", "-vv"});
  ASSERT_TRUE(wait_gone(p.queue_file(3))) << p.log();
  ASSERT_TRUE(wait_gone(p.queue_file(12))) << p.log();
  ASSERT_TRUE(p.wait_for("Polling directory", 3)) << p.log();
  EXPECT_EQ(p.stop(SIGTERM), 0);

  // Samples carry the time the collector queued them; lastContact the replay.
  EXPECT_EQ(sample_time("SN-A"), kQueuedAt);
  EXPECT_EQ(sample_time("SN-B"), kQueuedAt);
  EXPECT_EQ(sample_time("SN-C"), kQueuedAt + 20);
  EXPECT_EQ(hosts("TIMESTAMPDIFF(SECOND, lastContact, NOW()) BETWEEN 0 AND 60"), 3);

  std::string log = p.log();
  size_t opened3 = at(log, "Opened " + p.queue_file(3) + "\n");
  size_t removed3 = at(log, "Removed " + p.queue_file(3) + "\n");
  size_t opened12 = at(log, "Opened " + p.queue_file(12) + "\n");
  EXPECT_LT(opened3, removed3);
  EXPECT_LT(removed3, opened12);
  // One connection per file: closed after each, opened again for the next.
  EXPECT_LT(removed3, log.find("Closing connection to mysql database backend\n", removed3));
  EXPECT_EQ(p.count("Connected to mysql database backend\n"), 3);
  EXPECT_EQ(p.count("Closing connection to mysql database backend\n"), 3);
  // -vv: the raw records.
  EXPECT_EQ(p.count(": XML '<heartbeat"), 3);
  EXPECT_EQ(p.count("Retry saving"), 0);
  EXPECT_FALSE(file_exists(p.queue_dir() + "/zelkrejected"));
}

TEST_F(Submitter, LockedFileIsRetriedNotSkipped) {
  SubmitterProcess p(db.params());
  write_queue(p.queue_dir(), 2, {heartbeat("SN-2", "m-2")}, kQueuedAt);
  write_queue(p.queue_dir(), 5, {heartbeat("SN-5", "m-5")}, kQueuedAt);
  // A collector in the middle of a write holds an exclusive lock.
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apr_file_t *f = nullptr;
  ASSERT_EQ(apr_file_open(&f, p.queue_file(2).c_str(), APR_FOPEN_WRITE, APR_FPROT_OS_DEFAULT,
                          pool),
            APR_SUCCESS);
  ASSERT_EQ(apr_file_lock(f, APR_FLOCK_EXCLUSIVE | APR_FLOCK_NONBLOCK), APR_SUCCESS);

  p.start({"-f"});
  ASSERT_TRUE(p.wait_for("Polling directory")) << p.log();
  pause_s(2.5);
  EXPECT_EQ(p.count("Opened"), 0) << p.log();
  EXPECT_TRUE(file_exists(p.queue_file(2)));
  EXPECT_TRUE(file_exists(p.queue_file(5)));
  EXPECT_EQ(hosts(), 0);

  apr_file_unlock(f);
  apr_file_close(f);
  ASSERT_TRUE(wait_gone(p.queue_file(5))) << p.log();
  EXPECT_FALSE(file_exists(p.queue_file(2)));
  EXPECT_EQ(p.stop(SIGTERM), 0);
  std::string log = p.log();
  EXPECT_LT(at(log, "Removed " + p.queue_file(2)), at(log, "Opened " + p.queue_file(5)));
  EXPECT_EQ(hosts(), 2);
  apr_pool_destroy(pool);
}

TEST_F(Submitter, IncompleteLastRecordIsNotReplayedAndTheFileGoes) {
  SubmitterProcess p(db.params());
  write_queue(p.queue_dir(), 1, {heartbeat("SN-OK", "m-ok")}, kQueuedAt);
  // A write cut short: no separator line after the last record.
  append_bytes(p.queue_file(1), heartbeat("SN-CUT", "m-cut") + "\n!@#$%^&*");
  p.start({"-f"});
  ASSERT_TRUE(wait_gone(p.queue_file(1))) << p.log();
  ASSERT_TRUE(p.wait_for("Polling directory", 2)) << p.log();
  EXPECT_EQ(p.stop(SIGTERM), 0);
  EXPECT_EQ(hosts("serialno = 'SN-OK'"), 1);
  EXPECT_EQ(hosts(), 1);
}

TEST_F(Submitter, MalformedRecordIsSetAsideAndTheNextReplayed) {
  SubmitterProcess p(db.params());
  const std::string bad = "<heartbeat version=\"2\">\n\t<serial-number>SN-BAD</mac-address>";
  write_raw_records(p.queue_dir(), 1, {heartbeat("SN-1", "m-1"), bad});
  write_queue(p.queue_dir(), 1, {heartbeat("SN-3", "m-3")}, kQueuedAt);
  p.start({"-f"});
  ASSERT_TRUE(wait_gone(p.queue_file(1))) << p.log();
  ASSERT_TRUE(p.wait_for("Polling directory", 2)) << p.log();
  EXPECT_EQ(p.stop(SIGTERM), 0);

  EXPECT_EQ(hosts("serialno IN ('SN-1', 'SN-3')"), 2);
  EXPECT_EQ(hosts(), 2);
  const std::string rejected = p.queue_dir() + "/zelkrejected";
  EXPECT_EQ(read_file(rejected), bad + "\n" + separator_line());
  std::string log = p.log();
  // The parser's message, then where the record went.
  int parser_messages = 0;
  for (const auto &m : console_messages(log))
    if (m.rfind("XML parser error", 0) == 0 && m.back() == '\n') ++parser_messages;
  EXPECT_GE(parser_messages, 1) << log;
  EXPECT_LT(at(log, "XML parser error"),
            at(log, "Heartbeat XML parse error, record set aside in " + rejected + "\n"));
}

TEST_F(Submitter, RecordFailingThreeTimesIsSetAside) {
  SubmitterProcess p(db.params());
  // Well-formed, but refused by the processing every time.
  auto texts = write_queue(p.queue_dir(), 1,
                           {heartbeat("SN-V1", "m-v1", "1"), heartbeat("SN-OK", "m-ok")},
                           kQueuedAt);
  p.start({"-f"});
  ASSERT_TRUE(wait_gone(p.queue_file(1))) << p.log();
  ASSERT_TRUE(p.wait_for("Polling directory", 2)) << p.log();
  EXPECT_EQ(p.stop(SIGTERM), 0);

  const std::string rejected = p.queue_dir() + "/zelkrejected";
  EXPECT_EQ(p.count("Bad protocol version\n"), 3) << p.log();
  EXPECT_EQ(p.count("Retry saving heartbeat data to database\n"), 2);
  EXPECT_EQ(p.count("Heartbeat could not be saved to database, record set aside in " + rejected +
                    "\n"),
            1);
  EXPECT_EQ(read_file(rejected), texts[0] + "\n" + separator_line());
  EXPECT_EQ(hosts(), 1);
  EXPECT_EQ(sample_time("SN-OK"), kQueuedAt);
}

TEST_F(Submitter, RecordFailingTwiceIsStoredByTheThirdTry) {
  // The registration insert fails while a counter that no rollback undoes
  // (MyISAM) is below 4: the replay in one transaction, then the first two of
  // the three statement-by-statement tries.
  db.exec("CREATE TABLE tries (n INT NOT NULL) ENGINE=MyISAM");
  db.exec("INSERT INTO tries VALUES (0)");
  db.exec("CREATE TRIGGER fail_twice BEFORE INSERT ON Hosts FOR EACH ROW BEGIN "
          "UPDATE tries SET n = n + 1; "
          "IF (SELECT n FROM tries) < 4 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'busy'; "
          "END IF; END");
  SubmitterProcess p(db.params());
  write_queue(p.queue_dir(), 1, {heartbeat("SN-3RD", "m-3rd")}, kQueuedAt);
  p.start({"-f", "-v"});
  ASSERT_TRUE(wait_gone(p.queue_file(1))) << p.log();
  ASSERT_TRUE(p.wait_for("Polling directory", 2)) << p.log();
  EXPECT_EQ(p.stop(SIGTERM), 0);
  EXPECT_EQ(p.count("Retry saving heartbeat data to database\n"), 2) << p.log();
  // The library's messages through hb_log: the failed statement (level 7,
  // written with -v) and the server's error text (level 3) of each failed
  // try; those of the rolled-back transaction are not written.
  EXPECT_EQ(p.count(": SQL: INSERT INTO Hosts"), 2);
  EXPECT_EQ(p.count(": busy\n"), 2);
  EXPECT_EQ(db.scalar("SELECT n FROM tries"), "4");
  EXPECT_EQ(hosts("serialno = 'SN-3RD'"), 1);
  EXPECT_EQ(sample_time("SN-3RD"), kQueuedAt);
  EXPECT_FALSE(file_exists(p.queue_dir() + "/zelkrejected"));
}

TEST_F(Submitter, StopSignalWhileWaiting) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    {
      // Waiting for a queue file, with the connection open.
      SubmitterProcess p(db.params());
      p.start({"-f"});
      ASSERT_TRUE(p.wait_for("Polling directory")) << p.log();
      EXPECT_EQ(p.stop(sig, 5), 0);
      EXPECT_EQ(p.count("Closing connection to mysql database backend\n"), 1) << p.log();
    }
    {
      // Waiting for the database.
      SubmitterProcess p("host=localhost,sock=/nonexistent/zelk.sock,user=root");
      p.start({"-f"});
      ASSERT_TRUE(p.wait_for("Cannot connect to database, retrying..\n")) << p.log();
      EXPECT_EQ(p.stop(sig, 5), 0);
    }
  }
}

TEST_F(Submitter, StopSignalBetweenRecordsKeepsTheFile) {
  // The first record's registration takes two seconds.
  db.exec("CREATE TRIGGER slow BEFORE INSERT ON Hosts FOR EACH ROW BEGIN "
          "IF NEW.serialno = 'SN-SLOW' THEN DO SLEEP(2); END IF; END");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    db.exec("DELETE FROM Stats");
    db.exec("DELETE FROM Hosts");
    SubmitterProcess p(db.params());
    // One replay thread: the records of the two devices one after the other
    // (with several, the other device's record runs beside the slow one).
    p.add_config("zelkReplayWorkers 1");
    write_queue(p.queue_dir(), 1, {heartbeat("SN-SLOW", "m-slow"), heartbeat("SN-NEXT", "m-next")},
                kQueuedAt);
    p.start({"-f"});
    ASSERT_TRUE(p.wait_for("Opened")) << p.log();
    pause_s(0.5);
    // The record under way is finished, the next one is not started.
    EXPECT_EQ(p.stop(sig, 10), 0);
    EXPECT_EQ(hosts("serialno = 'SN-SLOW'"), 1);
    EXPECT_EQ(hosts("serialno = 'SN-NEXT'"), 0);
    EXPECT_TRUE(file_exists(p.queue_file(1)));
    EXPECT_EQ(p.count("Closing connection to mysql database backend\n"), 1) << p.log();
    EXPECT_EQ(p.count("Removed"), 0);

    // The next run replays the file from its start.
    p.start({"-f"});
    ASSERT_TRUE(wait_gone(p.queue_file(1))) << p.log();
    EXPECT_EQ(p.stop(SIGTERM), 0);
    EXPECT_EQ(hosts("serialno IN ('SN-SLOW', 'SN-NEXT')"), 2);
    EXPECT_EQ(db.count("Stats"), 3);  // the first record twice: no transaction
  }
}

}  // namespace

namespace {

TEST_F(Submitter, ConnectionLostInTheMiddleOfAFile) {
  // The first record's registration takes two seconds; its connection is
  // killed meanwhile.
  db.exec("CREATE TRIGGER slow BEFORE INSERT ON Hosts FOR EACH ROW BEGIN "
          "IF NEW.serialno = 'SN-SLOW' THEN DO SLEEP(2); END IF; END");
  SubmitterProcess p(db.params());
  write_queue(p.queue_dir(), 1, {heartbeat("SN-SLOW", "m-slow"), heartbeat("SN-NEXT", "m-next")},
              kQueuedAt);
  p.start({"-f"});
  ASSERT_TRUE(p.wait_for("Opened")) << p.log();
  std::optional<std::string> id;
  for (int i = 0; i < 100 && !id; ++i) {
    // Inside the trigger the statement shown is the trigger's.
    id = db.scalar("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db.name() +
                   "' AND INFO = 'DO SLEEP(2)'");
    if (!id) pause_s(0.02);
  }
  ASSERT_TRUE(id) << p.log();
  db.exec("KILL CONNECTION " + *id);

  // The record's transaction is lost with the connection; its first
  // statement-by-statement try runs on a working connection and the file
  // goes on.
  ASSERT_TRUE(wait_gone(p.queue_file(1))) << p.log();
  EXPECT_EQ(p.stop(SIGTERM), 0);
  EXPECT_EQ(p.count("Retry saving heartbeat data to database\n"), 0) << p.log();
  EXPECT_EQ(hosts("serialno IN ('SN-SLOW', 'SN-NEXT')"), 2);
  EXPECT_FALSE(file_exists(p.queue_dir() + "/zelkrejected"));
}

}  // namespace
