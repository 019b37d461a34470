// Faults under the queue writer: a write cut short by the file-size limit, a
// file left ending in part of a record (a crash in the middle of a write), a
// file removed and made anew between the writer's open and its lock, and a
// file that cannot be opened. Whatever the writer answered as queued must
// read back as a whole, well-formed record.
#include <gtest/gtest.h>

#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>
#include <apr_xml.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "heartbeat_run.h"
#include "queue_format.h"
#include "queue_writer.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

const std::string kSep = kQueueSeparator;

std::string heartbeat(const std::string &serial) {
  return "<heartbeat version=\"2\"><serial-number>" + serial +
         "</serial-number><mac-address>00:11:22:33:44:55</mac-address><statistics><stat id=\"1\">" +
         std::string(120, '7') + "</stat></statistics></heartbeat>";
}

// The records of a file as the reader takes them (a record ends at the first
// line that begins with the separator), and what follows the last one.
std::vector<std::string> records_of(const std::string &content, std::string *rest) {
  std::vector<std::string> out;
  std::size_t start = 0, line = 0;
  while (line < content.size()) {
    std::size_t end = content.find('\n', line);
    std::size_t next = end == std::string::npos ? content.size() : end + 1;
    if (is_queue_separator_line(content.data() + line, next - line)) {
      out.push_back(content.substr(start, line - start));
      start = next;
    }
    line = next;
  }
  *rest = content.substr(start);
  return out;
}

bool well_formed(apr_pool_t *pool, const std::string &text) {
  apr_xml_parser *parser = apr_xml_parser_create(pool);
  apr_xml_doc *doc = nullptr;
  return apr_xml_parser_feed(parser, text.data(), text.size()) == APR_SUCCESS &&
         apr_xml_parser_done(parser, &doc) == APR_SUCCESS;
}

class QueueFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_initialize();
    apr_pool_create(&pool_, nullptr);
    queue_ = dir_.path() + "/queue";
    ASSERT_EQ(mkdir(queue_.c_str(), 0700), 0);
    cfg_.pool = pool_;
    cfg_.queue_path = apr_pstrdup(pool_, queue_.c_str());
    cfg_.queue_file_size = 10485760;
    apr_thread_mutex_create(&cfg_.queue_mutex, APR_THREAD_MUTEX_DEFAULT, pool_);
    ASSERT_EQ(scan_queue_numbers(&cfg_.queue_first, &cfg_.queue_index, pool_, cfg_.queue_path,
                                 kQueuePrefix),
              APR_SUCCESS);
  }
  void TearDown() override { apr_pool_destroy(pool_); }

  std::string file(int n) const { return queue_ + "/zelkqueue." + std::to_string(n); }
  apr_status_t queue(const std::string &body, hb_context *log = nullptr) {
    return queue_heartbeat(&cfg_, pool_, body.data(), body.size(), log);
  }
  // The serial numbers of the records of file `n`, each record required to
  // be well-formed XML, with nothing after the last one.
  std::vector<std::string> serials_in(int n) {
    std::string rest;
    std::vector<std::string> serials;
    for (const std::string &r : records_of(read_file(file(n)), &rest)) {
      EXPECT_TRUE(well_formed(pool_, r)) << "record is not a heartbeat: " << r;
      std::size_t at = r.find("<serial-number>");
      std::size_t end = r.find("</serial-number>");
      serials.push_back(at == std::string::npos || end == std::string::npos
                            ? "?"
                            : r.substr(at + 15, end - at - 15));
    }
    EXPECT_EQ(rest, "") << "bytes after the last record";
    return serials;
  }

  TempDir dir_;
  std::string queue_;
  apr_pool_t *pool_ = nullptr;
  hb_config cfg_{};
};

// A write that the file-size limit cuts short fails; the next heartbeat
// must not be glued to its fragment. In a forked child, since the limit is
// per process.
TEST_F(QueueFaults, WriteCutShortByTheFileSizeLimitLeavesNoFragment) {
  ASSERT_EQ(queue(heartbeat("A")), APR_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(file(1).c_str(), &st), 0);
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);  // as the web server does: the write fails with EFBIG
    struct rlimit old_limit, limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    limit = old_limit;
    limit.rlim_cur = static_cast<rlim_t>(st.st_size) + 40;  // room for part of a record
    setrlimit(RLIMIT_FSIZE, &limit);
    int code = 0;
    if (queue(heartbeat("B")) == APR_SUCCESS) code |= 1;  // must fail
    setrlimit(RLIMIT_FSIZE, &old_limit);
    if (queue(heartbeat("C")) != APR_SUCCESS) code |= 2;
    _exit(code);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a write over the file-size limit was reported queued";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the heartbeat after the failed write was not queued";
  EXPECT_EQ(serials_in(1), (std::vector<std::string>{"A", "C"}));
}

// A machine that stopped in the middle of a write leaves part of a record
// at the end of the file; whatever part it is, the records before it and
// the next heartbeat read back whole.
TEST_F(QueueFaults, FileEndingInPartOfARecordIsCutBeforeTheNextOne) {
  const std::string whole = heartbeat("A") + "\n" + kSep + "\n";
  const std::string torn = heartbeat("T");
  struct Case {
    const char *what;
    std::string content;
    std::vector<std::string> serials;
  } cases[] = {
      {"half a heartbeat", whole + torn.substr(0, 50), {"A", "C"}},
      {"heartbeat and part of the separator", whole + torn + "\n" + kSep.substr(0, 9), {"A", "C"}},
      {"separator without its line end", whole + torn + "\n" + kSep, {"A", "C"}},
      {"no whole record at all", torn.substr(0, 70), {"C"}},
      {"whole records only", whole, {"A", "C"}},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    cfg_.queue_index = ++n;
    std::ofstream(file(n), std::ios::binary) << c.content;
    ASSERT_EQ(queue(heartbeat("C")), APR_SUCCESS);
    EXPECT_EQ(serials_in(n), c.serials);
  }
}

// Another process removed file N (the submitter, done with it) and made a
// new N between the writer's open and its lock: the record belongs in the
// file the name names now, not in the removed one.
std::string g_recreate;
void recreate_hook(const char *path) {
  if (g_recreate.empty() || g_recreate != path) return;
  g_recreate.clear();
  unlink(path);
  std::ofstream(path, std::ios::binary) << heartbeat("OTHER") << "\n" << kSep << "\n";
}

TEST_F(QueueFaults, FileMadeAnewBetweenOpenAndLockTakesTheRecord) {
  std::ofstream(file(1), std::ios::binary) << heartbeat("CONSUMED") << "\n" << kSep << "\n";
  g_recreate = file(1);
  zelk_testing::set_queue_open_hook(recreate_hook);
  apr_status_t rv = queue(heartbeat("KEPT"));
  zelk_testing::set_queue_open_hook(nullptr);
  ASSERT_EQ(rv, APR_SUCCESS);
  EXPECT_EQ(serials_in(1), (std::vector<std::string>{"OTHER", "KEPT"}));
}

// A queue file that cannot be opened: the writer's own message names the
// file and the reason (the handler adds only "Cannot save heartbeat").
TEST_F(QueueFaults, FailureIsLoggedWithThePathAndTheReason) {
  TestDatabase db;
  HeartbeatContext hc(db);
  ASSERT_EQ(mkdir(file(1).c_str(), 0700), 0);  // a folder where the file should be
  clear_log();
  EXPECT_NE(queue(heartbeat("X"), hc.get()), APR_SUCCESS);
  EXPECT_TRUE(was_logged(3, "Cannot open queue file " + file(1) + ": " + std::strerror(EISDIR)))
      << log_dump();
}

}  // namespace
