// Support of the fault tests: a MariaDB server of the test's own that can be
// killed, stopped and paused, a tracked fleet of devices whose every
// heartbeat carries a unique statistics value, and the check that matches
// what the devices were told against what the database holds.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk_test {

// A private MariaDB server in a folder next to the suite's (short socket
// path), started with tests/support/mariadb.sh. The data survive restarts and
// kills; the folder is removed by the destructor.
class PrivateServer {
 public:
  explicit PrivateServer(const std::string &tag);
  ~PrivateServer();
  PrivateServer(const PrivateServer &) = delete;
  PrivateServer &operator=(const PrivateServer &) = delete;

  bool start();       // starts (after a crash: with recovery) and waits until it answers
  void stop();        // clean shutdown
  void kill9();       // SIGKILL, waits until the process is gone
  void pause();       // SIGSTOP: the server hangs, its sockets stay open
  void resume();      // SIGCONT
  const std::string &dir() const { return dir_; }
  std::string socket() const { return dir_ + "/sock"; }
  // apr_dbd parameters for `db` over the unix socket, with extra keys appended.
  std::string params(const std::string &db, const std::string &extra = "") const;

  // Runs statements with the command-line client; false on failure.
  bool sql(const std::string &db, const std::string &statements) const;
  // Rows of a query, columns split at tabs (NULL as "NULL").
  std::vector<std::vector<std::string>> query(const std::string &db,
                                              const std::string &statement) const;
  // Makes database `db` from db/schema.sql with what the tracked fleet
  // needs: automatic registration and statistics definition 1.
  bool make_database(const std::string &db) const;

 private:
  int pid() const;
  std::string dir_;
};

enum class Outcome { none, normal, error_reply, other };

struct SentHeartbeat {
  long value = 0;       // the unique statistics value
  long sent = 0;        // Unix seconds before sending
  long answered = 0;    // Unix seconds after the answer (or the failure)
  Outcome outcome = Outcome::none;
  long http_status = 0;
  double seconds = 0;   // time to the answer
  int curl_error = 0;   // CURLcode when there was no answer
};

// Devices sending heartbeats, each on a thread of its own, one at a time, on
// a new connection each (as devices do at their interval), every heartbeat
// with statistic 1 set to a value no other heartbeat has.
class TrackedFleet {
 public:
  TrackedFleet(std::string url, int devices, std::string serial_prefix, int pause_ms,
               long first_value = 1000000);
  ~TrackedFleet();
  void start();
  void stop();
  std::vector<SentHeartbeat> sent() const;
  // Heartbeats answered so far.
  long answered() const { return answered_; }

  // A heartbeat of device `device` carrying `value`.
  static std::string heartbeat(const std::string &serial_prefix, int device, long value);

 private:
  void run(int device);
  std::string url_, prefix_;
  int devices_, pause_ms_;
  long first_value_;
  std::atomic<bool> stop_{false};
  std::atomic<long> answered_{0};
  mutable std::mutex mu_;
  std::vector<SentHeartbeat> sent_;
  std::vector<std::thread> threads_;
};

// What the database holds against what was sent.
struct Figures {
  long sent = 0, replied = 0, normal = 0, error_reply = 0, no_reply = 0, other_status = 0;
  long stored = 0;            // replied heartbeats whose value is stored
  long lost = 0;              // replied heartbeats whose value is not stored
  long duplicated = 0;        // values stored more than once (extra rows)
  long bad_time = 0;          // rows stamped outside the heartbeat's send..answer time
  long unanswered_stored = 0; // heartbeats without an answer that are stored anyway
  long queued = 0, replayed = 0;
  double max_seconds = 0;
  std::vector<long> lost_values;
  std::vector<std::string> bad_time_examples;  // "value sent..answered: row time"
  std::vector<std::string> no_reply_examples;  // "value: curl error"
  std::string text() const;
};

// Rows are (value, Unix time) of Stats.
Figures match_figures(const std::vector<SentHeartbeat> &sent,
                      const std::vector<std::vector<std::string>> &rows);

// Reads Stats of `db` on `server` as rows for match_figures.
std::vector<std::vector<std::string>> stats_rows(const PrivateServer &server,
                                                 const std::string &db);

}  // namespace zelk_test
