// A hung database (SIGSTOP: its sockets stay open, nothing answers) must not
// hang the web server. The driver's parameter string has no time-out keys;
// its `group` key makes the MariaDB client read that group of its option
// files, where a connect time limit can be set (tests/reliability/data/
// client_time_limits.cnf, found through MARIADB_HOME). See
// docs/reliability.md for where the client looks and what it accepts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "fault_support.h"
#include "httpd.h"
#include "reliability_support.h"
#include "test_db.h"

using namespace zelk_test;
using namespace std::chrono_literals;

namespace {

const char kDb[] = "zelk";
const char kHeartbeat[] =
    "<heartbeat version=\"2\"><serial-number>HUNG</serial-number><mac-address>hu:ng</mac-address>"
    "<statistics><stat id=\"1\">42</stat></statistics></heartbeat>";

// A folder holding the option file as my.cnf, readable by the web server's
// user, named in MARIADB_HOME for the processes this test starts.
class OptionFileHome {
 public:
  OptionFileHome() {
    chmod(dir_.path().c_str(), 0755);
    std::ofstream(dir_.path() + "/my.cnf") << data_file("client_time_limits.cnf");
    chmod((dir_.path() + "/my.cnf").c_str(), 0644);
    setenv("MARIADB_HOME", dir_.path().c_str(), 1);
  }
  ~OptionFileHome() { unsetenv("MARIADB_HOME"); }

 private:
  TempDir dir_;
};

struct Timed {
  HttpReply reply;
  double seconds;
};

Timed timed_post(const std::string &url) {
  auto t0 = std::chrono::steady_clock::now();
  Timed t{http_post(url, kHeartbeat), 0};
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return t;
}

// Starts the web server while the database is down (so that its pool of
// connections is made late, by the first request), then starts the database
// again and makes it hang: every connection attempt is then a new one.
std::unique_ptr<Httpd> web_with_hung_database(PrivateServer &server, const std::string &params) {
  EXPECT_TRUE(server.start());
  EXPECT_TRUE(server.make_database(kDb));
  server.stop();
  HttpdConfig config;
  config.db_params = params;
  auto web = std::make_unique<Httpd>(config);
  EXPECT_TRUE(web->running()) << web->error_log();
  EXPECT_TRUE(server.start());
  server.pause();
  return web;
}

// With the group, the connect time limit of the option file ends each
// attempt: the heartbeat is queued and answered with the error reply.
TEST(HungDatabase, ConnectTimeLimitFromTheOptionFileGroup) {
  OptionFileHome home;
  PrivateServer server("hungc");
  auto web = web_with_hung_database(server, server.params(kDb, ",group=zelk"));
  ASSERT_TRUE(web->running());

  for (int i = 0; i < 2; ++i) {
    Timed t = timed_post(web->url());
    std::cout << "hung database, new connection: answered in " << t.seconds << " s\n";
    EXPECT_EQ(t.reply.status, 200);
    EXPECT_TRUE(is_error_reply(t.reply.body)) << t.reply.body;
    EXPECT_LT(t.seconds, 2 + 3.0);  // the 2 s limit, and room for a slow machine
  }
  EXPECT_EQ(queue_records(web->queue_dir()).size(), 2u);
  EXPECT_NE(web->error_log().find("handshake"), std::string::npos) << web->error_log();

  // Once the database answers again, heartbeats are processed without a
  // restart.
  server.resume();
  Timed t = timed_post(web->url());
  EXPECT_TRUE(is_normal_reply(t.reply.body)) << t.reply.body;
}

// Without the group the client waits for the handshake for ever: the
// request is still unanswered when the client gives up after 6 s.
TEST(HungDatabase, WithoutTheGroupANewConnectionWaitsForEver) {
  OptionFileHome home;
  PrivateServer server("hungn");
  auto web = web_with_hung_database(server, server.params(kDb));
  ASSERT_TRUE(web->running());
  std::string cmd = "curl -s -m 6 -o /dev/null -w '%{http_code}' --data-binary '" +
                    std::string(kHeartbeat) + "' " + web->url();
  std::string code;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[64];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) code.append(buf, n);
    pclose(p);
  }
  EXPECT_EQ(code, "000") << "answered although the database hangs";
  server.resume();
}

// The database hangs under a running server whose pool holds a connection:
// the collector's read time limit (zelkDbTimeout) ends the wait, so the
// request gets the error reply and the heartbeat is queued instead of waiting
// until the database answers again.
// - busy: the connection answered just before and is taken without a check;
//   its first statement runs into the limit, and the heartbeat is not run
//   again on a checked connection, which would wait as long again (7 s).
// - idle: the connection last answered more than 2 s ago; the pool's check
//   runs into the limit instead.
TEST(HungDatabase, ReadTimeLimitOnAPooledConnection) {
  struct Case {
    const char *name;
    std::chrono::milliseconds idle;
    double within;  // seconds
  } cases[] = {
      {"busy", 0ms, 6.0},
      {"idle", 2500ms, 7.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OptionFileHome home;
    PrivateServer server(std::string("hungr") + c.name[0]);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.make_database(kDb));
    HttpdConfig config;
    config.db_params = server.params(kDb, ",group=zelk");
    config.extra = "zelkDbTimeout 3\n";
    Httpd web(config);
    ASSERT_TRUE(web.running()) << web.error_log();
    ASSERT_TRUE(is_normal_reply(timed_post(web.url()).reply.body));
    std::this_thread::sleep_for(c.idle);
    server.pause();
    // The database wakes when the request is answered, or after 20 s.
    std::promise<void> answered;
    std::thread release([&server, done = answered.get_future()] {
      done.wait_for(20s);
      server.resume();
    });
    Timed t = timed_post(web.url());
    answered.set_value();
    release.join();
    std::cout << "hung database, " << c.name << " pooled connection: answered in " << t.seconds
              << " s\n";
    EXPECT_TRUE(is_error_reply(t.reply.body)) << t.reply.body;
    EXPECT_LT(t.seconds, c.within);
    EXPECT_EQ(queue_records(web.queue_dir()).size(), 1u);
  }
}

}  // namespace
