// Support of the cluster tests: the three-node Galera cluster that the
// `galera` CTest fixture starts (tests/support/galera.sh, folder in
// $ZELK_GALERA_DIR), and HAProxy in front of it with the shipped
// configuration (tests/support/haproxy.sh). Nodes are numbered 1 to 3.
//
// Tests share one cluster and run one at a time (a CTest resource lock). A
// test that kills, stops or isolates a node calls restore() at its end (the
// constructor of ClusterTest does it at the start too), so the next test finds
// three synced nodes. Not thread-safe unless said otherwise.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fault_support.h"
#include "test_db.h"

namespace zelk_test {

class GaleraCluster {
 public:
  GaleraCluster();
  static constexpr int kNodes = 3;

  const std::string &dir() const { return dir_; }
  int port(int node) const;  // client port on 127.0.0.1
  std::string socket(int node) const;
  // apr_dbd parameters for `db` on one node over TCP (the web server's
  // children do not run as root, the nodes' sockets are in their folders).
  std::string params(int node, const std::string &db) const;

  // Runs statements on a node with the command-line client; false on failure.
  // Thread-safe.
  bool sql(int node, const std::string &db, const std::string &statements) const;
  // Rows of a query, columns split at tabs. Thread-safe.
  std::vector<std::vector<std::string>> query(int node, const std::string &db,
                                              const std::string &statement) const;
  // One global status value of a node ("" when it does not answer).
  std::string status(int node, const std::string &name) const;
  // Synced (wsrep_local_state 4) in the primary component.
  bool synced(int node) const;
  bool wait_synced(int node, double timeout_s) const;
  // Waits until `node` sees a primary component of `size` nodes.
  bool wait_size(int node, int size, double timeout_s) const;

  bool kill9(int node) const;   // SIGKILL
  bool stop(int node) const;    // clean shutdown
  bool start(int node) const;   // start and join; waits until synced
  // Cuts the node off the others' group communication (and back): alone, it
  // leaves the primary component.
  bool isolate(int node, bool on) const;
  int pid(int node) const;
  void pause(int node) const;   // SIGSTOP
  void resume(int node) const;  // SIGCONT

  // Every node running, joined and synced again.
  bool restore() const;

  // Database `db` from db/schema.sql with the tracked fleet's needs
  // (automatic registration, statistics definition 1), made through node 1
  // and waited for on every node.
  bool make_database(const std::string &db) const;
  // Stats of `db` on `node` as rows for match_figures.
  std::vector<std::vector<std::string>> stats_rows(int node, const std::string &db) const;
  // The node's error log, its last `bytes`.
  std::string error_log(int node, size_t bytes = 6000) const;
  // How long each node's error log is now (index 0 is node 1).
  std::vector<size_t> log_marks() const;
  // What the nodes logged since `marks` beyond notes: the warnings and
  // errors, and the InnoDB notes of a replication applier waiting long for a
  // lock ("BF lock wait long"); the "Aborted connection" warnings only
  // counted. At most the last `max_lines` lines a node, each after its
  // node's name. For a failed test's output.
  std::string notable_lines_since(const std::vector<size_t> &marks, size_t max_lines = 30) const;

 private:
  std::string script(const std::string &args) const;
  std::string dir_;
  std::vector<std::map<std::string, int>> ports_;
};

// The warnings and errors of a web server's error log text (its info lines
// and the warnings of sections a heartbeat left out are not shown), at most
// the last `max_lines`. For a failed test's output.
std::string notable_web_lines(const std::string &error_log, size_t max_lines = 30);

// For a failed test's output: the nodes' lines since `marks`
// (notable_lines_since) and each web server's notable lines, from the texts
// of their error logs (an empty text is left out).
std::string failure_report(const GaleraCluster &cluster, const std::vector<size_t> &marks,
                           const std::vector<std::string> &web_logs);

// HAProxy with db/galera/haproxy.cfg in a temporary folder, the cluster's
// nodes as its backends. Stopped by the destructor.
class Haproxy {
 public:
  explicit Haproxy(const GaleraCluster &cluster);
  ~Haproxy();
  Haproxy(const Haproxy &) = delete;
  Haproxy &operator=(const Haproxy &) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  std::string params(const std::string &db) const;
  // Backend name ("node1") to its state ("UP", "DOWN", "UP 1/3" ...).
  std::map<std::string, std::string> states() const;
  // Waits until node `node`'s state starts with `state`.
  bool wait_state(int node, const std::string &state, double timeout_s) const;
  std::string log() const;
  // The administration socket ("set server galera/node1 state maint").
  std::string stats_socket() const { return tmp_.path() + "/stats.sock"; }
  void stop();

 private:
  TempDir tmp_;
  int port_ = 0;
};

// The node with the most client connections on database `db` (the
// collectors' pooled connections), by its process list.
int busiest_node(const GaleraCluster &cluster, const std::string &db);

}  // namespace zelk_test
