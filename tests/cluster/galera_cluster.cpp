/*
 * Drives a running Galera cluster and an HAProxy through shell commands and the files in their
 * folders, keeping no connection open. A call on a node goes from a node number to a path or port,
 * then to the command-line client, the support script or a signal. The state lives in the nodes,
 * so the waiting methods poll it until it fits or time runs out. The log helpers take offsets
 * before a test and later turn what was added into a short report.
 */
#include "galera_cluster.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelk_test {

namespace {

template <typename Pred>
bool wait_until(double timeout_s, Pred pred) {
  // The steady clock keeps a change of the system time from shortening or stretching the wait. The
  // predicate runs before the deadline is checked, so it is tried at least once even with a
  // timeout of 0, and a slow try can overrun the limit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

GaleraCluster::GaleraCluster() {
  const char *d = getenv("ZELK_GALERA_DIR");
  dir_ = d ? d : "/tmp/zelk-galera";
  for (int n = 1; n <= kNodes; ++n) {
    // A node without a ports file still gets an empty map, which keeps ports_ at kNodes entries
    // and index n - 1 valid.
    std::map<std::string, int> ports;
    std::ifstream in(dir_ + "/node" + std::to_string(n) + "/ports");
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      // "sql=4001" is split at index 3 into the key "sql" and the number 4001.
      if (eq != std::string::npos) ports[line.substr(0, eq)] = atoi(line.c_str() + eq + 1);
    }
    ports_.push_back(ports);
  }
}

// Gives 0 when the node's file named no sql port; a node outside 1 to 3 makes at() throw.
int GaleraCluster::port(int node) const {
  auto it = ports_.at(node - 1).find("sql");
  return it == ports_.at(node - 1).end() ? 0 : it->second;
}

std::string GaleraCluster::socket(int node) const {
  return dir_ + "/node" + std::to_string(node) + "/sock";
}

std::string GaleraCluster::params(int node, const std::string &db) const {
  return "host=127.0.0.1,port=" + std::to_string(port(node)) + ",user=root,dbname=" + db;
}

// The client stops at the first failing statement, so those before it may already have taken
// effect when this returns false.
bool GaleraCluster::sql(int node, const std::string &db, const std::string &statements) const {
  std::string cmd = "mariadb --no-defaults --connect-timeout=5 --socket=" +
                    shell_quote(socket(node)) + " --user=root " +
                    (db.empty() ? "" : shell_quote(db)) + " -e " + shell_quote(statements) +
                    " 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

std::vector<std::vector<std::string>> GaleraCluster::query(int node, const std::string &db,
                                                           const std::string &statement) const {
  // Batch mode separates columns by tabs, and without the header line the first row is already
  // data.
  std::string cmd = "mariadb --no-defaults --connect-timeout=5 --batch --skip-column-names "
                    "--socket=" +
                    shell_quote(socket(node)) + " --user=root " +
                    (db.empty() ? "" : shell_quote(db)) + " -e " + shell_quote(statement) +
                    " 2>/dev/null";
  return client_rows(command_output(cmd));
}

std::string GaleraCluster::status(int node, const std::string &name) const {
  auto rows = query(node, "", "SHOW GLOBAL STATUS LIKE '" + name + "'");
  return rows.empty() || rows[0].size() < 2 ? "" : rows[0][1];
}

// Both values come from one reply and are looked up by name, so row order does not matter. A
// missing one reads as "", which makes a silent node count as not synced.
bool GaleraCluster::synced(int node) const {
  auto rows = query(node, "",
                    "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_cluster_status', "
                    "'wsrep_local_state')");
  std::map<std::string, std::string> v;
  for (const auto &r : rows)
    if (r.size() >= 2) v[r[0]] = r[1];
  return v["wsrep_cluster_status"] == "Primary" && v["wsrep_local_state"] == "4";
}

bool GaleraCluster::wait_synced(int node, double timeout_s) const {
  return wait_until(timeout_s, [&] { return synced(node); });
}

bool GaleraCluster::wait_size(int node, int size, double timeout_s) const {
  return wait_until(timeout_s, [&] {
    return status(node, "wsrep_cluster_status") == "Primary" &&
           status(node, "wsrep_cluster_size") == std::to_string(size);
  });
}

// The arguments go into the shell command as they are, so callers quote paths themselves.
std::string GaleraCluster::script(const std::string &args) const {
  return source_path("tests/support/galera.sh") + " " + args;
}

bool GaleraCluster::kill9(int node) const {
  return std::system(script("kill-node " + shell_quote(dir_) + " " + std::to_string(node)).c_str()) == 0;
}

bool GaleraCluster::stop(int node) const {
  return std::system(script("stop-node " + shell_quote(dir_) + " " + std::to_string(node)).c_str()) == 0;
}

bool GaleraCluster::start(int node) const {
  return std::system(
             (script("start-node " + shell_quote(dir_) + " " + std::to_string(node)) +
              " >/dev/null")
                 .c_str()) == 0;
}

bool GaleraCluster::isolate(int node, bool on) const {
  // Sent over the node's local socket, which does not depend on the group communication it
  // switches off, so the same call can bring the node back.
  return sql(node, "",
             std::string("SET GLOBAL wsrep_provider_options='gmcast.isolate=") +
                 (on ? "1" : "0") + "'");
}

int GaleraCluster::pid(int node) const {
  std::ifstream in(dir_ + "/node" + std::to_string(node) + "/pid");
  int p = 0;
  in >> p;
  return p;
}

void GaleraCluster::pause(int node) const {
  // pid() gives 0 for a missing file, and kill() with 0 would stop the test's own process group.
  if (int p = pid(node)) kill(p, SIGSTOP);
}

void GaleraCluster::resume(int node) const {
  if (int p = pid(node)) kill(p, SIGCONT);
}

bool GaleraCluster::restore() const {
  bool ok = true;
  for (int n = 1; n <= kNodes; ++n) {
    // A node stopped by SIGSTOP still exists but cannot answer, so it must continue before
    // isolate() talks to it.
    resume(n);
    int p = pid(n);
    // Signal 0 delivers nothing and only tests whether the process exists.
    if (p > 0 && kill(p, 0) == 0) {
      isolate(n, false);
    } else {
      ok = start(n) && ok;
    }
  }
  // The wait stands before "&& ok" so that one failed node does not skip the waits for the others.
  for (int n = 1; n <= kNodes; ++n) ok = wait_synced(n, 90) && ok;
  // Checked in a second round, since a node can be synced before the last one has joined.
  for (int n = 1; n <= kNodes; ++n) ok = wait_size(n, kNodes, 60) && ok;
  return ok;
}

// The name is put into the SQL unquoted, so it must be a plain identifier. An existing database of
// that name is lost.
bool GaleraCluster::make_database(const std::string &db) const {
  if (!sql(1, "", "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db)) return false;
  std::string cmd = "mariadb --no-defaults --socket=" + shell_quote(socket(1)) +
                    " --user=root " + shell_quote(db) + " < " +
                    shell_quote(source_path("db/schema.sql"));
  if (std::system(cmd.c_str()) != 0) return false;
  // The StatsDef row is written last and so serves as the marker: Galera commits in the same order
  // on every node, so where it is visible, the schema and the settings are too.
  if (!sql(1, db,
           "INSERT INTO SystemSettings (`key`, value) VALUES ('RegistrationMode', 'auto');"
           "INSERT INTO StatsDef (id, oid, name) VALUES (1, '1.3.6.1.2.1.1.3', 'uptime')"))
    return false;
  // Replication is synchronous at commit, applying on the others is not.
  for (int n = 2; n <= kNodes; ++n) {
    if (!wait_until(30, [&] {
          auto r = query(n, db, "SELECT COUNT(*) FROM StatsDef");
          return !r.empty() && r[0][0] == "1";
        }))
      return false;
  }
  return true;
}

std::vector<std::vector<std::string>> GaleraCluster::stats_rows(int node,
                                                                const std::string &db) const {
  // Without ORDER BY the rows come in no fixed order.
  return query(node, db, "SELECT CAST(value AS SIGNED), UNIX_TIMESTAMP(time) FROM Stats");
}

std::string GaleraCluster::error_log(int node, size_t bytes) const {
  std::string log = read_file(dir_ + "/node" + std::to_string(node) + "/error.log");
  // The cut is by bytes, so the first line may be partial. With npos the whole log is returned,
  // which the offsets of log_marks() rely on.
  return log.size() > bytes ? log.substr(log.size() - bytes) : log;
}

namespace {

// The last `max_lines` lines of `text` that `keep` takes (cut to 300
// characters), each after `prefix`, one a line.
template <typename Keep>
std::string last_lines(const std::string &text, Keep keep, size_t max_lines,
                       const std::string &prefix = "") {
  std::istringstream in(text);
  std::deque<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!keep(line)) continue;
    lines.push_back(line.substr(0, 300));
    // Dropping the oldest line after each addition bounds the memory: with a limit of 30, the 31st
    // match pushes out the first.
    if (lines.size() > max_lines) lines.pop_front();
  }
  std::string out;
  for (const auto &l : lines) out += prefix + l + "\n";
  return out;
}

bool says(const std::string &line, const char *text) {
  return line.find(text) != std::string::npos;
}

}  // namespace

std::vector<size_t> GaleraCluster::log_marks() const {
  std::vector<size_t> marks;
  for (int n = 1; n <= kNodes; ++n) marks.push_back(error_log(n, std::string::npos).size());
  return marks;
}

std::string GaleraCluster::notable_lines_since(const std::vector<size_t> &marks,
                                               size_t max_lines) const {
  std::string out;
  for (int n = 1; n <= kNodes; ++n) {
    const std::string log = error_log(n, std::string::npos);
    // A node without a mark is read from the start of its log: with two marks, node 3 gets 0.
    const size_t from = n - 1 < static_cast<int>(marks.size()) ? marks[n - 1] : 0;
    // A log now shorter than its mark yields nothing; substr() would throw for an offset past the
    // end.
    const std::string since = from < log.size() ? log.substr(from) : std::string();
    const std::string name = "node" + std::to_string(n) + ": ";
    out += last_lines(
        since,
        [](const std::string &line) {
          // The aborted connections are warnings themselves, so they are excluded first, or they
          // could crowd the others out of the limit.
          return !says(line, "Aborted connection") &&
                 (says(line, "[Warning]") || says(line, "[ERROR]") || says(line, "BF lock wait"));
        },
        max_lines, name);
    // Counted over the whole new part, not just the lines kept above.
    if (long aborted = count_lines(since, "Aborted connection"))
      out += name + std::to_string(aborted) + " aborted connections\n";
  }
  return out;
}

std::string notable_web_lines(const std::string &error_log, size_t max_lines) {
  return last_lines(
      error_log,
      [](const std::string &line) {
        bool notable = false;
        // The colon and bracket match Apache's "[core:error]" form whichever module wrote the
        // line.
        for (const char *level : {":warn]", ":error]", ":crit]", ":alert]", ":emerg]"})
          notable = notable || says(line, level);
        // The tracked fleet's heartbeats leave out most sections on purpose.
        return notable && !says(line, "not found in hb from device");
      },
      max_lines);
}

std::string failure_report(const GaleraCluster &cluster, const std::vector<size_t> &marks,
                           const std::vector<std::string> &web_logs) {
  std::string out = "nodes since the test began:\n" + cluster.notable_lines_since(marks);
  // Numbers follow the position, so with the second of three texts empty the report names servers
  // 1 and 3.
  for (size_t i = 0; i < web_logs.size(); ++i)
    if (!web_logs[i].empty())
      out += "web server " + std::to_string(i + 1) + ":\n" + notable_web_lines(web_logs[i]);
  return out;
}

Haproxy::Haproxy(const GaleraCluster &cluster) {
  std::string cmd = source_path("tests/support/haproxy.sh") + " start " +
                    shell_quote(tmp_.path()) + " " + shell_quote(cluster.dir());
  // On failure port_ stays 0, which running() reports as false.
  if (std::system(cmd.c_str()) != 0) return;
  std::ifstream in(tmp_.path() + "/port");
  in >> port_;
}

// The body runs before tmp_ is destroyed, so the script is still given an existing folder.
Haproxy::~Haproxy() { stop(); }

void Haproxy::stop() {
  if (port_ <= 0) return;
  std::system((source_path("tests/support/haproxy.sh") + " stop " + shell_quote(tmp_.path()))
                  .c_str());
  // Makes a second call do nothing, such as the destructor's after an explicit stop().
  port_ = 0;
}

std::string Haproxy::params(const std::string &db) const {
  return "host=127.0.0.1,port=" + std::to_string(port_) + ",user=root,dbname=" + db;
}

std::map<std::string, std::string> Haproxy::states() const {
  std::map<std::string, std::string> out;
  std::istringstream in(command_output(source_path("tests/support/haproxy.sh") + " status " +
                                   shell_quote(tmp_.path()) + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    // Only the first space splits, so "node1 UP 1/3" gives the state "UP 1/3".
    auto sp = line.find(' ');
    if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

bool Haproxy::wait_state(int node, const std::string &state, double timeout_s) const {
  const std::string name = "node" + std::to_string(node);
  // Compares the beginning only: "UP" also accepts "UP 1/3". A backend not listed reads as "".
  return wait_until(timeout_s, [&] { return states()[name].rfind(state, 0) == 0; });
}

std::string Haproxy::log() const { return read_file(tmp_.path() + "/haproxy.log"); }

int busiest_node(const GaleraCluster &cluster, const std::string &db) {
  int best = 1;
  // Starting below zero lets node 1 win even with no connections. Ties go to the lower number:
  // counts of 2, 5 and 5 give node 2.
  long most = -1;
  for (int n = 1; n <= GaleraCluster::kNodes; ++n) {
    auto r = cluster.query(n, "",
                           "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                               db + "' AND ID <> CONNECTION_ID()");
    // A node that returns no row counts as having no connections.
    long c = r.empty() ? 0 : atol(r[0][0].c_str());
    if (c > most) {
      most = c;
      best = n;
    }
  }
  return best;
}

}  // namespace zelk_test
