// Test support: the real zelk-submitter started as a process with a
// configuration file of its own, a queue folder, and its log in a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_db.h"

namespace zelk_test {

// Path of the built submitter ($ZELK_BINARY_DIR/submitter/zelk-submitter).
std::string submitter_binary();

class SubmitterProcess {
 public:
  // Writes "zelkDbParams <params>" and "zelkQueuePath <queue dir>" into a
  // configuration file in a temporary folder; the queue folder is made there.
  explicit SubmitterProcess(const std::string &db_params);
  ~SubmitterProcess();
  SubmitterProcess(const SubmitterProcess &) = delete;
  SubmitterProcess &operator=(const SubmitterProcess &) = delete;

  // Appends `line` (without its line end) to the configuration file, e.g.
  // "zelkReplayWorkers 4".
  void add_config(const std::string &line);
  // Starts the submitter with `args`, "-o <log>" and the configuration path;
  // extra environment entries "NAME=value" are added.
  void start(const std::vector<std::string> &args = {"-f", "-vv"},
             const std::vector<std::string> &env = {});
  // Waits until the log holds `text` at least `times` times; false on time-out
  // or when the process ended first.
  bool wait_for(const std::string &text, int times = 1, double timeout_s = 20);
  // Sends `sig` and waits for the end: the exit status, 128+n after signal n,
  // or -1 when it did not end within `timeout_s` (it is then killed).
  int stop(int sig, double timeout_s = 10);
  bool running();

  std::string log() const;
  int count(const std::string &text) const;
  const std::string &queue_dir() const { return queue_dir_; }
  std::string queue_file(int n) const { return queue_dir_ + "/zelkqueue." + std::to_string(n); }
  const std::string &config_path() const { return config_path_; }

 private:
  TempDir dir_;
  std::string queue_dir_;
  std::string config_path_;
  std::string log_path_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

bool file_exists(const std::string &path);
// Waits until `path` no longer exists; false on time-out.
bool wait_gone(const std::string &path, double timeout_s = 20);

// Replays `queue_text` (the bytes of one queue file) with a new submitter on
// `db_params` until the file is gone, then stops it. Returns its log; a
// submitter that does not finish within 20 s fails the test.
std::string replay_queue_text(const std::string &db_params, const std::string &queue_text);

}  // namespace zelk_test
