// The submitter's hb_log: syslog levels of the heartbeat library mapped to
// console levels, one line feed added to every message.
#include <apr_general.h>
#include <apr_pools.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_log.h"
#include "console_records.h"
#include "hb_context.h"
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

}  // namespace
