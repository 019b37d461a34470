// The configuration the package installs, as shipped (dist/), read by the
// real programs: every key and value in the examples must be one the program
// accepts. Only what points outside a test is replaced: the database
// parameters (the account and password placeholders), the queue, log and
// metrics folders and the include path of the web server's file.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "httpd.h"
#include "monitor_process.h"
#include "test_db.h"

extern char **environ;

using namespace zelk_test;

namespace {

// Replaces the one occurrence of `from` in `text`; fails the test when there
// is none, so that a changed example is noticed here.
void replace_once(std::string &text, const std::string &from, const std::string &to) {
  std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "not in the example: " << from;
  text.replace(at, from.size(), to);
}

// The value of the example's zelkDbParams line, which the test replaces.
std::string shipped_params(const std::string &text) {
  std::size_t at = text.find("\nzelkDbParams ");
  if (at == std::string::npos) return "";
  at += 14;
  return text.substr(at, text.find('\n', at) - at);
}

bool wait_until(const std::function<bool()> &done, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The file's text, or "" while it does not exist.
std::string read_file_if_any(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ExampleConfiguration, CollectorRunsOnTheShippedFiles) {
  TestDatabase db;
  TempDir dir;
  std::string collector = read_file(source_path("dist/etc/zelk/collector.conf"));
  replace_once(collector, shipped_params(collector), db.params());
  std::string queue = dir.path() + "/queue";
  replace_once(collector, "zelkQueuePath /var/spool/zelk", "zelkQueuePath " + queue);
  std::string collector_path = dir.path() + "/collector.conf";
  std::ofstream(collector_path) << collector;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // The web server's user (nobody when the tests run as root) writes the queue.
  ASSERT_EQ(mkdir(queue.c_str(), 0700), 0);
  if (geteuid() == 0) {
    struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(chown(queue.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }

  std::string module_conf = read_file(source_path("dist/apache2/zelk.conf"));
  replace_once(module_conf, "IncludeOptional /etc/zelk/collector.conf",
               "Include " + collector_path);
  HttpdConfig cfg;  // every directive from the shipped files
  cfg.extra = module_conf;
  Httpd web(cfg);
  ASSERT_TRUE(web.running()) << web.error_log();
  HttpReply reply = http_post(web.url(), "<heartbeat version=\"2\"><serial-number>EX1</serial-number>"
                                         "<mac-address>02:ee:00:00:00:01</mac-address></heartbeat>");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.find("<errors>"), std::string::npos) << reply.body << web.error_log();
  EXPECT_EQ(db.count("Hosts WHERE serialno = 'EX1'"), 1) << web.error_log();
  EXPECT_TRUE(queue_file_names(queue).empty()) << web.error_log();
}

TEST(ExampleConfiguration, SubmitterRunsOnTheShippedFile) {
  TestDatabase db;
  TempDir dir;
  std::string conf = read_file(source_path("dist/etc/zelk/submitter.conf"));
  replace_once(conf, shipped_params(conf), db.params());
  replace_once(conf, "zelkQueuePath /var/spool/zelk", "zelkQueuePath " + dir.path() + "/queue");
  replace_once(conf, "/var/lib/zelk/metrics/", dir.path() + "/");
  ASSERT_EQ(mkdir((dir.path() + "/queue").c_str(), 0700), 0);
  std::string conf_path = dir.path() + "/submitter.conf", log = dir.path() + "/submitter.log";
  std::ofstream(conf_path) << conf;

  std::string bin = std::string(ZELK_BINARY_DIR) + "/submitter/zelk-submitter";
  std::vector<std::string> args{bin, "-f", "-o", log, conf_path};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  std::string metrics = dir.path() + "/zelk-submitter.prom";
  bool connected = wait_until(
      [&] { return read_file_if_any(log).find("Connected to mysql database backend") !=
                   std::string::npos && exists(metrics); },
      20);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::string text = read_file_if_any(log);
  EXPECT_TRUE(connected) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_EQ(text.find("Configuration file problem"), std::string::npos) << text;
  EXPECT_NE(read_file_if_any(metrics).find("zelk_submitter_queue_files"), std::string::npos);
}

TEST(ExampleConfiguration, MonitorRunsOnTheShippedFile) {
  TestDatabase db;
  std::string conf = read_file(source_path("dist/etc/zelk/monitord.conf"));
  replace_once(conf, shipped_params(conf), db.params());
  TempDir dir;
  replace_once(conf, "/var/lib/zelk/metrics/", dir.path() + "/");
  MonitorProcess monitor(conf);
  EXPECT_EQ(monitor.run_one_pass(), 0) << monitor.log() << monitor.err();
  EXPECT_EQ(monitor.log().find("Configuration file problem"), std::string::npos) << monitor.log();
  EXPECT_NE(read_file_if_any(dir.path() + "/zelk-monitord.prom").find("zelk_monitor_passes_total 1"),
            std::string::npos)
      << monitor.log();
}

}  // namespace
