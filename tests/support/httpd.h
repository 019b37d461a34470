// Test support: a real web server (Debian's apache2, event MPM) with mod_zelk
// from the build tree, on a generated configuration in a temporary folder and
// a free loopback port. When the tests run as root the server runs as
// nobody/nogroup, and its folder (queue and log included) belongs to that user.
//
//   zelk_test::TestDatabase db;
//   zelk_test::Httpd web(zelk_test::HttpdConfig::for_database(db));
//   ASSERT_TRUE(web.running()) << web.error_log();
//   auto reply = zelk_test::http_post(web.url(), "<heartbeat version=\"2\">...");
//
// The server is stopped by the destructor (SIGTERM, then SIGKILL of its
// process group); it also gets SIGTERM when the test process dies, so no
// server outlives a test. Stopping fails the running test (ADD_FAILURE) when
// the error log shows a crashed child or a sanitizer report. In a sanitizer
// build the sanitizer runtimes are preloaded into the server.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelk_test {

class TestDatabase;

struct HttpdConfig {
  // Values of the six directives; an empty text leaves the directive out.
  std::string db_type;
  std::string db_params;
  std::string queue_path;       // empty: "<server folder>/queue"; "@DIR@" as below
  std::string queue_max_size;
  std::string queue_file_size;
  std::string trace;
  // zelkDbTimeZone: UTC sessions, as the run command and the package set
  // them; empty leaves the directive out (the server's own zone).
  std::string db_time_zone = "+00:00";
  // Raw configuration text appended at the end (virtual hosts,
  // LimitRequestBody, LogLevel ...). "@PORT@" is replaced by the port and
  // "@DIR@" by the server folder.
  std::string extra;
  std::string log_level = "info";
  int threads_per_child = 64;
  int server_limit = 2;  // child processes at most

  // zelkDbParams for `db` over its unix socket, everything else default.
  static HttpdConfig for_database(const TestDatabase &db);
};

struct HttpReply {
  long status = 0;  // 0: no answer (connection failed)
  std::string body;
  std::string content_type;
};

class Httpd {
 public:
  // Starts the server and waits (up to 15 s) until it answers. On failure
  // running() is false and error_log() tells why.
  explicit Httpd(HttpdConfig config);
  ~Httpd();
  Httpd(const Httpd &) = delete;
  Httpd &operator=(const Httpd &) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  // http://127.0.0.1:PORT<path>; the heartbeat location is "/heartbeat".
  std::string url(const std::string &path = "/heartbeat") const;
  const std::string &dir() const { return dir_; }
  // The queue directory the configuration names (the default one when
  // queue_path was left empty).
  std::string queue_dir() const;
  // The server's error log so far.
  std::string error_log() const;
  // Graceful restart (SIGUSR1); waits until the server answers again.
  bool graceful_restart();
  // Stops the server and waits for all its processes; idempotent.
  void stop();

 private:
  bool start_once();
  bool wait_ready(int timeout_ms);

  HttpdConfig config_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// One request on a new connection (60 s limit). `headers` are extra request
// header lines such as "Host: other.test".
HttpReply http_post(const std::string &url, const std::string &body,
                    const std::vector<std::string> &headers = {});
HttpReply http_get(const std::string &url);

// The messages of an error reply, in order: the texts of its <error>
// elements, as quoted in the reply.
std::vector<std::string> error_reply_messages(const std::string &reply);

// The names of the queue files ("zelkqueue.<n>") in `dir`, in no order.
std::vector<std::string> queue_file_names(const std::string &dir);

}  // namespace zelk_test
