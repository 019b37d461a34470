// mod_zelk in a real web server (apache2, event MPM) against the test
// database: the handler's answers, the transaction, the queue on failures,
// database outages through a relay that can cut the connection, virtual
// hosts and concurrent heartbeats.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <apr_dbd.h>
#include <apr_pools.h>

#include "httpd.h"
#include "test_db.h"
#include "wall_clock.h"

using namespace zelk_test;

namespace {

// Everything the error reply holds before its list of messages; error_reply() appends the rest.
// Tests compare whole bodies with the result, so the newlines count.
const std::string kErrorHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<heartbeat-reply version=\"2\">\n";
// Stands on a line of its own after each record in a queue file; queued() splits on it together
// with the newline on either side.
const std::string kSep = "!@#$%^&*()_+separator";
// The complete answer to a heartbeat that was processed while no statistics or alarms are
// requested. Hosts that are already registered get the same text, as the later rounds of the
// concurrency test show.
const std::string kNewHostReply =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<heartbeat-reply version=\"2\">\n"
    "\t<heartbeat-interval>300</heartbeat-interval>\n"
    "\t<requested-statistics>\n\t</requested-statistics>\n"
    "\t<requested-alarms>\n\t</requested-alarms>\n</heartbeat-reply>\n";
// Closes the list of messages whenever a heartbeat was queued instead of committed, so most
// failure tests look for it with back(). It is followed by one more message only when queueing
// fails too.
const std::string kRetryLater = "Error connecting to database backend, will retry later";

// Builds the page from messages that error_reply_messages() took out of a reply. Comparing the
// result with that reply's body checks each byte around the messages, even where their texts are
// not known beforehand.
std::string error_reply(const std::vector<std::string> &messages) {
  std::string s = kErrorHead + "<errors>\n";
  for (const auto &m : messages) s += " <error>" + m + "</error>\n";
  return s + "</errors>\n</heartbeat-reply>\n";
}

// Values are pasted in as they stand, so the caller escapes them, as in "ap &amp; 1". An empty
// serial leaves the whole element out, and version "1" yields a heartbeat that is refused.
std::string heartbeat(const std::string &serial, const std::string &mac,
                      const std::string &more = "", const char *version = "2") {
  std::string s = std::string("<heartbeat version=\"") + version + "\">";
  if (!serial.empty()) s += "<serial-number>" + serial + "</serial-number>";
  return s + "<mac-address>" + mac + "</mac-address>" + more + "</heartbeat>";
}

// Every record of every queue file of `dir`, with the req-time element
// taken out (its value in *times).
std::vector<std::string> queued(const std::string &dir, std::vector<long> *times = nullptr) {
  // A directory that cannot be opened gives no names, and so the same empty result as an empty
  // queue.
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strncmp(e->d_name, "zelkqueue.", 10) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  // Sorts by the number after the 10 characters of "zelkqueue.", so that file 10 comes after file
  // 9; sorted as text it would come before file 2. Records therefore come back in the order of the
  // file numbers.
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    return atoi(a.c_str() + 10) < atoi(b.c_str() + 10);
  });
  std::vector<std::string> out;
  for (const auto &n : names) {
    std::string content = read_file(dir + "/" + n);
    // A record ends where newline, separator and newline are found. The separator has 21
    // characters, so the next record starts 23 after that point. Text after the last separator is
    // not returned, so a half-written record shows up as a missing one.
    for (std::size_t at = 0, end; (end = content.find("\n" + kSep + "\n", at)) != std::string::npos;
         at = end + kSep.size() + 2) {
      std::string rec = content.substr(at, end - at);
      std::size_t t = rec.find("<req-time>");
      std::size_t te = rec.find("</req-time>\n\t");
      // The 13 characters are the closing tag (11) and the newline and tab behind it. With the
      // whole stamp removed, a record equals the body that was posted and can be compared with it
      // directly.
      if (t != std::string::npos && te != std::string::npos) {
        // The number starts after the 10 characters of the opening tag, and atol stops at the next
        // "<". Times are appended in the order of the records.
        if (times) times->push_back(atol(rec.c_str() + t + 10));
        rec.erase(t, te + 13 - t);
      }
      out.push_back(rec);
    }
  }
  return out;
}

// Relays TCP connections from a loopback port to the database server. down()
// cuts every relayed connection and refuses new ones, as a stopped server
// would; up() serves again on the same port.
class DbRelay {
 public:
  // Listens before the thread starts, so port() is valid as soon as the constructor returns. From
  // then until the join in the destructor, only the thread touches the sockets.
  explicit DbRelay(int target) : target_(target) {
    listen_on(0);
    thread_ = std::thread([this] { loop(); });
  }
  // The thread sees stop_ after its current round, within about 20 ms when idle. The descriptors
  // are closed only after the join, because the thread may still be polling them.
  ~DbRelay() {
    stop_ = true;
    thread_.join();
    close_all();
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }
  // Returns once the thread has closed the listener and every pair, so a request sent afterwards
  // is sure to meet the outage.
  void down() { request(false); }
  void up() { request(true); }
  // The address is numeric because the MySQL client library takes "localhost" to mean the Unix
  // socket, which would bypass the relay.
  std::string params(const TestDatabase &db) const {
    return "host=127.0.0.1,port=" + std::to_string(port_) + ",user=root,dbname=" + db.name();
  }

 private:
  // Port 0 lets the kernel choose a free one. It must return void, since the ASSERT macros leave
  // it with a plain return; they end this function only, not the test.
  void listen_on(int port) {
    // Close-on-exec keeps the descriptor out of programs the test starts. A copy held there would
    // keep the port or connection open after the relay closed its own.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Connections cut by down() can linger in the kernel on this port; without the option the bind
    // in up() could fail because of them.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 128), 0);
    // Reads back the port the kernel chose. When up() listens again, this yields the same number
    // as before.
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Leaves the wish for loop() and blocks until it is carried out, so the thread must still be
  // running. The wait gives up the mutex, which loop() needs in order to act.
  void request(bool up) {
    std::unique_lock<std::mutex> lock(mu_);
    want_up_ = up;
    pending_ = true;
    cv_.wait(lock, [this] { return !pending_; });
  }
  void close_all() {
    for (auto &p : pairs_) {
      close(p.first);
      close(p.second);
    }
    pairs_.clear();
  }
  void loop() {
    while (!stop_) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (pending_) {
          // Asking for the state the relay is already in changes nothing but is still acknowledged
          // below; otherwise request() would wait for ever.
          if (!want_up_ && listener_ >= 0) {
            close_all();
            close(listener_);
            listener_ = -1;
          } else if (want_up_ && listener_ < 0) {
            listen_on(port_);
          }
          pending_ = false;
          cv_.notify_all();
        }
      }
      // Rebuilt in each round: the listener first if there is one, then two entries for each pair.
      // With a listener, pair k sits at 1 + 2k and 2 + 2k, so pair 1 is at 3 and 4; without one,
      // everything moves down by one.
      std::vector<pollfd> fds;
      if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
      for (auto &p : pairs_) {
        fds.push_back({p.first, POLLIN, 0});
        fds.push_back({p.second, POLLIN, 0});
      }
      // The timeout bounds how long a request or the stop flag goes unnoticed. While the relay is
      // down the list is empty and the call merely sleeps for 20 ms.
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::size_t i = 0;
      bool incoming = false;
      if (listener_ >= 0) {
        incoming = fds[0].revents & POLLIN;
        i = 1;
      }
      std::vector<std::size_t> dead;
      for (std::size_t k = 0; k < pairs_.size(); ++k, i += 2) {
        // Any event counts, not just readable data: after a hang-up or an error the read in pump()
        // returns zero or less, and the pair is dropped.
        if ((fds[i].revents && !pump(pairs_[k].first, pairs_[k].second)) ||
            (fds[i + 1].revents && !pump(pairs_[k].second, pairs_[k].first)))
          dead.push_back(k);
      }
      // Erased from the back so that the remaining indices stay right. With pairs 0 and 2 dead,
      // erasing 0 first would move pair 2 to index 1.
      for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
        close(pairs_[*it].first);
        close(pairs_[*it].second);
        pairs_.erase(pairs_.begin() + static_cast<long>(*it));
      }
      // Comes last because it adds to pairs_. Done earlier, the loop above would run on to a pair
      // that has no entries in fds.
      if (incoming) accept_one();
    }
  }
  void accept_one() {
    int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    // If the database server cannot be reached, the client sees its connection accepted and then
    // closed at once.
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(c);
      close(s);
      return;
    }
    pairs_.emplace_back(c, s);
  }
  // Moves one read's worth of data, after poll has reported the source. write may take less than
  // it is given, hence the loop. False means end of stream or an error, on which the caller closes
  // both sides, so half-closed connections are not kept.
  static bool pump(int from, int to) {
    char buf[65536];
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }

  int target_;
  // Keeps its value while the relay is down, so params() stays usable and up() knows where to
  // listen.
  int port_ = 0;
  // -1 while the relay is down; loop() tests this to learn its current state.
  int listener_ = -1;
  // The accepted connection first, the one to the database server second.
  std::vector<std::pair<int, int>> pairs_;
  // Atomic because loop() reads it without holding the mutex.
  std::atomic<bool> stop_{false};
  // Guards pending_ and want_up_, through which the test's thread and the relay's thread talk to
  // each other.
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool want_up_ = true;
  std::thread thread_;
};

// The time runs from just before the request is sent until the reply is complete, as one client
// sees it.
struct Timed {
  HttpReply reply;
  double seconds = 0;
};
// Declared ahead because the outage test uses it before its definition.
std::vector<Timed> post_concurrently(const std::string &url,
                                     const std::vector<std::string> &bodies);

// Google Test builds a new fixture for each test, so rows and settings do not carry over in db.
// The setting is in place before a test starts its server, and the tests then expect a first
// heartbeat from an unknown device to add its Hosts row.
class Collector : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto')");
  }
  TestDatabase db;
};

TEST_F(Collector, GetIsRefusedAndOtherHandlersAreDeclined) {
  HttpdConfig config = HttpdConfig::for_database(db);
  // A handler name that only begins with ours is not ours.
  config.extra = "<Location /other>\n  SetHandler zelk-handler-other\n</Location>\n";
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();

  auto other = http_get(web.url("/other"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body.find("heartbeat-reply"), std::string::npos);
  // Has to be checked before the GET below, which writes this very message to the log.
  EXPECT_EQ(web.error_log().find("Heartbeat requires POST"), std::string::npos);

  auto get = http_get(web.url());
  EXPECT_EQ(get.status, 405);
  EXPECT_NE(web.error_log().find("[zelk:error]"), std::string::npos);
  EXPECT_NE(web.error_log().find("Heartbeat requires POST"), std::string::npos);
  EXPECT_EQ(db.count("Hosts"), 0);
}

TEST_F(Collector, NonXmlGetsTheParserMessageAndIsNotQueued) {
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  auto r = http_post(web.url(), "this is <not xml");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html");
  // The parser's message, once when feeding stopped and once at the finish.
  auto errors = error_reply_messages(r.body);
  // Stops the test here on a different count, since both elements are indexed below.
  ASSERT_EQ(errors.size(), 2u) << r.body;
  EXPECT_NE(errors[0].find("XML parser error"), std::string::npos) << r.body;
  EXPECT_EQ(errors[1], errors[0]);
  EXPECT_EQ(r.body, error_reply(errors));
  EXPECT_TRUE(queued(web.queue_dir()).empty());
  EXPECT_NE(web.error_log().find(errors[0]), std::string::npos);
}

TEST_F(Collector, ProcessedHeartbeatIsCommittedAndAnswered) {
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  // The entity must arrive decoded: the name column is expected to hold "ap & 1".
  auto r = http_post(web.url(), heartbeat("SN1", "00:11", "<device-name>ap &amp; 1</device-name>"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kNewHostReply);
  // Committed: seen from another connection.
  EXPECT_EQ(db.query("SELECT serialno, mac, name, lastContact IS NOT NULL FROM Hosts"),
            std::vector<Row>({Row{"SN1", "00:11", "ap & 1", "1"}}));
  EXPECT_TRUE(queued(web.queue_dir()).empty());
  // The queue directory is private to the server's user.
  struct stat st;
  ASSERT_EQ(stat(web.queue_dir().c_str(), &st), 0);
  // The mask drops the file type and leaves only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Heartbeats whose processing fails in a step that stops the heartbeat:
// rolled back, queued, error reply. (Sections that only log their failures
// lose only their own rows: tests/sections.)
TEST_F(Collector, FailedHeartbeatIsRolledBackAndQueued) {
  struct Case {
    const char *what;
    std::string body;
    std::vector<std::string> first_errors;  // expected at the start of the list
  } cases[] = {
      {"protocol version 1", heartbeat("SN1", "aa:01", "", "1"), {"Bad protocol version"}},
      {"alarm status too long for its column",
       heartbeat("SN2", "aa:02",
                 "<dev-state><frequency>5180</frequency></dev-state>"
                 "<alarms><alarm id=\"1\" status=\"" + std::string(300, 's') + "\"/></alarms>"),
       {}},
      {"a statistic the database refuses",
       heartbeat("SN3", "aa:03",
                 "<topology><interface type=\"wifi\" name=\"ra0\" mac=\"bb:03\"/>"
                 "</topology><statistics><stat id=\"1\">5</stat></statistics>"),
       {}},
  };
  // Defines statistic 1, which the third case reports. The trigger then refuses its row, so that
  // the failure comes from the database while the transaction is under way.
  db.exec("INSERT INTO StatsDef (id, oid) VALUES (1, '')");
  db.exec("CREATE TRIGGER refuse_stat BEFORE INSERT ON Stats FOR EACH ROW "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  // One server handles all the cases, so its queue grows. Each round compares the whole queue,
  // which also shows that earlier records are left untouched: after the third case it holds three
  // bodies in the order sent.
  std::vector<std::string> expected_queue;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    long before = wall_seconds();
    auto r = http_post(web.url(), c.body);
    long after = wall_seconds();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html");
    auto errors = error_reply_messages(r.body);
    EXPECT_EQ(r.body, error_reply(errors));
    ASSERT_FALSE(errors.empty()) << r.body;
    EXPECT_EQ(errors.back(), kRetryLater) << r.body;
    // A case without listed errors fails in the database, whose wording is not fixed here. At
    // least three messages are then expected: the statement, the server's error and the closing
    // one.
    if (!c.first_errors.empty()) {
      EXPECT_EQ(std::vector<std::string>(errors.begin(), errors.end() - 1), c.first_errors);
    } else {
      // The failing statement's text and the server's error are listed.
      EXPECT_GE(errors.size(), 3u) << r.body;
    }
    // Nothing of the heartbeat stays: the new host is gone with it.
    EXPECT_EQ(db.count("Hosts"), 0);
    EXPECT_EQ(db.count("HostState"), 0);
    EXPECT_EQ(db.count("HostInterfaces"), 0);
    expected_queue.push_back(c.body);
    std::vector<long> times;
    EXPECT_EQ(queued(web.queue_dir(), &times), expected_queue);
    ASSERT_EQ(times.size(), expected_queue.size());
    // The newest stamp must lie between the clock readings taken around the request.
    EXPECT_GE(times.back(), before);
    EXPECT_LE(times.back(), after);
  }
}

// The database goes away under a running server and comes back: heartbeats
// in between are queued (with or without a serial number), the first one
// after is processed without a restart.
TEST_F(Collector, DatabaseOutageQueuesAndRecoversWithoutRestart) {
  // Created before the server and so destroyed after it, which keeps the relay there for as long
  // as the server may use it.
  DbRelay relay(server_port());
  HttpdConfig config;
  config.db_params = relay.params(db);
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();

  // Besides checking the normal path, this leaves an open connection in the pool, which the outage
  // then kills.
  EXPECT_EQ(http_post(web.url(), heartbeat("SN1", "m1")).body, kNewHostReply);
  relay.down();
  const std::string during[] = {heartbeat("SN2", "m2"), heartbeat("", "m3")};
  // The first request finds the pooled connection dead (its error is listed
  // and the connection dropped); the next cannot make a new one.
  const std::size_t expected_errors[] = {2, 1};
  std::size_t k = 0;
  for (const auto &body : during) {
    auto r = http_post(web.url(), body);
    EXPECT_EQ(r.status, 200) << web.error_log();
    auto errors = error_reply_messages(r.body);
    ASSERT_FALSE(errors.empty()) << r.body;
    EXPECT_EQ(errors.back(), kRetryLater) << r.body;
    EXPECT_EQ(errors.size(), expected_errors[k++]) << r.body;
  }
  auto records = queued(web.queue_dir());
  EXPECT_EQ(records, std::vector<std::string>(std::begin(during), std::end(during)));
  // Without a serial number the stamp follows the root's start tag.
  std::string raw = read_file(web.queue_dir() + "/zelkqueue.1");
  EXPECT_NE(raw.find("<heartbeat version=\"2\"><req-time>"), std::string::npos) << raw;

  // Many at once while the database is away: every one is queued whole.
  std::vector<std::string> burst;
  // The padding runs from 0 to 63 * 37 = 2331 spaces, so the records differ in length as well as
  // in name, and mixed or truncated writes would not match any body.
  for (int i = 0; i < 64; ++i)
    burst.push_back(heartbeat("B" + std::to_string(i), "b" + std::to_string(i),
                              std::string(static_cast<std::size_t>(i) * 37, ' ')));
  auto t0 = std::chrono::steady_clock::now();
  auto replies = post_concurrently(web.url(), burst);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (const auto &r : replies) EXPECT_EQ(error_reply_messages(r.reply.body).back(), kRetryLater);
  std::cout << "queued 64 concurrent heartbeats (durable) in " << seconds << " s: "
            << 64 / seconds << " heartbeats/s\n";
  records = queued(web.queue_dir());
  // The 2 records from before and the 64 of the burst. It must hold before the first two are
  // skipped below.
  ASSERT_EQ(records.size(), 66u);
  std::vector<std::string> got(records.begin() + 2, records.end()), want = burst;
  // The order in which concurrent requests reach the queue is not fixed, so both sides are sorted
  // before they are compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  relay.up();
  EXPECT_EQ(http_post(web.url(), heartbeat("SN4", "m4")).body, kNewHostReply);
  // SN1 from before the outage and SN4 from after it. The queued heartbeats are not in the
  // database, and the next check shows that they are still in the queue.
  EXPECT_EQ(db.count("Hosts"), 2);
  EXPECT_EQ(queued(web.queue_dir()).size(), 66u);
}

TEST_F(Collector, GracefulRestartKeepsServing) {
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  EXPECT_EQ(http_post(web.url(), heartbeat("SN1", "m1")).body, kNewHostReply);
  ASSERT_TRUE(web.graceful_restart()) << web.error_log();
  // A graceful restart reads the configuration again and replaces the child processes, so this
  // heartbeat depends on the module having set itself up a second time.
  EXPECT_EQ(http_post(web.url(), heartbeat("SN2", "m2")).body, kNewHostReply);
  EXPECT_EQ(db.count("Hosts"), 2);
}

TEST_F(Collector, DatabaseDownAtStartUpThenBack) {
  DbRelay relay(server_port());
  // The port was chosen when the relay was built, so the configuration can name it although
  // nothing listens there.
  relay.down();
  HttpdConfig config;
  config.db_params = relay.params(db);
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();
  auto r = http_post(web.url(), heartbeat("SN1", "m1"));
  EXPECT_EQ(error_reply_messages(r.body).back(), kRetryLater) << r.body;
  EXPECT_EQ(queued(web.queue_dir()).size(), 1u);
  EXPECT_NE(web.error_log().find("Cannot create connection pool"), std::string::npos);
  relay.up();
  EXPECT_EQ(http_post(web.url(), heartbeat("SN2", "m2")).body, kNewHostReply);
  // Only SN2: the heartbeat sent during the outage stays in the queue.
  EXPECT_EQ(db.count("Hosts"), 1);
}

// Start-up steps that fail leave requests to fail cleanly: error reply, no
// crash, nothing written.
TEST_F(Collector, FailedStartUpAnswersWithErrorReply) {
  struct Case {
    const char *what;
    HttpdConfig config;
    const char *logged;
  } cases[] = {
      {"unknown driver", {}, "Cannot load nosuchdriver database driver"},
      {"queue directory without parent", {}, "Cannot create"},
      {"queue path too long", {}, "is too long for queue file names"},
  };
  // The first case breaks the database driver, the other two only the queue path. All three expect
  // the same answer, so a queue that cannot be set up also keeps a heartbeat out of a working
  // database.
  cases[0].config.db_type = "nosuchdriver";
  cases[0].config.db_params = db.params();
  cases[1].config.db_params = db.params();
  cases[1].config.queue_path = "@DIR@/missing/queue";
  cases[2].config.db_params = db.params();
  cases[2].config.queue_path = "@DIR@/" + std::string(1010, 'q');
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Httpd web(c.config);
    ASSERT_TRUE(web.running()) << web.error_log();
    auto r = http_post(web.url(), heartbeat("SN1", "m1"));
    EXPECT_EQ(r.status, 200);
    // Here the retry message is not the last one: queueing is tried after it and fails as well.
    EXPECT_EQ(error_reply_messages(r.body), std::vector<std::string>({kRetryLater, "Cannot save heartbeat"}))
        << r.body;
    std::string log = web.error_log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // Apache's parent process logs the signal that ended a child, so a crash would be seen here
    // even if a reply still arrived.
    EXPECT_EQ(log.find("Segmentation fault"), std::string::npos) << log;
    EXPECT_EQ(db.count("Hosts"), 0);
  }
}

// A virtual host with its own directives uses its own database and queue; one
// without any uses the main server's.
TEST_F(Collector, VirtualHostsUseTheirOwnRecords) {
  TestDatabase other;
  other.exec("INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto')");
  HttpdConfig config = HttpdConfig::for_database(db);
  // Both virtual hosts share one address and port, so the Host header decides between them. The
  // first has no directives of its own and has to fall back on the main server's.
  config.extra = "<VirtualHost 127.0.0.1:@PORT@>\n  ServerName default.test\n</VirtualHost>\n"
                 "<VirtualHost 127.0.0.1:@PORT@>\n  ServerName other.test\n"
                 "  zelkDbParams \"" + other.params() + "\"\n"
                 "  zelkQueuePath \"@DIR@/queue-other\"\n</VirtualHost>\n";
  Httpd web(config);
  ASSERT_TRUE(web.running()) << web.error_log();
  EXPECT_EQ(http_post(web.url(), heartbeat("SN1", "m1"), {"Host: default.test"}).body,
            kNewHostReply);
  EXPECT_EQ(http_post(web.url(), heartbeat("SN2", "m2"), {"Host: other.test"}).body,
            kNewHostReply);
  EXPECT_EQ(db.query("SELECT serialno FROM Hosts"), std::vector<Row>({Row{"SN1"}}));
  EXPECT_EQ(other.query("SELECT serialno FROM Hosts"), std::vector<Row>({Row{"SN2"}}));
  // A failing heartbeat of the virtual host goes to its own queue.
  http_post(web.url(), heartbeat("SN3", "m3", "", "1"), {"Host: other.test"});
  EXPECT_EQ(queued(web.dir() + "/queue-other").size(), 1u);
  EXPECT_TRUE(queued(web.queue_dir()).empty());
}

// Sends the bodies all at once, one connection each.
std::vector<Timed> post_concurrently(const std::string &url, const std::vector<std::string> &bodies) {
  // Sized beforehand, so each thread writes only its own element and needs no lock. Replies stand
  // in the order of the bodies, whatever order they finish in.
  std::vector<Timed> out(bodies.size());
  std::vector<std::thread> threads;
  // Every thread counts itself in and then spins until go is set. Without this, early threads
  // could be finished before the last ones were even started.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The index is copied because the loop goes on changing it. The rest is held by reference,
    // which is sound because all threads are joined before the function returns.
    threads.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      auto t0 = std::chrono::steady_clock::now();
      out[i].reply = http_post(url, bodies[i]);
      out[i].seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
  }
  while (ready < static_cast<int>(bodies.size())) std::this_thread::yield();
  go = true;
  for (auto &t : threads) t.join();
  return out;
}

TEST_F(Collector, ConcurrentHeartbeatsFromDifferentDevicesAllCommitted) {
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  constexpr int kDevices = 64, kRounds = 5;
  auto t0 = std::chrono::steady_clock::now();
  // Each round ends before the next begins, so a device's heartbeats arrive in order. Round 0
  // creates the rows, the others update them: 320 heartbeats leave 64 hosts, each with the uptime
  // of the last round, 4.
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> bodies;
    for (int i = 0; i < kDevices; ++i)
      bodies.push_back(heartbeat("SN" + std::to_string(i), "mac-" + std::to_string(i),
                                 "<dev-state><uptime>" + std::to_string(round) +
                                     "</uptime></dev-state>"));
    auto replies = post_concurrently(web.url(), bodies);
    for (int i = 0; i < kDevices; ++i) {
      EXPECT_EQ(replies[i].reply.status, 200);
      EXPECT_EQ(replies[i].reply.body, kNewHostReply) << "device " << i << " round " << round;
    }
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(db.count("Hosts"), kDevices);
  // The text goes into the query as it stands, so a condition can follow the table name.
  EXPECT_EQ(db.count("HostState WHERE uptime = '" + std::to_string(kRounds - 1) + "'"), kDevices);
  EXPECT_TRUE(queued(web.queue_dir()).empty());
  double rate = kDevices * kRounds / seconds;
  std::cout << "accepted " << kDevices * kRounds << " heartbeats, 64 at a time, in " << seconds
            << " s: " << rate << " heartbeats/s\n";
  RecordProperty("heartbeats_per_second", std::to_string(static_cast<int>(rate)));
}

// Heartbeats that contend for the same rows (one host, and hosts sharing an
// interface MAC address) deadlock inside their transactions: each is retried
// as a whole or queued, never lost, never held for seconds.
TEST_F(Collector, ContendingHeartbeatsAreCommittedOrQueued) {
  Httpd web(HttpdConfig::for_database(db));
  ASSERT_TRUE(web.running()) << web.error_log();
  // Known hosts, so that registration does not serialise them.
  for (int i = 0; i < 10; ++i)
    db.exec("INSERT INTO Hosts (serialno, mac) VALUES ('C" + std::to_string(i) + "', 'cm" +
            std::to_string(i) + "')");
  std::vector<std::string> bodies;
  for (int i = 0; i < 200; ++i) {
    // Even numbers all go to host 0, odd ones to the host of their last digit. Host 0 gets 100
    // heartbeats, and hosts 1, 3, 5, 7 and 9 get 20 each. The wifi MAC depends on i % 3 instead:
    // heartbeat 7 is host 7 with shared-1, and heartbeat 10 is host 0 with the same address.
    int host = i % 2 == 0 ? 0 : i % 10;
    std::string topo = "<topology><interface type=\"wifi\" name=\"ra0\" mac=\"shared-" +
                       std::to_string(i % 3) + "\"><peers><peer mac=\"p" + std::to_string(i) +
                       "\"/></peers></interface><interface type=\"eth\" name=\"eth0\" mac=\"e" +
                       std::to_string(host) + "\"/></topology>";
    bodies.push_back(heartbeat("C" + std::to_string(host), "cm" + std::to_string(host),
                               "<dev-state><uptime>" + std::to_string(i) + "</uptime></dev-state>" +
                                   topo));
  }
  auto replies = post_concurrently(web.url(), bodies);
  int committed = 0, failed = 0;
  double slowest = 0;
  for (const auto &r : replies) {
    EXPECT_EQ(r.reply.status, 200);
    slowest = std::max(slowest, r.seconds);
    // Only the reply to a processed heartbeat has this element; the error reply does not.
    if (r.reply.body.find("<heartbeat-interval>") != std::string::npos)
      ++committed;
    else {
      ++failed;
      EXPECT_EQ(error_reply_messages(r.reply.body).back(), kRetryLater) << r.reply.body;
    }
  }
  std::size_t queued_count = queued(web.queue_dir()).size();
  std::cout << "contending heartbeats: " << committed << " committed, " << failed
            << " queued, slowest " << slowest << " s\n";
  // Ties the replies to the disk: for each device told to wait there is one record, and none for a
  // heartbeat that was committed.
  EXPECT_EQ(static_cast<std::size_t>(failed), queued_count);
  EXPECT_EQ(committed + failed, 200);
  EXPECT_LT(slowest, 10.0);
  std::string log = web.error_log();
  EXPECT_EQ(log.find("Cannot save heartbeat"), std::string::npos);
  // Printed but not checked, because how many deadlocks occur depends on timing.
  std::size_t retries = 0;
  for (std::size_t at = 0;
       (at = log.find("Deadlock, heartbeat transaction retried", at)) != std::string::npos; ++at)
    ++retries;
  std::cout << "whole-transaction retries after a deadlock: " << retries << "\n";
}

// zelkDbConcurrency: with one place for the whole server (two child
// processes here), a heartbeat whose transaction hangs on a row lock holds
// the place; the next heartbeat, whichever child takes it, waits for it 5 s,
// then is queued with the error reply, never lost. Without a limit it goes
// through at once. Once the lock goes, the place is free again.
TEST_F(Collector, DatabasePlacesLimitHeartbeatsInTheDatabase) {
  struct Case {
    const char *limit;
    bool second_queued;
  } cases[] = {{"1", true}, {"0", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("zelkDbConcurrency ") + c.limit);
    // Both cases use the same database, so the hosts are put back to a known state. Registering
    // them here means that the heartbeats only update existing rows.
    db.exec("DELETE FROM Hosts");
    db.exec("INSERT INTO Hosts (serialno, mac) VALUES ('G1', 'g1'), ('G2', 'g2'), ('G3', 'g3')");
    HttpdConfig config = HttpdConfig::for_database(db);
    config.extra = std::string("zelkDbConcurrency ") + c.limit + "\n";
    Httpd web(config);
    ASSERT_TRUE(web.running()) << web.error_log();

    // Another connection holds G1's row: G1's heartbeat waits inside its transaction.
    apr_pool_t *pool = nullptr;
    // A pool without a parent is not freed along with another one, hence the explicit destroy
    // below.
    ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
    const apr_dbd_driver_t *driver = nullptr;
    ASSERT_EQ(apr_dbd_get_driver(pool, "mysql", &driver), APR_SUCCESS);
    apr_dbd_t *lock = db.open_connection(pool);
    ASSERT_NE(lock, nullptr);
    int nrows = 0;
    // The row lock taken by the update lasts until the ROLLBACK. The value 'held' also lets the
    // process list query tell this statement from the heartbeat's own.
    ASSERT_EQ(apr_dbd_query(driver, lock, &nrows, "BEGIN"), 0);
    ASSERT_EQ(apr_dbd_query(driver, lock, &nrows, "UPDATE Hosts SET name = 'held' WHERE serialno = 'G1'"), 0);

    HttpReply first;
    // From here to the join only EXPECT is used: an ASSERT would return while the thread is still
    // joinable, and destroying it then ends the whole program. The reply is read only after the
    // join.
    std::thread held([&] { first = http_post(web.url(), heartbeat("G1", "g1")); });
    // G1's heartbeat holds its place once its update waits for the lock.
    auto waiting = [&] {
      // Other tests share the server: only this test's database counts.
      return db.count("information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                      "INFO LIKE 'UPDATE Hosts SET%' AND INFO NOT LIKE '%held%'");
    };
    // Polls for up to 1000 * 10 ms, about 10 s. The second heartbeat must not be sent earlier, or
    // it might take the place itself.
    for (int i = 0; i < 1000 && waiting() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(waiting(), 1);
    auto t0 = std::chrono::steady_clock::now();
    auto second = http_post(web.url(), heartbeat("G2", "g2"));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Must come before the join, since the first heartbeat cannot finish while its row is locked.
    // It also undoes the change of name.
    apr_dbd_query(driver, lock, &nrows, "ROLLBACK");
    held.join();
    apr_dbd_close(driver, lock);
    apr_pool_destroy(pool);

    EXPECT_EQ(first.body, kNewHostReply);
    EXPECT_EQ(second.status, 200);
    if (c.second_queued) {
      // Half a second below the 5 s limit, to allow for imprecise timing. The 2 s bound in the
      // other case is far enough below 5 s to tell the two apart.
      EXPECT_GE(waited, 4.5);
      EXPECT_EQ(error_reply_messages(second.body),
                std::vector<std::string>({"Database busy: no place for the heartbeat within 5 s",
                                          kRetryLater}))
          << second.body;
      EXPECT_EQ(queued(web.queue_dir()), std::vector<std::string>({heartbeat("G2", "g2")}));
    } else {
      EXPECT_LT(waited, 2.0);
      EXPECT_EQ(second.body, kNewHostReply);
      EXPECT_TRUE(queued(web.queue_dir()).empty());
    }
    // The place came back: the next heartbeat is processed at once.
    EXPECT_EQ(http_post(web.url(), heartbeat("G3", "g3")).body, kNewHostReply);
  }
}

}  // namespace
