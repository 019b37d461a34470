/*
 * Runs the submitter binary as a child process and observes it from outside, through its log, its
 * exit status and the queue files it removes. The constructor prepares a folder and configuration,
 * add_config extends that configuration, and start forks the child. A positive pid_ means a child
 * not yet reaped; running() reaps it and keeps the exit status, which stop() returns.
 * replay_queue_text goes through the whole sequence for one queue file.
 */
#include "submitter_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace zelk_test {

namespace {

// Steady clock, so a change of the system time cannot stretch or shorten a time-out.
double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string submitter_binary() {
  const char *dir = getenv("ZELK_BINARY_DIR");
  return std::string(dir ? dir : ZELK_BINARY_DIR) + "/submitter/zelk-submitter";
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool wait_gone(const std::string &path, double timeout_s) {
  double end = now_s() + timeout_s;
  while (file_exists(path)) {
    if (now_s() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string replay_queue_text(const std::string &db_params, const std::string &queue_text) {
  SubmitterProcess submitter(db_params);
  const std::string file = submitter.queue_file(0);
  {
    // The enclosing block closes the stream, so all bytes are in the file before the submitter
    // starts.
    std::ofstream out(file, std::ios::binary);
    out << queue_text;
  }
  submitter.start({"-f", "-vv"});
  // EXPECT rather than ASSERT: after a time-out the submitter is still stopped and its log
  // returned.
  EXPECT_TRUE(wait_gone(file)) << submitter.log();
  submitter.stop(SIGTERM);
  return submitter.log();
}

SubmitterProcess::SubmitterProcess(const std::string &db_params) {
  queue_dir_ = dir_.path() + "/queue";
  mkdir(queue_dir_.c_str(), 0755);
  config_path_ = dir_.path() + "/submitter.conf";
  log_path_ = dir_.path() + "/submitter.log";
  std::ofstream(config_path_) << "zelkDbParams " << db_params << "\nzelkQueuePath " << queue_dir_
                              << "\n";
}

SubmitterProcess::~SubmitterProcess() {
  // Kills and reaps a child left over from a failed test before dir_ is destroyed.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void SubmitterProcess::add_config(const std::string &line) {
  std::ofstream(config_path_, std::ios::app) << line << "\n";
}

void SubmitterProcess::start(const std::vector<std::string> &args,
                             const std::vector<std::string> &env) {
  ASSERT_LT(pid_, 0) << "already running";
  std::vector<std::string> argv{submitter_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("-o");
  argv.push_back(log_path_);
  argv.push_back(config_path_);
  std::string err_path = dir_.path() + "/stderr";
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    // putenv keeps the pointer it is given, hence a copy that lasts until execv.
    for (const auto &e : env) putenv(strdup(e.c_str()));
    std::vector<char *> cargv;
    for (auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    // Reached only if execv fails; _exit skips the exit handlers and stdio buffers inherited from
    // the test process.
    _exit(127);
  }
  ASSERT_GT(pid_, 0);
}

bool SubmitterProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // Death by a signal maps to 128 plus its number, so SIGKILL (9) gives 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Once reaped, the pid may be reused by the system, so it must not be signalled again.
    pid_ = -1;
    return false;
  }
  return true;
}

bool SubmitterProcess::wait_for(const std::string &text, int times, double timeout_s) {
  double end = now_s() + timeout_s;
  for (;;) {
    if (count(text) >= times) return true;
    // Counted again, since the process may have logged the text between the first count and its
    // end.
    if (!running()) return count(text) >= times;
    if (now_s() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int SubmitterProcess::stop(int sig, double timeout_s) {
  if (!running()) return exit_status_;
  // Signal 0 delivers nothing, so stop(0, 10) just waits up to ten seconds for the process to end
  // by itself.
  kill(pid_, sig);
  double end = now_s() + timeout_s;
  while (running()) {
    if (now_s() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

std::string SubmitterProcess::log() const {
  // Before the log file exists this reads as an empty string, so wait_for simply keeps polling.
  std::ifstream in(log_path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int SubmitterProcess::count(const std::string &text) const {
  return static_cast<int>(count_lines(log(), text));
}

}  // namespace zelk_test
