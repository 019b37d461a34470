// The submitter's hb_log: syslog levels of the heartbeat library mapped to
// console levels, one line feed added to every message.
#include <apr_general.h>
#include <apr_pools.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console_log.h"
#include "console_records.h"
#include "hb_context.h"
#include "submitter_log.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

TEST(SubmitterLog, LevelMapAndLineEnd) {
  apr_initialize();
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  TempDir dir;
  std::string path = dir.path() + "/hb.log";
  log_sink = LOG_SINK_FILE;
  hb_context ctx{};
  ctx.pool = pool;
  ctx.log_level = 7;

  // Console level that each hb_log level must be written at.
  const int expected_level[8] = {4, 4, 4, 1, 2, 4, 3, 4};
  for (int threshold = 1; threshold <= 5; ++threshold) {
    SCOPED_TRACE(threshold);
    unlink(path.c_str());
    log_threshold = threshold;
    log_open(pool, path.c_str());
    std::string expected;
    for (int level = 0; level <= 7; ++level) {
      hb_log(&ctx, level, "level %d", level);
      if (expected_level[level] <= threshold) expected += "level " + std::to_string(level) + "\n";
    }
    std::string text = console_text(read_file(path));
    EXPECT_EQ(text, expected);
  }

  // A message that already ends with a line feed gets one more; the context's
  // own threshold drops messages above it.
  unlink(path.c_str());
  log_threshold = 5;
  log_open(pool, path.c_str());
  hb_log(&ctx, 3, "ends %s\n", "here");
  ctx.log_level = 4;
  hb_log(&ctx, 7, "SQL: %s", "dropped");
  hb_log(&ctx, 6, "dropped too");
  hb_log(&ctx, 4, "kept");
  EXPECT_EQ(console_messages(read_file(path)),
            (std::vector<std::string>{"ends here\n\n", "kept\n"}));

  log_file = nullptr;
  log_sink = LOG_SINK_STDERR;
  log_threshold = LOG_NOTICE;
  apr_pool_destroy(pool);
  apr_terminate();
}

// Replay threads log at once: each holds and releases its own messages only,
// and every record reaches the file whole (longer than one formatting buffer
// of the APR printf), in each thread's order.
TEST(SubmitterLog, ThreadsHoldTheirOwnMessagesAndRecordsStayWhole) {
  apr_initialize();
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  TempDir dir;
  const std::string path = dir.path() + "/threads.log";
  log_sink = LOG_SINK_FILE;
  log_threshold = LOG_NOTICE;
  log_open(pool, path.c_str());

  constexpr int kThreads = 8, kRounds = 40;
  const std::string payload(9000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      apr_pool_t *own = nullptr;
      apr_pool_create(&own, nullptr);
      hb_context ctx{};
      ctx.pool = own;
      ctx.log_level = 7;
      for (int i = 0; i < kRounds; ++i) {
        apr_pool_t *held = nullptr;
        apr_pool_create(&held, own);
        hb_log_hold(held);
        hb_log(&ctx, 3, "t%d i%d a %s", t, i, payload.c_str());
        hb_log(&ctx, 4, "t%d i%d b", t, i);
        hb_log_release(i % 2 == 0);
        apr_pool_destroy(held);
        hb_log(&ctx, 3, "t%d i%d c %s", t, i, payload.c_str());
      }
      apr_pool_destroy(own);
    });
  }
  for (auto &th : threads) th.join();

  std::map<int, std::vector<std::string>> got;  // per thread, in file order
  for (const auto &m : console_messages(read_file(path))) {
    int t = -1;
    ASSERT_EQ(sscanf(m.c_str(), "t%d", &t), 1) << m.substr(0, 80);
    got[t].push_back(m);
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> expected;
    for (int i = 0; i < kRounds; ++i) {
      const std::string head = "t" + std::to_string(t) + " i" + std::to_string(i);
      if (i % 2 == 0) {
        expected.push_back(head + " a " + payload + "\n");
        expected.push_back(head + " b\n");
      }
      expected.push_back(head + " c " + payload + "\n");
    }
    EXPECT_TRUE(got[t] == expected) << "thread " << t << ": " << got[t].size() << " records, "
                                    << expected.size() << " expected";
  }

  log_file = nullptr;
  log_sink = LOG_SINK_STDERR;
  log_threshold = LOG_NOTICE;
  apr_pool_destroy(pool);
  apr_terminate();
}

}  // namespace
