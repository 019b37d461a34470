// The queue file format and the collector's queue writer, driven directly on
// a temporary queue directory (threads and forked processes for the locks).
#include <gtest/gtest.h>

#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>
#include <apr_time.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "error_reply.h"
#include "heartbeat_run.h"
#include "queue_format.h"
#include "queue_writer.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

const std::string kSep = kQueueSeparator;

// A queue directory with a writer's record as child start-up prepares it.
class QueueWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_initialize();
    apr_pool_create(&pool_, nullptr);
    queue_ = dir_.path() + "/queue";
    ASSERT_EQ(mkdir(queue_.c_str(), 0700), 0);
    cfg_ = make_config();
  }
  void TearDown() override { apr_pool_destroy(pool_); }

  hb_config make_config() {
    hb_config cfg{};
    cfg.pool = pool_;
    cfg.queue_path = apr_pstrdup(pool_, queue_.c_str());
    cfg.queue_file_size = 10485760;
    apr_thread_mutex_create(&cfg.queue_mutex, APR_THREAD_MUTEX_DEFAULT, pool_);
    EXPECT_EQ(scan_queue_numbers(&cfg.queue_first, &cfg.queue_index, pool_, cfg.queue_path,
                                 kQueuePrefix),
              APR_SUCCESS);
    return cfg;
  }

  std::string file(int n) const { return queue_ + "/zelkqueue." + std::to_string(n); }
  void write_file(int n, const std::string &content) {
    std::ofstream out(file(n), std::ios::binary);
    out << content;
  }
  bool exists(int n) const { return access(file(n).c_str(), F_OK) == 0; }
  // Numbers of the queue files present, ascending.
  std::vector<int> files() const {
    std::vector<int> out;
    DIR *d = opendir(queue_.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
      if (queue_name_matches(e->d_name)) out.push_back(queue_name_number(e->d_name));
    if (d) closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  apr_status_t queue(const std::string &body, hb_context *log = nullptr) {
    return queue_heartbeat(&cfg_, pool_, body.data(), body.size(), log);
  }
  apr_status_t append(const std::string &text) {
    return append_queue_record(&cfg_, text.data(), text.size(), pool_);
  }

  TempDir dir_;
  std::string queue_;
  apr_pool_t *pool_ = nullptr;
  hb_config cfg_{};
};

// The records of a file as the reader sees them: each ends at the first line
// whose first 21 bytes are the separator; the text before it (with the
// writer's first "\n") is the record. Trailing bytes without a separator are
// returned in *rest.
std::vector<std::string> records_of(const std::string &content, std::string *rest = nullptr) {
  std::vector<std::string> out;
  std::size_t start = 0, line = 0;
  while (line < content.size()) {
    std::size_t end = content.find('\n', line);
    std::size_t next = end == std::string::npos ? content.size() : end + 1;
    if (is_queue_separator_line(content.data() + line, next - line) &&
        end != std::string::npos) {
      out.push_back(content.substr(start, line - start));
      start = next;
    }
    line = next;
  }
  if (rest) *rest = content.substr(start);
  return out;
}

// One whole record of exactly `size` bytes (at least 24): filler of `c`,
// its line end and the separator line. The writer cuts anything else at the
// end of a file before appending.
std::string record_of_size(std::size_t size, char c) {
  return std::string(size - kSep.size() - 2, c) + "\n" + kSep + "\n";
}

std::string req_time_element(apr_int64_t t) {
  return "<req-time>" + std::to_string(t) + "</req-time>\n\t";
}

TEST_F(QueueWriter, RecordBytesWithRequestTime) {
  const std::string body =
      "<heartbeat version=\"2\"><serial-number>SN</serial-number><mac-address>m"
      "</mac-address></heartbeat>";
  apr_int64_t before = apr_time_sec(apr_time_now());
  ASSERT_EQ(queue(body), APR_SUCCESS);
  apr_int64_t after = apr_time_sec(apr_time_now());
  std::string content = read_file(file(1));
  std::string head = "<heartbeat version=\"2\">";
  ASSERT_EQ(content.compare(0, head.size(), head), 0);
  // The stamped time lies between the calls.
  apr_int64_t stamped = std::atoll(content.c_str() + head.size() + strlen("<req-time>"));
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  EXPECT_EQ(content, head + req_time_element(stamped) + body.substr(head.size()) + "\n" + kSep +
                         "\n");
  // Readable by the group of the queue directory (a submitter of its own
  // user), never by the world.
  struct stat st;
  ASSERT_EQ(stat(file(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(QueueFormat, RequestTimePlacement) {
  apr_pool_t *pool = nullptr;
  apr_initialize();
  apr_pool_create(&pool, nullptr);
  const std::string t = req_time_element(1700000000);
  struct Case {
    std::string body;
    std::string expected;  // empty: refused
  } cases[] = {
      // Before the first child when it is the serial number.
      {"<heartbeat version=\"2\"><serial-number>S</serial-number></heartbeat>",
       "<heartbeat version=\"2\">" + t + "<serial-number>S</serial-number></heartbeat>"},
      // Only the first occurrence, wherever it stands.
      {"<heartbeat><x><serial-number>A</serial-number></x><serial-number>B</serial-number>"
       "</heartbeat>",
       "<heartbeat><x>" + t + "<serial-number>A</serial-number></x><serial-number>B"
       "</serial-number></heartbeat>"},
      // An existing req-time stays beside the inserted one.
      {"<heartbeat><req-time>5</req-time><serial-number>S</serial-number></heartbeat>",
       "<heartbeat><req-time>5</req-time>" + t + "<serial-number>S</serial-number></heartbeat>"},
      // Without a serial number: right after the root's start tag, past the
      // declaration, a comment and an attribute holding '>'.
      {"<?xml version=\"1.0\"?>\n<!-- <heartbeat> -->\n<heartbeat version=\"2\" x='a>b'>"
       "<mac-address>m</mac-address></heartbeat>",
       "<?xml version=\"1.0\"?>\n<!-- <heartbeat> -->\n<heartbeat version=\"2\" x='a>b'>" + t +
           "<mac-address>m</mac-address></heartbeat>"},
      {"<heartbeat>\n</heartbeat>", "<heartbeat>" + t + "\n</heartbeat>"},
      // Neither a serial number nor a heartbeat root: refused.
      {"<heartbeats><mac-address>m</mac-address></heartbeats>", ""},
      {"<heartbeat version=\"2\"/>", ""},
      {"plain text", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    const char *out = nullptr;
    std::size_t len = 0;
    apr_status_t rv = insert_req_time(pool, c.body.data(), c.body.size(), 1700000000, &out, &len);
    if (c.expected.empty()) {
      EXPECT_EQ(rv, APR_EGENERAL);
    } else {
      ASSERT_EQ(rv, APR_SUCCESS);
      EXPECT_EQ(std::string(out, len), c.expected);
    }
  }
  // The body is bounded by its length, not by a terminating zero.
  std::string cut = "<heartbeat><serial-number>S</serial-number></heartbeat>";
  const char *out = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(insert_req_time(pool, cut.data(), 14, 1, &out, &len), APR_SUCCESS);
  EXPECT_EQ(std::string(out, len), "<heartbeat>" + req_time_element(1) + "<se");
  apr_pool_destroy(pool);
}

TEST(QueueFormat, NamesPathsAndSeparatorLines) {
  apr_pool_t *pool = nullptr;
  apr_initialize();
  apr_pool_create(&pool, nullptr);
  EXPECT_TRUE(queue_name_matches("zelkqueue.12"));
  EXPECT_FALSE(queue_name_matches("zelkqueue"));
  EXPECT_FALSE(queue_name_matches("Zelkqueue.1"));
  EXPECT_EQ(queue_name_number("zelkqueue.12"), 12);
  EXPECT_EQ(queue_name_number("zelkqueue.x"), 0);
  EXPECT_EQ(queue_name_number("zelkqueue.99999999999"), INT32_MAX);
  EXPECT_TRUE(queue_name_is_plain("zelkqueue.7"));
  EXPECT_FALSE(queue_name_is_plain("zelkqueue.07"));
  EXPECT_FALSE(queue_name_is_plain("zelkqueue.7a"));
  EXPECT_FALSE(queue_name_is_plain("zelkqueue.-1"));
  EXPECT_FALSE(queue_name_is_plain("zelkqueue.2147483648"));
  EXPECT_EQ(parse_decimal_int32("  -42x"), -42);
  EXPECT_EQ(parse_decimal_int32("abc"), 0);
  EXPECT_EQ(parse_decimal_int32("-99999999999"), INT32_MIN);

  struct Case {
    const char *dir;
    const char *path;
  } cases[] = {{"/var/q", "/var/q/zelkqueue.3"},
               {"/var/q/", "/var/q/zelkqueue.3"},
               {"c:\\tmp\\queue\\", "c:\\tmp\\queue\\/zelkqueue.3"}};
  for (const auto &c : cases) {
    const char *path = nullptr;
    ASSERT_EQ(queue_file_path(pool, c.dir, 3, &path), APR_SUCCESS);
    EXPECT_STREQ(path, c.path);
  }
  // A path that does not fit the 1024-byte buffer is refused, never cut.
  std::string fits(1024 - 1 - strlen("/zelkqueue.1"), 'd');
  const char *path = nullptr;
  EXPECT_EQ(queue_file_path(pool, fits.c_str(), 1, &path), APR_SUCCESS);
  EXPECT_EQ(queue_file_path(pool, (fits + "d").c_str(), 1, &path), APR_ENAMETOOLONG);
  EXPECT_EQ(path, nullptr);

  EXPECT_TRUE(is_queue_separator_line("!@#$%^&*()_+separator\n", 22));
  EXPECT_TRUE(is_queue_separator_line("!@#$%^&*()_+separator trailing\n", 31));
  EXPECT_FALSE(is_queue_separator_line("!@#$%^&*()_+separato\n", 21));
  EXPECT_FALSE(is_queue_separator_line(" !@#$%^&*()_+separator\n", 23));

  // A body is unsafe to queue when any of its lines begins with the separator.
  const struct {
    std::string body;
    bool has;
  } bodies[] = {
      {"<heartbeat/>", false},
      {std::string(kQueueSeparator) + "\n<heartbeat/>", true},
      {"<heartbeat><!--\n" + std::string(kQueueSeparator) + "-->", true},
      {"<heartbeat><!-- " + std::string(kQueueSeparator) + "\n-->", false},
      {"<heartbeat>\n" + std::string(kQueueSeparator, kQueueSeparatorLen - 1), false},
  };
  for (const auto &b : bodies)
    EXPECT_EQ(has_queue_separator_line(b.body.data(), b.body.size()), b.has) << b.body;
  apr_pool_destroy(pool);
}

TEST(ErrorReply, EmptyListAndMessagesInOrder) {
  apr_pool_t *pool = nullptr;
  apr_initialize();
  apr_pool_create(&pool, nullptr);
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<heartbeat-reply version=\"2\">\n";
  apr_array_header_t *errors = apr_array_make(pool, 1, sizeof(const char *));
  EXPECT_EQ(format_error_reply(pool, errors),
            head + "<errors>\n  <error>check log level on collector.</error>\n</errors>\n"
                   "</heartbeat-reply>\n");
  *static_cast<const char **>(apr_array_push(errors)) = "first &amp; one";
  *static_cast<const char **>(apr_array_push(errors)) = "second";
  EXPECT_EQ(format_error_reply(pool, errors),
            head + "<errors>\n <error>first &amp; one</error>\n <error>second</error>\n"
                   "</errors>\n</heartbeat-reply>\n");
  apr_pool_destroy(pool);
}

TEST_F(QueueWriter, ScanFindsLowestAndHighest) {
  apr_int32_t first = 0, last = 0;
  ASSERT_EQ(scan_queue_numbers(&first, &last, pool_, queue_.c_str(), kQueuePrefix), 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 1);
  write_file(3, "");
  write_file(7, "");
  std::ofstream(queue_ + "/other.9") << "x";
  ASSERT_EQ(scan_queue_numbers(&first, &last, pool_, queue_.c_str(), kQueuePrefix), 0);
  EXPECT_EQ(first, 3);
  EXPECT_EQ(last, 7);
  std::ofstream(queue_ + "/zelkqueue.x") << "x";
  ASSERT_EQ(scan_queue_numbers(&first, &last, pool_, queue_.c_str(), kQueuePrefix), 0);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, 7);
  EXPECT_NE(scan_queue_numbers(&first, &last, pool_, (queue_ + "/missing").c_str(), kQueuePrefix),
            APR_SUCCESS);
  // The writer appends to the highest-numbered file.
  hb_config cfg = make_config();
  EXPECT_EQ(cfg.queue_index, 7);
}

TEST_F(QueueWriter, RotatesOnlyWhenGreaterThanFileSize) {
  cfg_.queue_file_size = 100;
  write_file(1, record_of_size(100, 'a'));  // exactly the limit: takes one more
  ASSERT_EQ(append("r1"), APR_SUCCESS);
  EXPECT_EQ(read_file(file(1)), record_of_size(100, 'a') + "r1\n" + kSep + "\n");
  // Now larger than the limit: the next record opens number 2.
  ASSERT_EQ(append("r2"), APR_SUCCESS);
  EXPECT_EQ(read_file(file(2)), "r2\n" + kSep + "\n");
  EXPECT_EQ(cfg_.queue_index, 2);
}

TEST_F(QueueWriter, FileSizeZeroPutsEveryRecordInItsOwnFile) {
  cfg_.queue_file_size = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(append("r" + std::to_string(i)), APR_SUCCESS);
  EXPECT_EQ(files(), (std::vector<int>{1, 2, 3}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(read_file(file(i + 1)), "r" + std::to_string(i) + "\n" + kSep + "\n");
}

TEST_F(QueueWriter, TotalSizeLimitDropsAndSaysSo) {
  TestDatabase db;
  HeartbeatContext hc(db);
  cfg_.queue_max_size = 1000;
  write_file(1, record_of_size(600, 'a'));
  write_file(2, record_of_size(400, 'b'));  // exactly 1000: one more is written
  cfg_.queue_index = 2;
  clear_log();
  ASSERT_EQ(append_queue_record(&cfg_, "x", 1, pool_, hc.get()), APR_SUCCESS);
  EXPECT_EQ(read_file(file(2)).size(), 400u + 1 + 1 + kSep.size() + 1);
  EXPECT_TRUE(logged().empty()) << log_dump();
  EXPECT_EQ(queue_total_size(pool_, queue_.c_str(), kQueuePrefix), 1024u);
  // Over the limit: dropped, reported as handled, and logged.
  ASSERT_EQ(append_queue_record(&cfg_, "y", 1, pool_, hc.get()), APR_SUCCESS);
  EXPECT_EQ(queue_total_size(pool_, queue_.c_str(), kQueuePrefix), 1024u);
  EXPECT_TRUE(was_logged(3, "Queue size limit reached, heartbeat dropped")) << log_dump();
  // Other entries of the directory do not count.
  EXPECT_EQ(queue_total_size(pool_, "/nonexistent-dir", kQueuePrefix), 0u);
}

// Runs `hold` in a forked child that keeps a lock of `type` on `path` until
// the returned function is called.
struct LockHolder {
  pid_t pid = -1;
  int release_fd = -1;
  LockHolder(const std::string &path, int type) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(release[1]);
      apr_pool_t *p = nullptr;
      apr_pool_create(&p, nullptr);
      apr_file_t *f = nullptr;
      char c = 'n';
      if (apr_file_open(&f, path.c_str(), APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE,
                        APR_FPROT_OS_DEFAULT, p) == APR_SUCCESS &&
          apr_file_lock(f, type | APR_FLOCK_NONBLOCK) == APR_SUCCESS)
        c = 'y';
      if (write(ready[1], &c, 1) != 1) _exit(2);
      if (read(release[0], &c, 1) < 0) _exit(2);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y') << "the other process could not lock " << path;
    close(ready[0]);
    release_fd = release[1];
  }
  ~LockHolder() {
    if (pid <= 0) return;
    close(release_fd);
    kill(pid, SIGKILL);  // in case it did not see the pipe close
    int st = 0;
    waitpid(pid, &st, 0);
  }
};

TEST_F(QueueWriter, FileLockedByAnotherProcessIsPassedOver) {
  struct Case {
    const char *what;
    int type;
  } cases[] = {{"writer of another child process", APR_FLOCK_EXCLUSIVE},
               {"submitter replaying it", APR_FLOCK_SHARED}};
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    write_file(n, "old\n" + kSep + "\n");
    cfg_.queue_index = n;
    {
      LockHolder other(file(n), c.type);
      ASSERT_EQ(append("new"), APR_SUCCESS);
    }
    EXPECT_EQ(read_file(file(n)), "old\n" + kSep + "\n");
    EXPECT_EQ(read_file(file(n + 1)), "new\n" + kSep + "\n");
    ++n;
  }
}

std::string g_remove_once;
void remove_hook(const char *path) {
  if (!g_remove_once.empty() && g_remove_once == path) {
    unlink(path);
    g_remove_once.clear();
  }
}

TEST_F(QueueWriter, FileRemovedBetweenOpenAndLockIsPassedOver) {
  write_file(1, "consumed\n" + kSep + "\n");
  g_remove_once = file(1);
  zelk_testing::set_queue_open_hook(remove_hook);
  apr_status_t rv = append("kept");
  zelk_testing::set_queue_open_hook(nullptr);
  ASSERT_EQ(rv, APR_SUCCESS);
  EXPECT_FALSE(exists(1));
  EXPECT_EQ(read_file(file(2)), "kept\n" + kSep + "\n");
}

TEST_F(QueueWriter, GivesUpAfterBoundedSearch) {
  cfg_.queue_file_size = -1;  // every file is too big
  EXPECT_EQ(append("x"), APR_EGENERAL);
  EXPECT_EQ(files().size(), static_cast<std::size_t>(kQueueMaxFilesTried));
  // The queue was never prepared: nothing is written.
  hb_config unprepared{};
  unprepared.queue_path = cfg_.queue_path;
  std::string body = "<heartbeat><serial-number>S</serial-number></heartbeat>";
  EXPECT_EQ(queue_heartbeat(&unprepared, pool_, body.data(), body.size()), APR_EGENERAL);
  // A body with neither a serial number nor a heartbeat root is refused.
  EXPECT_EQ(queue("<other/>"), APR_EGENERAL);
}

// Records written concurrently by threads of one process and by two
// processes, each record a heartbeat of known bytes: every one is complete,
// none is interleaved with another.
TEST_F(QueueWriter, ConcurrentWritersNeverInterleave) {
  cfg_.queue_file_size = 20000;  // several rotations on the way
  constexpr int kThreads = 8, kPerThread = 40, kPerProcess = 150;
  auto body = [](const std::string &who, int i) {
    return "<heartbeat><serial-number>" + who + "-" + std::to_string(i) + "</serial-number>" +
           std::string(200 + i % 50, 'x') + "</heartbeat>";
  };
  pid_t child = fork();
  if (child == 0) {
    // Another child process of the web server: its own record and mutex.
    apr_pool_t *p = nullptr;
    apr_pool_create(&p, nullptr);
    hb_config cfg = cfg_;
    cfg.pool = p;
    apr_thread_mutex_create(&cfg.queue_mutex, APR_THREAD_MUTEX_DEFAULT, p);
    int bad = 0;
    for (int i = 0; i < kPerProcess; ++i) {
      std::string b = body("p", i);
      if (queue_heartbeat(&cfg, p, b.data(), b.size()) != APR_SUCCESS) ++bad;
    }
    _exit(bad == 0 ? 0 : 1);
  }
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      apr_pool_t *p = nullptr;
      apr_pool_create(&p, nullptr);
      for (int i = 0; i < kPerThread; ++i) {
        std::string b = body("t" + std::to_string(t), i);
        if (queue_heartbeat(&cfg_, p, b.data(), b.size()) != APR_SUCCESS) ++failures[t];
      }
      apr_pool_destroy(p);
    });
  }
  for (auto &th : threads) th.join();
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (int f : failures) EXPECT_EQ(f, 0);

  std::map<std::string, int> seen;
  for (int n : files()) {
    std::string rest;
    for (const auto &rec : records_of(read_file(file(n)), &rest)) {
      // The record is exactly one stamped heartbeat and its line end.
      auto open = rec.find("<serial-number>");
      auto close = rec.find("</serial-number>");
      ASSERT_NE(open, std::string::npos) << rec;
      ASSERT_NE(close, std::string::npos) << rec;
      std::string id = rec.substr(open + 15, close - open - 15);
      std::string who = id.substr(0, id.find('-'));
      int i = std::atoi(id.c_str() + who.size() + 1);
      std::string expected = body(who, i);
      std::string stamped = rec.substr(0, 11) + rec.substr(rec.find("</req-time>\n\t") + 13);
      EXPECT_EQ(stamped, expected + "\n");
      ++seen[id];
    }
    EXPECT_EQ(rest, "") << "file " << n;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread + kPerProcess));
  for (const auto &[id, count] : seen) EXPECT_EQ(count, 1) << id;
  EXPECT_GT(files().size(), 1u);
}

}  // namespace
