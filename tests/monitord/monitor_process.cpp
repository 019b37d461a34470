/*
 * Runs the monitor binary as a child process and lets a test follow it through its log file. The
 * constructor writes the configuration, start forks and executes, wait_for polls the log, and stop
 * or wait_exit reaps the child and hands back its status. The field pid_ ties them together: above
 * 0 while there is a child to reap, -2 once wait_for has reaped it and parked its status in
 * exit_status_, and -1 before a start and after the status was handed out.
 */
#include "monitor_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelk_test {

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Follows the shell's convention: an exit with 3 gives 3, a death by SIGKILL (9) gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string monitor_binary() {
  const char *dir = getenv("ZELK_BINARY_DIR");
  return std::string(dir && *dir ? dir : ZELK_BINARY_DIR) + "/monitord/zelk-monitord";
}

MonitorProcess::MonitorProcess(const TestDatabase &db, const std::string &config)
    : MonitorProcess(config.find("zelkDbParams") == std::string::npos
                         ? "zelkDbParams " + db.params() + "\n" + config
                         : config) {}

MonitorProcess::MonitorProcess(const std::string &config) {
  config_path_ = dir_.path() + "/monitord.conf";
  log_path_ = dir_.path() + "/monitord.log";
  err_path_ = dir_.path() + "/stderr.txt";
  write_file(config_path_, config);
}

MonitorProcess::~MonitorProcess() {
  // At -2 the child is already reaped, so stop sends nothing and only collects the parked status.
  if (pid_ > 0 || pid_ == -2) stop(SIGKILL, 5);
}

void MonitorProcess::start(const std::vector<std::string> &args,
                           const std::vector<std::string> &env) {
  ASSERT_EQ(pid_, -1) << "already started";
  // The list is completed before any pointer is taken, since a later push_back could move the
  // strings.
  std::vector<std::string> argv_s = {monitor_binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  argv_s.push_back("-o");
  argv_s.push_back(log_path_);
  argv_s.push_back(config_path_);
  std::vector<char *> argv;
  for (auto &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  std::vector<char *> envp;
  for (auto &e : env_s) envp.push_back(e.data());

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 2);
      close(fd);
    }
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    for (char *e : envp) putenv(e);
    // No proxy may stand between the monitor and the loopback test servers.
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("all_proxy");
    unsetenv("ALL_PROXY");
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stream buffers copied from the test program; a failed
    // execv shows up only as status 127.
    _exit(127);
  }
  pid_ = pid;
}

bool MonitorProcess::wait_for(const std::string &text, int times, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (count(text) >= times) return true;
    if (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -2;  // ended by itself
        exit_status_ = decode_status(status);
        // The log is read again because the last lines may have been written between the count
        // above and the reaping.
        return count(text) >= times;
      }
    } else {
      return count(text) >= times;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int MonitorProcess::stop(int sig, double timeout_s) {
  // The check keeps -1 and -2 away from kill, which would take them as a broadcast and a process
  // group.
  if (pid_ > 0) kill(pid_, sig);
  return wait_exit(timeout_s);
}

int MonitorProcess::wait_exit(double timeout_s) {
  // The parked status is handed out once; a second call finds -1 and returns -1.
  if (pid_ == -2) {
    pid_ = -1;
    return exit_status_;
  }
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // Tested after waitpid, so even a timeout of 0 polls the child once.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return decode_status(status);
}

int MonitorProcess::run_one_pass(double timeout_s) {
  start();
  // A stop request is honoured between two e-mails or push records, so it is
  // sent once the pass is done (or the monitor ended by itself).
  if (!wait_for("Pass done\n", 1, timeout_s) && pid_ != -2) {
    ADD_FAILURE() << "the monitor did not finish a pass; log:\n" << log() << "\nstderr:\n"
                  << err();
    return stop(SIGKILL, 5);
  }
  // After an early end pid_ is -2, so no signal is sent and the monitor's own status is returned.
  return stop(SIGTERM, timeout_s);
}

std::string MonitorProcess::log() const { return slurp(log_path_); }
std::string MonitorProcess::err() const { return slurp(err_path_); }
int MonitorProcess::count(const std::string &text) const {
  return static_cast<int>(count_lines(log(), text));
}

}  // namespace zelk_test
