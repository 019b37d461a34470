// Test support: the real zelk-monitord started as a process on a test
// database with a configuration file of its own, logging with -vv to a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_db.h"

namespace zelk_test {

// Path of the built monitor ($ZELK_BINARY_DIR/monitord/zelk-monitord).
std::string monitor_binary();

class MonitorProcess {
 public:
  // Writes the configuration (zelkDbParams of `db` unless `config` already
  // names it, then the lines of `config`) into a temporary folder.
  explicit MonitorProcess(const TestDatabase &db, const std::string &config = "");
  // A configuration written as given (no zelkDbParams added).
  explicit MonitorProcess(const std::string &config);
  ~MonitorProcess();
  MonitorProcess(const MonitorProcess &) = delete;
  MonitorProcess &operator=(const MonitorProcess &) = delete;

  // Starts the monitor with `args` (default -f -vv -o <log>) and the
  // configuration path; extra environment entries "NAME=value" are added.
  void start(const std::vector<std::string> &args = {"-f", "-vv"},
             const std::vector<std::string> &env = {});
  // Waits until the log holds `text` at least `times` times; false on timeout
  // or when the process ended first (its log is then complete).
  bool wait_for(const std::string &text, int times = 1, double timeout_s = 20);
  // Sends `sig` and waits for the end; returns the exit status, or -1 when it
  // did not end within `timeout_s` (it is then killed), 128+n for a signal.
  int stop(int sig, double timeout_s = 10);
  // Waits for the end without a signal (see stop for the result).
  int wait_exit(double timeout_s = 10);

  // Runs one whole pass: start, wait for the first "Pass done", SIGTERM
  // (the loop ends in that pass's sleep), and the exit. Returns the exit
  // status. Needs -vv (the default arguments of start).
  int run_one_pass(double timeout_s = 60);

  std::string log() const;            // the log file so far
  std::string err() const;            // the process's standard error so far
  int count(const std::string &text) const;  // occurrences in the log
  bool logged(const std::string &text) const { return count(text) > 0; }
  const std::string &dir() const { return dir_.path(); }
  const std::string &config_path() const { return config_path_; }
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  std::string config_path_;
  std::string log_path_;
  std::string err_path_;
  pid_t pid_ = -1;    // -2: ended by itself, status in exit_status_
  int exit_status_ = -1;
};

}  // namespace zelk_test
