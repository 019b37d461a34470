/*
 * Runs a private database server through a shell script and signals, sends heartbeats from one
 * thread per device, and compares the replies with the stored rows. Each heartbeat's statistics
 * value links its record to its rows in Stats. A test starts the server, makes a database, runs
 * and stops the fleet, lets any queue be replayed, and then gives sent() and stats_rows() to
 * match_figures(). The server object keeps only its folder and reads the process number from there
 * each time. The fleet's threads share a stop flag, an answer counter and a list guarded by a
 * mutex.
 */
#include "fault_support.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <iostream>

#include "test_db.h"

namespace zelk_test {

namespace {

std::string script() { return source_path("tests/support/mariadb.sh"); }

// Signal 0 only tests for existence. The check for a positive number matters because kill() takes
// 0 and negative numbers as process groups.
bool process_alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

// Unix seconds from the precise clock: time() reads a coarse clock that can
// lag the server's NOW() by a tick across a second boundary.
long now_seconds() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

}  // namespace

PrivateServer::PrivateServer(const std::string &tag) {
  const char *base = getenv("ZELK_TEST_DB_DIR");
  // With the variable unset, the tag outage gives /tmp/zelk-test-outage. Servers alive at the same
  // time need different tags.
  dir_ = std::string(base ? base : "/tmp/zelk-test") + "-" + tag;
}

PrivateServer::~PrivateServer() {
  // A process stopped by SIGSTOP cannot act on a shutdown request, so it is woken before stop().
  resume();
  stop();
  // A failed test shows what the server logged (a crash of its own, say).
  if (::testing::Test::HasFailure()) {
    std::string log = read_file(dir_ + "/error.log");
    // Shows the last 6000 bytes: a log of 10000 is printed from 4000, a shorter one from its
    // beginning. It must be read before the folder is removed below.
    size_t from = log.size() > 6000 ? log.size() - 6000 : 0;
    std::cout << "--- end of " << dir_ << "/error.log ---\n" << log.substr(from) << "\n";
  }
  std::system(("rm -rf " + shell_quote(dir_)).c_str());
}

int PrivateServer::pid() const {
  std::ifstream in(dir_ + "/pid");
  // Stays 0 when there is no pid file, which the callers take as no server to signal.
  int pid = 0;
  in >> pid;
  return pid;
}

bool PrivateServer::start() {
  struct stat st;
  // The folder of the system tables tells a restart, which must keep the data, from a first start,
  // which may wipe the folder and try again.
  const bool installed = stat((dir_ + "/data/mysql").c_str(), &st) == 0;
  std::string start = script() + " start " + shell_quote(dir_) + " >/dev/null";
  if (installed) return std::system(start.c_str()) == 0;
  // The first start installs the system tables. Installs running at the same
  // moment trip over each other's temporary tables in /tmp: the tests' own
  // take turns, and one that failed anyway (against another tree's install)
  // is made again from nothing.
  start = "flock /tmp/zelk-reliability-install.lock " + start;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (std::system(start.c_str()) == 0) return true;
    stop();
    std::system(("rm -rf " + shell_quote(dir_)).c_str());
    // Waits 300 to 900 ms depending on the process number: a remainder of 4 gives 700 ms. Two
    // processes that collided are thus likely to retry at different moments.
    usleep(static_cast<useconds_t>(300000 + (getpid() % 7) * 100000));
  }
  return false;
}

void PrivateServer::stop() {
  std::system((script() + " stop " + shell_quote(dir_) + " >/dev/null 2>&1").c_str());
}

void PrivateServer::kill9() {
  int p = pid();
  if (p <= 0) return;
  kill(p, SIGKILL);
  // Polls every 10 ms for at most 5 s, so that a following start() does not meet the old process.
  for (int i = 0; i < 500 && process_alive(p); ++i) usleep(10000);
}

void PrivateServer::pause() {
  // Without the test for 0, kill() would stop the test's own process group.
  if (int p = pid()) kill(p, SIGSTOP);
}

void PrivateServer::resume() {
  if (int p = pid()) kill(p, SIGCONT);
}

// The caller's extra text must bring its own leading comma, as in ",group=zelk".
std::string PrivateServer::params(const std::string &db, const std::string &extra) const {
  return "host=localhost,sock=" + socket() + ",user=root,dbname=" + db + extra;
}

bool PrivateServer::sql(const std::string &db, const std::string &statements) const {
  // An empty name is left out of the command, which make_database() needs while the database does
  // not exist yet.
  std::string cmd = "mariadb --no-defaults --socket=" + shell_quote(socket()) + " --user=root " +
                    (db.empty() ? "" : shell_quote(db)) + " -e " + shell_quote(statements);
  return std::system(cmd.c_str()) == 0;
}

std::vector<std::vector<std::string>> PrivateServer::query(const std::string &db,
                                                           const std::string &statement) const {
  std::string cmd = "mariadb --no-defaults --batch --skip-column-names --socket=" +
                    shell_quote(socket()) + " --user=root " + shell_quote(db) + " -e " +
                    shell_quote(statement);
  return client_rows(command_output(cmd));
}

bool PrivateServer::make_database(const std::string &db) const {
  // Dropping first makes a repeated call start from empty tables. Each step runs only if the one
  // before succeeded.
  if (!sql("", "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db)) return false;
  std::string cmd = "mariadb --no-defaults --socket=" + shell_quote(socket()) + " --user=root " +
                    shell_quote(db) + " < " + shell_quote(source_path("db/schema.sql"));
  if (std::system(cmd.c_str()) != 0) return false;
  return sql(db,
             "INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto');"
             "INSERT INTO StatsDef (id, oid, name) VALUES (1, '1.3.6.1.2.1.1.3', 'uptime')");
}

TrackedFleet::TrackedFleet(std::string url, int devices, std::string serial_prefix,
                           int pause_ms, long first_value)
    : url_(std::move(url)), prefix_(std::move(serial_prefix)), devices_(devices),
      pause_ms_(pause_ms), first_value_(first_value) {}

TrackedFleet::~TrackedFleet() { stop(); }

void TrackedFleet::start() {
  // Done once per process and before any thread exists, because curl_easy_init() would otherwise
  // do it itself from several threads at once.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)curl_ready;
  stop_ = false;
  for (int d = 0; d < devices_; ++d) threads_.emplace_back([this, d] { run(d); });
}

// Each thread first finishes its current request, which may take up to the 60 s limit, and its
// pause. A second call, such as the destructor's, finds no threads and does nothing.
void TrackedFleet::stop() {
  stop_ = true;
  for (auto &t : threads_) t.join();
  threads_.clear();
}

std::vector<SentHeartbeat> TrackedFleet::sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

std::string TrackedFleet::heartbeat(const std::string &serial_prefix, int device, long value) {
  char mac[32];
  // Device 258 gives 02:7e:00:01:02. The serial prefix is put in front below, so fleets with
  // different prefixes do not share addresses.
  snprintf(mac, sizeof mac, "02:7e:%02x:%02x:%02x", (device >> 16) & 0xff, (device >> 8) & 0xff,
           device & 0xff);
  return "<heartbeat version=\"2\"><serial-number>" + serial_prefix + std::to_string(device) +
         "</serial-number><mac-address>" + serial_prefix + mac +
         "</mac-address><statistics><stat id=\"1\">" + std::to_string(value) +
         "</stat></statistics></heartbeat>";
}

namespace {

size_t collect(char *data, size_t size, size_t n, void *user) {
  static_cast<std::string *>(user)->append(data, size * n);
  // Any other return value would make curl abort the transfer.
  return size * n;
}

}  // namespace

void TrackedFleet::run(int device) {
  CURL *curl = curl_easy_init();
  long seq = 0;
  while (!stop_) {
    SentHeartbeat h;
    // Device 3 with first value 1000000 sends 4000000, 4000001 and so on. Values stay unique while
    // a device sends fewer than a million heartbeats.
    h.value = first_value_ + static_cast<long>(device) * 1000000 + seq++;
    std::string body = heartbeat(prefix_, device, h.value), reply;
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    // curl keeps only the pointer, so body must outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    // Keeps curl from using signals for its time-outs, which is needed with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    auto t0 = std::chrono::steady_clock::now();
    // The two wall-clock readings enclose the request, so the time of receipt must lie between
    // them. The duration uses the steady clock, which clock adjustments do not affect.
    h.sent = now_seconds();
    CURLcode rc = curl_easy_perform(curl);
    h.answered = now_seconds();
    h.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    h.curl_error = static_cast<int>(rc);
    if (rc == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &h.http_status);
      // Errors are looked for first, so a reply containing both elements counts as an error reply.
      if (h.http_status == 200 && reply.find("<errors>") != std::string::npos)
        h.outcome = Outcome::error_reply;
      else if (h.http_status == 200 && reply.find("<heartbeat-interval>") != std::string::npos)
        h.outcome = Outcome::normal;
      else
        h.outcome = Outcome::other;
      ++answered_;
    }
    {
      // Failed requests are recorded too, with outcome none. The lock covers only the append, so
      // devices do not wait for each other's requests.
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(h);
    }
    if (pause_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
  }
  curl_easy_cleanup(curl);
}

std::string Figures::text() const {
  std::ostringstream s;
  // queued and replayed are not known to match_figures() and print as 0 unless the caller fills
  // them in.
  s << "sent " << sent << ", replied " << replied << " (normal " << normal << ", error reply "
    << error_reply << "), no reply " << no_reply << ", other status " << other_status
    << "; queued " << queued << ", replayed " << replayed << "; stored " << stored << ", lost "
    << lost << ", duplicated " << duplicated << ", stamped outside send..reply " << bad_time
    << ", stored without reply " << unanswered_stored << "; slowest answer " << max_seconds
    << " s";
  return s.str();
}

Figures match_figures(const std::vector<SentHeartbeat> &sent,
                      const std::vector<std::vector<std::string>> &rows) {
  // Keeps every row time under its value, so that duplicates can be counted and each time checked.
  std::map<long, std::vector<long>> times;
  for (const auto &r : rows)
    if (r.size() >= 2) times[atol(r[0].c_str())].push_back(atol(r[1].c_str()));
  Figures f;
  for (const auto &h : sent) {
    ++f.sent;
    if (h.seconds > f.max_seconds) f.max_seconds = h.seconds;
    auto it = times.find(h.value);
    bool stored = it != times.end();
    switch (h.outcome) {
      case Outcome::none:
        ++f.no_reply;
        if (f.no_reply_examples.size() < 5)
          f.no_reply_examples.push_back(std::to_string(h.value) + ": " +
                                        curl_easy_strerror(static_cast<CURLcode>(h.curl_error)));
        break;
      case Outcome::normal: ++f.normal; break;
      case Outcome::error_reply: ++f.error_reply; break;
      case Outcome::other: ++f.other_status; break;
    }
    // Three rows for one value add 2, whatever the outcome was.
    if (stored) f.duplicated += static_cast<long>(it->second.size()) - 1;
    // An error reply promises storage as well, so the queue must be replayed before this runs, or
    // its heartbeats count as lost.
    if (h.outcome == Outcome::normal || h.outcome == Outcome::error_reply) {
      ++f.replied;
      if (!stored) {
        ++f.lost;
        f.lost_values.push_back(h.value);
        continue;
      }
      ++f.stored;
      for (long t : it->second) {
        // Both ends belong to the range because times are whole seconds: sent 100 and answered 100
        // accept only a row at 100.
        if (t >= h.sent && t <= h.answered) continue;
        ++f.bad_time;
        if (f.bad_time_examples.size() < 5)
          f.bad_time_examples.push_back(std::to_string(h.value) + " " + std::to_string(h.sent) +
                                        ".." + std::to_string(h.answered) + ": " +
                                        std::to_string(t));
      }
    } else if (stored) {
      // Reached for requests without a reply and also for replies of outcome other.
      ++f.unanswered_stored;
    }
  }
  return f;
}

std::vector<std::vector<std::string>> stats_rows(const PrivateServer &server,
                                                 const std::string &db) {
  // The column order is what match_figures() expects, and Unix seconds make the row time
  // comparable with the fleet's clock readings.
  return server.query(db, "SELECT CAST(value AS SIGNED), UNIX_TIMESTAMP(time) FROM Stats");
}

}  // namespace zelk_test
