// Console logging: thresholds, the record format and its local timestamp,
// the sink, and the conditions that end the process.
#include <sys/stat.h>

#include <apr_general.h>
#include <apr_pools.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_log.h"
#include "console_records.h"
#include "forked.h"
#include "test_db.h"
#include "wall_clock.h"

using namespace zelk_test;

namespace {

// Drives the logger through its global settings (threshold, sink, time format and file handle) and
// reads the records back from a file or from a child's standard error. Timestamps are cut off
// before comparing, except in the test that is about them. Cases that end the process go through
// run_forked, where changes to the globals stay in the child. The other tests change them in this
// process and rely on TearDown to put the defaults back.
class ConsoleLog : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_initialize();
    apr_pool_create(&pool, nullptr);
    path = dir.path() + "/zelk.log";
  }
  void TearDown() override {
    log_file = nullptr;
    log_threshold = LOG_NOTICE;
    log_sink = LOG_SINK_STDERR;
    log_time_format = kSubmitterTimeFormat;
    apr_pool_destroy(pool);
    apr_terminate();
  }
  void open_file_sink(int threshold) {
    log_threshold = threshold;
    // The sink is chosen before log_open, which opens the path for the file sink; with the
    // standard error sink the tests pass a null path.
    log_sink = LOG_SINK_FILE;
    log_open(pool, path.c_str());
  }
  // The records of the log file with their timestamps cut off.
  std::vector<std::string> messages() {
    return console_messages(read_file(path));
  }
  TempDir dir;
  std::string path;
  apr_pool_t *pool = nullptr;
};

void write_every_level() {
  // This goes through log_message because log_fatal would end the process after the record. The
  // number in each text lets the caller work out the expected list: threshold 3 leaves "level 0"
  // to "level 3".
  log_message(LOG_FATAL, "level %d\n", 0);
  log_error("level %d\n", 1);
  log_warning("level %d\n", 2);
  log_notice("level %d\n", 3);
  log_info("level %d\n", 4);
  log_debug("level %d\n", 5);
  log_message(6, "level %d\n", 6);
}

TEST_F(ConsoleLog, ThresholdDecidesWhichLevelsAreWritten) {
  const struct {
    int threshold;
    int highest_written;
  } cases[] = {{3, 3}, {4, 4}, {5, 5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.threshold);
    unlink(path.c_str());
    open_file_sink(c.threshold);
    write_every_level();
    std::vector<std::string> expected;
    for (int l = 0; l <= c.highest_written; ++l)
      expected.push_back("level " + std::to_string(l) + "\n");
    EXPECT_EQ(messages(), expected);
  }
}

TEST_F(ConsoleLog, RecordIsLocalTimestampColonMessage) {
  // A zone far from UTC makes a UTC timestamp visible.
  setenv("TZ", "ZLK-5", 1);
  tzset();
  open_file_sink(LOG_NOTICE);
  for (const char *format : {kSubmitterTimeFormat, kMonitorTimeFormat}) {
    SCOPED_TRACE(format);
    unlink(path.c_str());
    log_open(pool, path.c_str());
    log_time_format = format;
    // The second may change while the record is written, so the clock is read on both sides and
    // each second in between is accepted. With readings of 100 and 101, two texts are allowed.
    time_t before = wall_seconds();
    log_notice("hello %s\n", "world");
    time_t after = wall_seconds();
    std::string text = read_file(path);
    std::vector<std::string> allowed;
    for (time_t t = before; t <= after; ++t) {
      char buf[64];
      struct tm tm;
      strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", localtime_r(&t, &tm));
      allowed.push_back(std::string(buf) + ": hello world\n");
    }
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), text), allowed.end()) << text;
  }
  unsetenv("TZ");
  tzset();
}

TEST_F(ConsoleLog, MessagesCarryTheirOwnLineEnd) {
  open_file_sink(LOG_DEBUG);
  // No line end is added, so the next record's timestamp follows directly on the same line. The
  // two messages must still come apart when the text is split.
  log_notice("no line end");
  const char *volatile absent = nullptr;  // hidden from the format checker
  log_notice("second %s\n", absent);
  std::string text = read_file(path);
  EXPECT_EQ(console_messages(text), (std::vector<std::string>{"no line end", "second (null)\n"}))
      << text;
}

TEST_F(ConsoleLog, FileIsAppendedToAndCreatedOwnerReadWriteGroupRead) {
  // A fixed mask makes the mode independent of the caller's environment: 022 takes away write
  // permission for group and others, which 0640 does not contain. The mask belongs to the whole
  // process, so it is put back at the end.
  mode_t old = umask(022);
  open_file_sink(LOG_NOTICE);
  log_notice("first\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A second open (the next start of a program) appends.
  log_open(pool, path.c_str());
  log_notice("second\n");
  EXPECT_EQ(messages(), (std::vector<std::string>{"first\n", "second\n"}));
  umask(old);
}

TEST_F(ConsoleLog, StandardErrorSink) {
  auto r = run_forked([this] {
    log_sink = LOG_SINK_STDERR;
    log_open(pool, nullptr);
    log_notice("to stderr\n");
    log_info("dropped\n");
  });
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(console_messages(r.err), std::vector<std::string>{"to stderr\n"}) << r.err;
}

TEST_F(ConsoleLog, ConditionsThatEndTheProcess) {
  const struct {
    const char *name;
    std::function<void()> code;
    std::string err;  // exact
    bool stamped;     // err is the message of one record
  } cases[] = {
      {"record before log_open", [] { log_error("x\n"); }, "Logging uninitialized\n", false},
      {"dropped record before log_open needs no sink",
       [] {
         log_debug("x\n");
         // Status 5 shows that the call above came back: the threshold drops the record before the
         // missing sink matters.
         exit(5);
       },
       "", false},
      {"fatal record, then exit 1",
       [this] {
         log_open(pool, nullptr);
         log_threshold = LOG_NOTICE;
         log_fatal("bad %d\n", 7);
       },
       "bad 7\n", true},
      {"log file cannot be opened",
       [this] {
         log_sink = LOG_SINK_FILE;
         log_open(pool, (dir.path() + "/missing/zelk.log").c_str());
       },
       "No such file or directory\n", false},
      {"unknown sink kind",
       [this] {
         // The log is opened with a valid sink first, so that it is the record, not the opening,
         // that meets the unknown kind.
         log_open(pool, nullptr);
         log_sink = 9;
         log_notice("x\n");
       },
       "Unknown message sink type: 9\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_forked(c.code);
    EXPECT_FALSE(r.returned);
    // An empty text marks the one case that exits by itself with 5; the logger ends the others
    // with 1.
    EXPECT_EQ(r.exit_status, c.err.empty() ? 5 : 1);
    if (c.stamped)
      EXPECT_EQ(console_messages(r.err), std::vector<std::string>{c.err}) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
