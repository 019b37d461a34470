// The queue reader on files written by the collector's writer and by hand:
// record boundaries, odd separators, incomplete and empty records, the
// choice of the file, parsing, and the set-aside file.
#include <sys/stat.h>
#include <unistd.h>

#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_log.h"
#include "hb_context.h"
#include "queue_files.h"
#include "queue_format.h"
#include "queue_reader.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

// Gives each test a fresh temporary directory that is both the queue directory and the place of
// the log file. The reader gets its settings through ctx and cfg, while the logger works with
// process-wide variables, so SetUp points those at the file and TearDown puts them back for tests
// that run later in the same process.
class QueueReader : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_initialize();
    apr_pool_create(&pool, nullptr);
    log_path = dir.path() + "/reader.log";
    log_sink = LOG_SINK_FILE;
    // Debug level is needed because the parse test looks for the raw record text, which is logged
    // at that level.
    log_threshold = LOG_DEBUG;
    log_open(pool, log_path.c_str());
    cfg.queue_path = apr_pstrdup(pool, dir.path().c_str());
    // Starts at the largest number; wait_queue_file replaces it with the number of the file it
    // opens.
    cfg.queue_first = INT32_MAX;
    ctx.config = &cfg;
    ctx.pool = pool;
    ctx.log_level = 7;
  }
  void TearDown() override {
    // The log was opened with this pool, so the global handle is cleared before the pool is
    // destroyed and cannot point into freed memory.
    log_file = nullptr;
    log_sink = LOG_SINK_STDERR;
    log_threshold = LOG_NOTICE;
    apr_pool_destroy(pool);
    apr_terminate();
  }
  std::string path_of(const std::string &name) { return dir.path() + "/" + name; }

  // Every record of the file, in order, as the reader returns them.
  std::vector<std::string> records_of(const std::string &path) {
    apr_file_t *f = nullptr;
    EXPECT_EQ(apr_file_open(&f, path.c_str(), APR_FOPEN_READ | APR_FOPEN_BUFFERED,
                            APR_FPROT_OS_DEFAULT, pool),
              APR_SUCCESS);
    std::vector<std::string> out;
    // Carries the read position from one call to the next, so it must start at 0 for a newly
    // opened file and be left alone in between.
    apr_off_t offset = 0;
    while (apr_bucket_brigade *bb = read_queue_record(pool, f, &offset)) {
      char *text = nullptr;
      apr_size_t len = 0;
      // Joins the buckets into one block allocated from the pool. No ending NUL is added, so the
      // string is built from the length.
      EXPECT_EQ(apr_brigade_pflatten(bb, &text, &len, pool), APR_SUCCESS);
      out.emplace_back(text, len);
      apr_brigade_destroy(bb);
      // Guards against a reader that never reaches the end: the loop gives up at the 101st record,
      // and the check below then fails instead of the test hanging.
      if (out.size() > 100) break;
    }
    // Once at the end, it stays there.
    EXPECT_EQ(read_queue_record(pool, f, &offset), nullptr);
    apr_file_close(f);
    return out;
  }
  std::string log() { return read_file(log_path); }

  // Destroyed with the fixture, after TearDown has run, so the directory is still there while the
  // pool closes its files.
  TempDir dir;
  std::string log_path;
  apr_pool_t *pool = nullptr;
  hb_config cfg{};
  hb_context ctx{};
};

TEST_F(QueueReader, RecordsOfTheWriterInFileOrder) {
  auto texts = write_queue(dir.path(), 1,
                           {heartbeat("S1", "m1"), heartbeat("S2", "m2"), heartbeat("S3", "m3")},
                           1700000000);
  auto records = records_of(path_of("zelkqueue.1"));
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The line end before the separator belongs to the record as read, while the separator line
    // does not. The writer adds that line end, hence texts[i] plus one newline.
    EXPECT_EQ(records[i], texts[i] + "\n");
    // The request time must stand directly before the serial number; record 0 is looked up with
    // S1, record 2 with S3.
    EXPECT_NE(records[i].find("<req-time>1700000000</req-time>\n\t<serial-number>S" +
                              std::to_string(i + 1)),
              std::string::npos);
  }
}

TEST_F(QueueReader, RecordBoundariesOfHandWrittenFiles) {
  const std::string sep = kQueueSeparator;
  // With 1023 characters in front, a read of that many stops just before the separator text, so
  // the next part of the same line begins with it and could be mistaken for a separator line.
  const std::string x3000(3000, 'x'), x1023(1023, 'x');
  const struct {
    const char *name;
    std::string bytes;
    std::vector<std::string> records;
  } cases[] = {
      {"empty file", "", {}},
      {"trailing characters after the separator", "a\n" + sep + "tail\nb\n" + sep + "\n",
       {"a\n", "b\n"}},
      {"incomplete last record", "a\n" + sep + "\nb\n", {"a\n"}},
      {"last record with a cut separator", "a\n" + sep + "\nb\n!@#$%^", {"a\n"}},
      {"separator at the end without line end", "a\n" + sep, {"a\n"}},
      {"line longer than the read buffer", "<h>" + x3000 + "</h>\nz\n" + sep + "\n",
       {"<h>" + x3000 + "</h>\nz\n"}},
      // The separator counts only at the start of a line, also where a long
      // line is read in parts.
      {"separator text inside a long line", x1023 + sep + "\n" + sep + "\n",
       {x1023 + sep + "\n"}},
      {"separator inside a line", "a " + sep + "\n" + sep + "\n", {"a " + sep + "\n"}},
      {"long separator line", "a\n" + sep + x3000 + "\nb\n" + sep + "\n", {"a\n", "b\n"}},
      {"empty records are skipped", sep + "\na\n" + sep + "\n" + sep + "\n" + sep + "\nb\n" + sep +
                                        "\n",
       {"a\n", "b\n"}},
      {"only separators", sep + "\n" + sep + "\n", {}},
      {"CR LF line ends", "a\r\n" + sep + "\r\n", {"a\r\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path_of("zelkqueue.1");
    // All cases use one file name and append_bytes appends, so the bytes of the previous case must
    // go first. In the first case there is nothing to remove and the result is ignored.
    unlink(p.c_str());
    append_bytes(p, c.bytes);
    EXPECT_EQ(records_of(p), c.records);
  }
}

// The cases share cfg, so queue_first still holds the previous case's number when the next one
// starts. The expected values run 3, 0, 7, 2147483647, which also shows that an earlier, lower or
// higher number does not limit the next choice.
TEST_F(QueueReader, WaitTakesTheLowestPlainNumberedRegularFile) {
  const struct {
    const char *name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    int expected;
  } cases[] = {
      {"numbers, not names", {"zelkqueue.12", "zelkqueue.3"}, {}, 3},
      {"zero", {"zelkqueue.0", "zelkqueue.1"}, {}, 0},
      {"odd names are ignored",
       {"zelkqueue.7", "zelkqueue.abc", "zelkqueue.03", "zelkqueue.-1", "zelkqueue.+2",
        "zelkqueue. 2", "zelkqueue.2x", "zelkqueue.99999999999", "zelkqueue.2147483648",
        "zelkqueue.", "Zelkqueue.1", "xzelkqueue.1", "zelkrejected"},
       {"zelkqueue.1"},
       7},
      {"largest number", {"zelkqueue.2147483647"}, {}, INT32_MAX},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir q;
    // Empty files are enough, as the choice depends on name and type and not on content.
    for (const auto &f : c.files) append_bytes(q.path() + "/" + f, "");
    for (const auto &d : c.dirs) mkdir((q.path() + "/" + d).c_str(), 0755);
    // The link's number 4 is lower than 7, so in the odd names case following it would give the
    // wrong file. Where zelkqueue.7 does not exist the link dangles, and it must be passed over
    // just the same, as in the largest number case.
    symlink((q.path() + "/zelkqueue.7").c_str(), (q.path() + "/zelkqueue.4").c_str());
    cfg.queue_path = apr_pstrdup(pool, q.path().c_str());
    apr_file_t *f = nullptr;
    ASSERT_EQ(wait_queue_file(&ctx, &f), APR_SUCCESS);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(cfg.queue_first, c.expected);
    std::string expected = q.path() + "/zelkqueue." + std::to_string(c.expected);
    EXPECT_STREQ(cfg.queue_file_name, expected.c_str());
    // The log keeps growing over the cases; the directory in the text ties the message to the
    // current one.
    EXPECT_NE(log().find("Polling directory " + q.path() + " for queue files\n"),
              std::string::npos);
    EXPECT_NE(log().find("Opened " + expected + "\n"), std::string::npos);
    apr_file_close(f);
  }
}

// Both spellings must give the same file name with a single slash. Closing the file does not
// remove it, so the second pass finds it again.
TEST_F(QueueReader, PathWithOrWithoutTrailingSlash) {
  append_bytes(path_of("zelkqueue.3"), "");
  for (const std::string &d : {dir.path(), dir.path() + "/"}) {
    SCOPED_TRACE(d);
    cfg.queue_path = apr_pstrdup(pool, d.c_str());
    apr_file_t *f = nullptr;
    ASSERT_EQ(wait_queue_file(&ctx, &f), APR_SUCCESS);
    EXPECT_EQ(std::string(cfg.queue_file_name), dir.path() + "/zelkqueue.3");
    apr_file_close(f);
  }
}

TEST_F(QueueReader, FinishRemovesTheFile) {
  write_queue(dir.path(), 5, {heartbeat("S", "m")}, 1);
  apr_file_t *f = nullptr;
  ASSERT_EQ(wait_queue_file(&ctx, &f), APR_SUCCESS);
  ASSERT_EQ(finish_queue_file(&ctx, &f), APR_SUCCESS);
  // The handle is passed by address because finishing also closes it and sets it to null; the
  // caller must not close it again.
  EXPECT_EQ(f, nullptr);
  struct stat st;
  EXPECT_NE(stat(path_of("zelkqueue.5").c_str(), &st), 0);
  EXPECT_NE(log().find("Removed " + path_of("zelkqueue.5") + "\n"), std::string::npos);
}

TEST_F(QueueReader, ParseGivesTheDocumentOrLogsTheParserError) {
  write_raw_records(dir.path(), 1,
                    {heartbeat("S1", "m1"), "<heartbeat version=\"2\"><serial-number>x</heartbeat>",
                     "not xml at all"});
  apr_file_t *f = nullptr;
  ASSERT_EQ(wait_queue_file(&ctx, &f), APR_SUCCESS);
  apr_off_t offset = 0;
  apr_bucket_brigade *bb = read_queue_record(pool, f, &offset);
  ASSERT_NE(bb, nullptr);
  // Parsing takes the brigade as read_queue_record returned it and leaves the result in ctx.doc.
  ASSERT_EQ(parse_queue_record(bb, &ctx), APR_SUCCESS);
  ASSERT_NE(ctx.doc, nullptr);
  EXPECT_STREQ(ctx.doc->root->name, "heartbeat");
  // The raw text is logged at debug level.
  EXPECT_NE(log().find("XML '" + heartbeat("S1", "m1") + "\n'\n"), std::string::npos);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // A fresh log per pass, or the second record's check would be met by the first one's error.
    // Removing the name is not enough, since the logger would go on writing to the old file, so it
    // is opened again.
    unlink(log_path.c_str());
    log_open(pool, log_path.c_str());
    // The offset goes on from the record before: one that fails to parse does not keep the next
    // from being read.
    bb = read_queue_record(pool, f, &offset);
    ASSERT_NE(bb, nullptr);
    EXPECT_NE(parse_queue_record(bb, &ctx), APR_SUCCESS);
    EXPECT_NE(log().find(": XML parser error"), std::string::npos) << log();
  }
  apr_file_close(f);
}

TEST_F(QueueReader, SetAsideRecordsReadBackUnchanged) {
  // Neither text is well-formed XML, and the second spans two lines: setting aside works on the
  // raw bytes and needs no parsed document.
  const std::vector<std::string> texts = {"<heartbeat><serial-number>a</heartbeat>",
                                          "line one\nline two"};
  write_raw_records(dir.path(), 1, texts);
  apr_file_t *f = nullptr;
  ASSERT_EQ(wait_queue_file(&ctx, &f), APR_SUCCESS);
  apr_off_t offset = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    apr_bucket_brigade *bb = read_queue_record(pool, f, &offset);
    ASSERT_NE(bb, nullptr);
    const char *path = nullptr;
    ASSERT_EQ(reject_queue_record(&ctx, bb, &path), APR_SUCCESS);
    EXPECT_EQ(std::string(path), path_of(kRejectedFileName));
  }
  apr_file_close(f);
  // The set-aside file holds the records in the queue format, exactly as the
  // writer wrote them; renamed to a queue file it would be replayed.
  EXPECT_EQ(read_file(path_of(kRejectedFileName)),
            texts[0] + "\n" + separator_line() + texts[1] + "\n" + separator_line());
  EXPECT_EQ(records_of(path_of(kRejectedFileName)),
            (std::vector<std::string>{texts[0] + "\n", texts[1] + "\n"}));
}

// A set-aside file left ending in part of a record (a crash in the middle
// of an append) is cut back before the next record, which would otherwise
// be read together with the fragment as one record.
TEST_F(QueueReader, SetAsideFileEndingInPartOfARecordIsCutFirst) {
  const std::string kept = "<heartbeat><serial-number>kept</serial-number></heartbeat>";
  // One complete record, then a fragment without line end or separator. The temporary stream is
  // closed at the end of this statement, so the bytes are in the file before the reader's code
  // opens it.
  std::ofstream(path_of(kRejectedFileName), std::ios::binary)
      << kept << "\n" << separator_line() << "<heartbeat><serial-n";
  const std::string next = "<heartbeat><serial-number>next</serial-number></heartbeat>";
  write_raw_records(dir.path(), 1, {next});
  apr_file_t *f = nullptr;
  ASSERT_EQ(wait_queue_file(&ctx, &f), APR_SUCCESS);
  apr_off_t offset = 0;
  apr_bucket_brigade *bb = read_queue_record(pool, f, &offset);
  ASSERT_NE(bb, nullptr);
  const char *path = nullptr;
  ASSERT_EQ(reject_queue_record(&ctx, bb, &path), APR_SUCCESS);
  apr_file_close(f);
  // The complete record in front of the fragment survives the cut, and the new one follows it
  // directly.
  EXPECT_EQ(records_of(path_of(kRejectedFileName)),
            (std::vector<std::string>{kept + "\n", next + "\n"}));
  // The 20 bytes are the fragment alone: 11 for the heartbeat tag and 9 for the start of the next
  // tag.
  EXPECT_NE(log().find(" ended in an incomplete record: 20 bytes cut"), std::string::npos)
      << log();
}

}  // namespace

namespace {

// A null record has two meanings, told apart by the optional status argument: the end of the file,
// where the file may be removed, or a failed read, where it still holds unread records.
TEST_F(QueueReader, EndOfFileAndReadErrorAreTold) {
  append_bytes(path_of("zelkqueue.1"), "a\n" + separator_line() + "b\n");
  apr_file_t *f = nullptr;
  ASSERT_EQ(apr_file_open(&f, path_of("zelkqueue.1").c_str(), APR_FOPEN_READ | APR_FOPEN_BUFFERED,
                          APR_FPROT_OS_DEFAULT, pool),
            APR_SUCCESS);
  apr_off_t offset = 0;
  // Neither of the expected values, so the check for success proves that the call set it.
  apr_status_t rv = -1;
  EXPECT_NE(read_queue_record(pool, f, &offset, &rv), nullptr);
  EXPECT_EQ(rv, APR_SUCCESS);
  // The incomplete last record: the end of the file.
  EXPECT_EQ(read_queue_record(pool, f, &offset, &rv), nullptr);
  EXPECT_EQ(rv, APR_EOF);
  apr_file_close(f);

  // A directory opens for reading but cannot be read: not the end of a file.
  ASSERT_EQ(apr_file_open(&f, dir.path().c_str(), APR_FOPEN_READ | APR_FOPEN_BUFFERED,
                          APR_FPROT_OS_DEFAULT, pool),
            APR_SUCCESS);
  // Another file is read from here on, so the position starts over.
  offset = 0;
  EXPECT_EQ(read_queue_record(pool, f, &offset, &rv), nullptr);
  // rv still held APR_EOF from the first file, so this also fails if the call leaves the status
  // untouched.
  EXPECT_NE(rv, APR_EOF);
  EXPECT_NE(rv, APR_SUCCESS);
  apr_file_close(f);
}

}  // namespace
