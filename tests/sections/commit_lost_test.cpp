// A COMMIT whose answer never comes back: the database has committed, the
// collector cannot know it. The heartbeat is answered with the error reply
// and queued, "outcome unknown" is logged with the device's MAC address, and
// the submitter's replay stores it a second time: a duplicate, never a loss.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "httpd.h"
#include "submitter_process.h"
#include "test_db.h"

using namespace zelk_test;

namespace {

// A TCP relay to the test database that, once, forwards a client's COMMIT,
// waits for the server's answer and then closes the client's connection
// instead of passing the answer on.
class CommitCutter {
 public:
  explicit CommitCutter(int target) : target_(target) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener_, 64);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~CommitCutter() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    for (auto &t : pipes_) t.join();
  }
  std::string params(const TestDatabase &db) const {
    return "host=127.0.0.1,port=" + std::to_string(port_) + ",user=root,dbname=" + db.name();
  }
  int cuts() const { return cuts_; }

 private:
  void accept_loop() {
    while (!stop_) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(client);
        close(server);
        continue;
      }
      pipes_.emplace_back([this, client, server] { pipe(client, server); });
    }
  }

  void pipe(int client, int server) {
    static const char kCommit[] = "\x03" "COMMIT";
    bool cutting = false;
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      if (p[0].revents) {
        ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0) break;
        if (!cutting && cuts_ == 0 && n >= 11 && memcmp(buf + 4, kCommit, 7) == 0) cutting = true;
        if (write(server, buf, n) != n) break;
      }
      if (p[1].revents) {
        ssize_t n = read(server, buf, sizeof buf);
        if (n <= 0) break;
        if (cutting) {
          // The server has answered the COMMIT: the client never hears it.
          ++cuts_;
          break;
        }
        if (write(client, buf, n) != n) break;
      }
    }
    close(client);
    close(server);
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::thread acceptor_;
  std::vector<std::thread> pipes_;
};

TEST(CommitLost, HeartbeatIsQueuedAndReplayedAsADuplicateNotLost) {
  TestDatabase db;
  db.exec("INSERT INTO Hosts (id, mac) VALUES (5, 'm5')");
  db.exec("INSERT INTO StatsDef (id, oid) VALUES (1, '1.1')");
  CommitCutter cutter(server_port());
  std::string queued;
  {
    HttpdConfig config;
    config.db_params = cutter.params(db);
    config.extra = "<Location /status>\n  SetHandler zelk-status\n</Location>\n";
    Httpd web(config);
    ASSERT_TRUE(web.running()) << web.error_log();
    auto r = http_post(web.url(),
                       "<heartbeat version=\"2\"><mac-address>m5</mac-address>"
                       "<statistics><stat id=\"1\">42</stat></statistics></heartbeat>");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(cutter.cuts(), 1);
    EXPECT_NE(r.body.find("outcome unknown"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Host 'm5'"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Error connecting to database backend, will retry later"),
              std::string::npos)
        << r.body;
    // Counted for the operator.
    auto status = http_get(web.url("/status?auto"));
    EXPECT_NE(status.body.find("OutcomeUnknown: 1\n"), std::string::npos) << status.body;
    // The database did commit it.
    EXPECT_EQ(db.count("Stats WHERE value = 42"), 1);
    auto names = queue_file_names(web.queue_dir());
    ASSERT_EQ(names.size(), 1u);
    queued = read_file(web.queue_dir() + "/" + names[0]);
    web.stop();
  }
  const std::string log = replay_queue_text(db.params(), queued);
  // Stored twice rather than lost.
  EXPECT_EQ(db.count("Stats WHERE value = 42"), 2) << log;
}

}  // namespace
