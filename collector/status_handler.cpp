// The status location of mod_zelk: how the collector is doing, for people
// and for monitoring. Enable it on a location of your choice and keep it to
// the operator's addresses:
//
//   <Location /zelk-status>
//     SetHandler zelk-status
//     Require ip 127.0.0.1 10.0.0.0/8
//   </Location>
//
// GET /zelk-status                    an HTML page
// GET /zelk-status?auto               "Key: value" lines, totals of all servers
// GET /zelk-status?format=prometheus  the Prometheus text format (also chosen
//                                     by "Accept: text/plain; version=0.0.4")
//
// The counters come from the shared block of status_metrics.h and cover every
// process and thread of the web server; the database places are read from the
// gate's semaphore, the queue figures from a bounded scan of each queue
// directory at request time. Nothing here shows device data or database
// parameters.
#include "status_handler.h"

#include <http_config.h>
#include <http_log.h>
#include <http_protocol.h>
#include <ap_mpm.h>

#include <apr_file_info.h>
#include <apr_lib.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <apr_time.h>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "collector.h"
#include "db_gate.h"
#include "queue_format.h"
#include "status_metrics.h"

// Start-up, run in the parent, counts the server records that matter, creates the shared counter
// block for that many servers plus a table of process slots, and then adds each record under a
// distinct name; each child later attaches itself to a process slot. A request for the status
// location is answered from one snapshot: the format is chosen first, read_view gathers counters,
// gate figures, queue scans and process slots into a status_view, and one of three writers prints
// it. The writers take their figures from that snapshot alone, so the numbers within an answer
// belong together. The block has to be created before servers can be added to it.
APLOG_USE_MODULE(zelk);

namespace {

constexpr char kHandlerName[] = "zelk-status";
// The version here is the same one format_of looks for in the Accept header; the two belong
// together when the exposition format changes.
constexpr char kPrometheusType[] = "text/plain; version=0.0.4; charset=utf-8";
// A queue directory holds a few hundred files at most in normal work; a scan
// stops here so that a status request stays cheap whatever lies there.
constexpr int kQueueScanLimit = 100000;
// Process slots beyond the server limit: a child that is ending (its
// connections still open) and its replacement both hold one for a while.
constexpr int kSpareProcessSlots = 16;
// The bucket bounds as label values, written as the client libraries write them.
constexpr const char *kLatencyLabels[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                          "0.5",   "1.0",  "2.5",   "5.0",  "10.0"};
// There is one label fewer than there are buckets because the last bucket has no upper bound and
// is printed as +Inf. With the 11 labels above, kLatencyBuckets has to be 12; adding a bound
// without its label stops the build here rather than shifting every label.
static_assert(sizeof kLatencyLabels / sizeof kLatencyLabels[0] == kLatencyBuckets - 1,
              "a label for every bound");

collector_server *server_record(server_rec *s) {
  return static_cast<collector_server *>(ap_get_module_config(s->module_config, &zelk_module));
}

// The server records that count: the main server's and each virtual host's
// with directives of its own (the others use the main server's), each once.
template <typename F>
void for_each_record(server_rec *main_server, F f) {
  // A virtual host without directives of this module shares the main server's record, so its
  // pointer compares equal and it is skipped. The main server itself is visited even when nothing
  // was configured in it, which means the callback runs at least once.
  collector_server *main_srv = server_record(main_server);
  for (server_rec *s = main_server; s; s = s->next) {
    collector_server *srv = server_record(s);
    if (s != main_server && (srv == main_srv || !srv->configured)) continue;
    f(s, &srv->config);
  }
}

// Builds "host:port". The port of the first address wins over the server's own port, which serves
// when there is no address or its port is 0; with neither, the bare host name is returned. Two
// servers can get the same label, and status_post_config then tells them apart.
const char *server_label(apr_pool_t *pool, server_rec *s) {
  const char *host = s->server_hostname ? s->server_hostname : "";
  unsigned port = s->addrs && s->addrs->host_port ? s->addrs->host_port : s->port;
  return port ? apr_psprintf(pool, "%s:%u", host, port) : host;
}

// Queue directory figures, read at request time.
struct queue_figures {
  bool readable = false;
  bool truncated = false;  // the scan stopped at kQueueScanLimit entries
  apr_uint64_t files = 0;
  apr_uint64_t bytes = 0;
  apr_time_t oldest = 0;  // least recent modification time of a queue file; 0: none
};

// Walks one queue directory and sums up the files whose names queue_name_matches accepts. A null
// or unopenable directory returns the initial values with readable false, so a caller can tell it
// from an empty queue, which has readable true and 0 files.
queue_figures scan_queue(apr_pool_t *pool, const char *dir) {
  queue_figures q;
  apr_dir_t *d = nullptr;
  if (!dir || apr_dir_open(&d, dir, pool) != APR_SUCCESS) return q;
  q.readable = true;
  apr_finfo_t fi;
  // Counts each directory entry, matching or not, since it is the number of reads that costs time.
  // A directory full of foreign files therefore reaches the limit too.
  for (int seen = 0;; ++seen) {
    if (seen == kQueueScanLimit) {
      q.truncated = true;
      break;
    }
    apr_status_t rv = apr_dir_read(&fi, APR_FINFO_NAME | APR_FINFO_SIZE | APR_FINFO_MTIME, d);
    // APR_INCOMPLETE means that some of the requested fields could not be had, for example because
    // the submitter removed the file during the scan. The entry is still used, and the valid bits
    // tested below decide which fields count. Any other status, the end of the directory included,
    // ends the loop.
    if (rv != APR_SUCCESS && rv != APR_INCOMPLETE) break;
    if (!(fi.valid & APR_FINFO_NAME) || !fi.name || !queue_name_matches(fi.name)) continue;
    ++q.files;
    if ((fi.valid & APR_FINFO_SIZE) && fi.size > 0) q.bytes += static_cast<apr_uint64_t>(fi.size);
    // As 0 stands for no file yet, the first valid time is taken as it is; a plain minimum would
    // keep the 0 for good.
    if ((fi.valid & APR_FINFO_MTIME) && (q.oldest == 0 || fi.mtime < q.oldest)) q.oldest = fi.mtime;
  }
  apr_dir_close(d);
  return q;
}

// Everything one answer shows, read once.
struct server_view {
  status_server_counts counts;
  int places = 0;  // the limit; 0: none
  int places_in_use = 0;
  int places_waiting = 0;
  queue_figures queue;
  bool queue_shared = false;  // an earlier record has the same queue directory
};

// The totals cover all server records. The connection sums come from the process slots instead,
// because connections are counted per child process and not per server.
struct status_view {
  apr_time_t now = 0;
  apr_time_t start = 0;
  std::vector<server_view> servers;
  std::vector<status_process_counts> processes;
  apr_uint64_t totals[kStatusCounters] = {};
  apr_uint64_t latency_count = 0;
  apr_uint64_t latency_sum_us = 0;
  int places = 0, places_in_use = 0, places_waiting = 0;
  std::int64_t connections_open = 0, connections_in_use = 0;
  queue_figures queue;  // over the distinct directories
};

// Takes the snapshot that the writers print. Building it allocates, so it can throw;
// status_handler calls it inside its try block and before any output.
status_view read_view(apr_pool_t *pool) {
  status_view v;
  // One clock reading serves the uptime and every queue age, so they do not drift apart while the
  // directories are scanned.
  v.now = apr_time_now();
  v.start = status_start_time();
  int n = status_server_count();
  v.servers.resize(n);
  for (int i = 0; i < n; ++i) {
    server_view &sv = v.servers[i];
    // A server that cannot be read keeps its initial values and adds nothing to the totals, but
    // its element stays, so the index in v.servers remains the server's index in the shared block.
    if (!status_read_server(i, &sv.counts)) continue;
    const hb_config *cfg = sv.counts.config;
    // Without a gate the three figures stay 0, which the output describes as no limit.
    if (const db_gate *gate = collector_server_of(cfg)->gate) {
      sv.places = db_gate_places(gate);
      sv.places_in_use = db_gate_in_use(gate);
      sv.places_waiting = db_gate_waiting(gate);
    }
    // Looks for an earlier server with the same queue path, compared as text, and stops at the
    // first match. The server still gets its own scan and its own row; only the totals leave it
    // out. With two servers on one directory of 3 files, each row shows 3 and the total shows 3,
    // not 6.
    for (int j = 0; j < i && !sv.queue_shared; ++j)
      sv.queue_shared = cfg->queue_path && v.servers[j].counts.config->queue_path &&
                        std::strcmp(cfg->queue_path, v.servers[j].counts.config->queue_path) == 0;
    sv.queue = scan_queue(pool, cfg->queue_path);
    for (int c = 0; c < kStatusCounters; ++c) v.totals[c] += sv.counts.counters[c];
    // The number of timed heartbeats is not stored separately but is the sum of the buckets, each
    // of which holds only its own interval. Bucket counts of 3, 2 and 5 give 10.
    for (int b = 0; b < kLatencyBuckets; ++b) v.latency_count += sv.counts.latency_buckets[b];
    v.latency_sum_us += sv.counts.latency_sum_us;
    v.places += sv.places;
    v.places_in_use += sv.places_in_use;
    v.places_waiting += sv.places_waiting;
    if (!sv.queue_shared) {
      v.queue.readable |= sv.queue.readable;
      v.queue.truncated |= sv.queue.truncated;
      v.queue.files += sv.queue.files;
      v.queue.bytes += sv.queue.bytes;
      // The least time over the directories, with 0 again meaning no file: a server with an empty
      // queue must not replace a real time.
      if (sv.queue.oldest && (!v.queue.oldest || sv.queue.oldest < v.queue.oldest))
        v.queue.oldest = sv.queue.oldest;
    }
  }
  // The vector first grows to the number of slots so that status_read_processes has room to write,
  // and then shrinks to the number it returned. Its final size is thus the number of processes
  // shown.
  v.processes.resize(status_process_slots());
  v.processes.resize(status_read_processes(v.processes.data(), static_cast<int>(v.processes.size())));
  for (const auto &p : v.processes) {
    v.connections_open += p.connections_open;
    v.connections_in_use += p.connections_in_use;
  }
  return v;
}

// Returns 0 rather than a negative span when the clock was set back or a file carries a time in
// the future. The subtraction is done in whole microseconds before the conversion: 1500000 gives
// 1.5.
double seconds_between(apr_time_t from, apr_time_t to) {
  return to > from ? static_cast<double>(to - from) / APR_USEC_PER_SEC : 0.0;
}

// Without the test an empty queue, whose oldest time is 0, would show an age counted from the
// epoch.
double oldest_age(const status_view &v, const queue_figures &q) {
  return q.oldest ? seconds_between(q.oldest, v.now) : 0.0;
}

// Sums the five causes of an error reply. Queued, dropped and outcome_unknown are left out because
// they tell what became of a heartbeat, not why it got the error reply; counting them as well
// could count one heartbeat twice. A new error cause has to be added here, in kCauses and in the
// rows of the other two writers.
apr_uint64_t errors_of(const apr_uint64_t *counters) {
  apr_uint64_t n = 0;
  for (status_counter c : {status_counter::error_parse, status_counter::error_no_connection,
                           status_counter::error_no_place, status_counter::error_statement,
                           status_counter::error_transaction})
    n += counters[static_cast<int>(c)];
  return n;
}

apr_uint64_t at(const apr_uint64_t *counters, status_counter c) {
  return counters[static_cast<int>(c)];
}

// --- ?auto -----------------------------------------------------------------

void write_auto(request_rec *r, const status_view &v) {
  double up = seconds_between(v.start, v.now);
  const apr_uint64_t *t = v.totals;
  auto line = [r](const char *key, apr_uint64_t value) {
    ap_rprintf(r, "%s: %" APR_UINT64_T_FMT "\n", key, value);
  };
  ap_rprintf(r, "UptimeSeconds: %.0f\n", up);
  line("Heartbeats", at(t, status_counter::received));
  // The mean rate since the counters started, not the present load. An uptime of 0 gives 0 instead
  // of a division by zero.
  ap_rprintf(r, "HeartbeatsPerSec: %.3f\n",
             up > 0 ? static_cast<double>(at(t, status_counter::received)) / up : 0.0);
  line("Answered", at(t, status_counter::answered));
  line("ErrorReplies", errors_of(t));
  line("ErrorsParse", at(t, status_counter::error_parse));
  line("ErrorsNoConnection", at(t, status_counter::error_no_connection));
  line("ErrorsNoPlace", at(t, status_counter::error_no_place));
  line("ErrorsStatement", at(t, status_counter::error_statement));
  line("ErrorsTransaction", at(t, status_counter::error_transaction));
  line("Queued", at(t, status_counter::queued));
  line("Dropped", at(t, status_counter::dropped));
  line("RetriesDeadlock", at(t, status_counter::retry_deadlock));
  line("RetriesCertification", at(t, status_counter::retry_certification));
  line("RetriesLockWait", at(t, status_counter::retry_lock_wait));
  line("RetriesConnection", at(t, status_counter::retry_connection));
  line("OutcomeUnknown", at(t, status_counter::outcome_unknown));
  // The sum is in microseconds: 1500000 over 30 heartbeats is 1.5 s / 30 = 0.050000. Before the
  // first timed heartbeat the value is 0.
  ap_rprintf(r, "LatencyAvgSeconds: %.6f\n",
             v.latency_count ? static_cast<double>(v.latency_sum_us) / APR_USEC_PER_SEC /
                                   static_cast<double>(v.latency_count)
                             : 0.0);
  ap_rprintf(r, "DbPlaces: %d\nDbPlacesInUse: %d\nDbPlacesWaiting: %d\n", v.places,
             v.places_in_use, v.places_waiting);
  ap_rprintf(r, "DbConnectionsOpen: %" APR_INT64_T_FMT "\nDbConnectionsInUse: %" APR_INT64_T_FMT
                "\n",
             v.connections_open, v.connections_in_use);
  line("QueueFiles", v.queue.files);
  line("QueueBytes", v.queue.bytes);
  ap_rprintf(r, "QueueOldestAgeSeconds: %.0f\n", oldest_age(v, v.queue));
  ap_rprintf(r, "Processes: %d\n", static_cast<int>(v.processes.size()));
}

// --- Prometheus ------------------------------------------------------------

// A label value with backslash, double quote and line feed escaped.
std::string label_value(const char *s) {
  // The text format encloses label values in double quotes, so an unescaped quote or line feed in
  // a server name would end the value early and spoil the whole scrape. The name a"b becomes a\"b.
  std::string out;
  for (; *s; ++s) {
    if (*s == '\\' || *s == '"')
      out += '\\', out += *s;
    else if (*s == '\n')
      out += "\\n";
    else
      out += *s;
  }
  return out;
}

// The text format wants the HELP and TYPE lines once per metric, ahead of its samples, and the
// samples of one metric together. That is why the callers below loop over the servers within each
// metric and not over the metrics within each server.
void family(request_rec *r, const char *name, const char *type, const char *help) {
  ap_rprintf(r, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void write_prometheus(request_rec *r, const status_view &v) {
  // Escaped once and used by every metric; labels[i] belongs to v.servers[i]. These strings are
  // built before the first output, so running out of memory here can still become an error status.
  std::vector<std::string> labels;
  for (const auto &sv : v.servers) labels.push_back(label_value(sv.counts.name));
  auto per_server = [&](const char *name, const char *type, const char *help, status_counter c) {
    family(r, name, type, help);
    for (std::size_t i = 0; i < v.servers.size(); ++i)
      ap_rprintf(r, "%s{server=\"%s\"} %" APR_UINT64_T_FMT "\n", name, labels[i].c_str(),
                 v.servers[i].counts.counters[static_cast<int>(c)]);
  };

  family(r, "zelk_start_time_seconds", "gauge",
         "Time the counters started (server start or restart), seconds since the epoch.");
  ap_rprintf(r, "zelk_start_time_seconds %.3f\n", static_cast<double>(v.start) / APR_USEC_PER_SEC);

  per_server("zelk_heartbeats_received_total", "counter", "Heartbeats received.",
             status_counter::received);
  per_server("zelk_heartbeats_answered_total", "counter", "Heartbeats answered with the normal reply.",
             status_counter::answered);

  family(r, "zelk_heartbeat_errors_total", "counter",
         "Heartbeats answered with the error reply, by cause.");
  static const struct {
    status_counter counter;
    const char *cause;
  } kCauses[] = {
      {status_counter::error_parse, "parse"},
      {status_counter::error_no_connection, "no_connection"},
      {status_counter::error_no_place, "no_place"},
      {status_counter::error_statement, "statement"},
      {status_counter::error_transaction, "transaction"},
  };
  // Every cause is printed for every server, zeros included, so that each series exists before its
  // first error and a rate over it can see the first increase.
  for (std::size_t i = 0; i < v.servers.size(); ++i)
    for (const auto &c : kCauses)
      ap_rprintf(r, "zelk_heartbeat_errors_total{server=\"%s\",cause=\"%s\"} %" APR_UINT64_T_FMT "\n",
                 labels[i].c_str(), c.cause, at(v.servers[i].counts.counters, c.counter));

  per_server("zelk_heartbeats_queued_total", "counter",
             "Heartbeats written to the queue for the submitter.", status_counter::queued);
  per_server("zelk_heartbeats_dropped_total", "counter",
             "Heartbeats not queued because the queue reached its size limit.",
             status_counter::dropped);
  per_server("zelk_heartbeat_outcome_unknown_total", "counter",
             "Heartbeats whose connection was lost at COMMIT: queued, and stored twice when "
             "the COMMIT had taken effect.",
             status_counter::outcome_unknown);

  family(r, "zelk_heartbeat_retries_total", "counter",
         "Heartbeat transactions run again, by reason.");
  for (std::size_t i = 0; i < v.servers.size(); ++i) {
    const apr_uint64_t *c = v.servers[i].counts.counters;
    ap_rprintf(r,
               "zelk_heartbeat_retries_total{server=\"%s\",reason=\"deadlock\"} %" APR_UINT64_T_FMT
               "\nzelk_heartbeat_retries_total{server=\"%s\",reason=\"certification\"} "
               "%" APR_UINT64_T_FMT
               "\nzelk_heartbeat_retries_total{server=\"%s\",reason=\"lock_wait\"} "
               "%" APR_UINT64_T_FMT
               "\nzelk_heartbeat_retries_total{server=\"%s\",reason=\"connection\"} "
               "%" APR_UINT64_T_FMT "\n",
               labels[i].c_str(), at(c, status_counter::retry_deadlock), labels[i].c_str(),
               at(c, status_counter::retry_certification), labels[i].c_str(),
               at(c, status_counter::retry_lock_wait), labels[i].c_str(),
               at(c, status_counter::retry_connection));
  }

  family(r, "zelk_heartbeat_duration_seconds", "histogram",
         "Time from a heartbeat's arrival to its reply.");
  for (std::size_t i = 0; i < v.servers.size(); ++i) {
    const status_server_counts &c = v.servers[i].counts;
    // Prometheus buckets are cumulative: each counts everything up to its bound, whereas the
    // shared block counts each interval alone. Stored counts of 3, 2 and 5 are printed as 3, 5 and
    // 10.
    apr_uint64_t cumulative = 0;
    for (int b = 0; b < kLatencyBuckets; ++b) {
      cumulative += c.latency_buckets[b];
      if (b < kLatencyBuckets - 1)
        ap_rprintf(r, "zelk_heartbeat_duration_seconds_bucket{server=\"%s\",le=\"%s\"} %" APR_UINT64_T_FMT
                      "\n",
                   labels[i].c_str(), kLatencyLabels[b], cumulative);
      else
        ap_rprintf(r, "zelk_heartbeat_duration_seconds_bucket{server=\"%s\",le=\"+Inf\"} %" APR_UINT64_T_FMT
                      "\n",
                   labels[i].c_str(), cumulative);
    }
    ap_rprintf(r, "zelk_heartbeat_duration_seconds_sum{server=\"%s\"} %.6f\n", labels[i].c_str(),
               static_cast<double>(c.latency_sum_us) / APR_USEC_PER_SEC);
    // After the loop the running sum equals the +Inf bucket, as the format requires of the count.
    // Taking it from the same variable keeps the two equal by construction.
    ap_rprintf(r, "zelk_heartbeat_duration_seconds_count{server=\"%s\"} %" APR_UINT64_T_FMT "\n",
               labels[i].c_str(), cumulative);
  }

  // Values of differing integer types pass through double so that one format fits them all; whole
  // numbers stay exact up to 2 to the power of 53.
  auto gauge_per_server = [&](const char *name, const char *help, auto value) {
    family(r, name, "gauge", help);
    for (std::size_t i = 0; i < v.servers.size(); ++i)
      ap_rprintf(r, "%s{server=\"%s\"} %.0f\n", name, labels[i].c_str(),
                 static_cast<double>(value(v.servers[i])));
  };
  gauge_per_server("zelk_db_places", "Heartbeats allowed in the database at once; 0: no limit.",
                   [](const server_view &s) { return s.places; });
  gauge_per_server("zelk_db_places_in_use", "Database places taken now, over all processes.",
                   [](const server_view &s) { return s.places_in_use; });
  gauge_per_server("zelk_db_places_waiting", "Heartbeats waiting for a database place now.",
                   [](const server_view &s) { return s.places_waiting; });

  // Labelled by process id, not by server, since each child reports its connections in its own
  // slot. The series of a child goes away when the child no longer has a slot to show.
  family(r, "zelk_db_connections_open", "gauge",
         "Pooled database connections open, per web-server child process.");
  for (const auto &p : v.processes)
    ap_rprintf(r, "zelk_db_connections_open{pid=\"%ld\"} %" APR_INT64_T_FMT "\n",
               static_cast<long>(p.pid), p.connections_open);
  family(r, "zelk_db_connections_in_use", "gauge",
         "Pooled database connections taken by a heartbeat now, per web-server child process.");
  for (const auto &p : v.processes)
    ap_rprintf(r, "zelk_db_connections_in_use{pid=\"%ld\"} %" APR_INT64_T_FMT "\n",
               static_cast<long>(p.pid), p.connections_in_use);

  // These are per-server figures and queue_shared is not consulted: servers with a common
  // directory each report the same files, so adding up over the server label counts them more than
  // once.
  gauge_per_server("zelk_queue_files", "Queue files waiting for the submitter.",
                   [](const server_view &s) { return static_cast<double>(s.queue.files); });
  gauge_per_server("zelk_queue_bytes", "Bytes in the queue files.",
                   [](const server_view &s) { return static_cast<double>(s.queue.bytes); });
  family(r, "zelk_queue_oldest_age_seconds", "gauge",
         "Seconds since the least recently written queue file was written; 0: no file.");
  for (std::size_t i = 0; i < v.servers.size(); ++i)
    ap_rprintf(r, "zelk_queue_oldest_age_seconds{server=\"%s\"} %.0f\n", labels[i].c_str(),
               oldest_age(v, v.servers[i].queue));
  gauge_per_server("zelk_queue_scan_truncated",
                   "1 when the queue directory held more entries than one status scan reads.",
                   [](const server_view &s) { return s.queue.truncated ? 1 : 0; });
}

// --- HTML ------------------------------------------------------------------

void write_html(request_rec *r, const status_view &v) {
  // The page shows the same snapshot as the other formats, but gives times in milliseconds and a
  // rate for each counter. All rates are means since the counters started.
  double up = seconds_between(v.start, v.now);
  auto rate = [up](apr_uint64_t n) { return up > 0 ? static_cast<double>(n) / up : 0.0; };
  const apr_uint64_t *t = v.totals;
  // APR_RFC822_DATE_LEN includes the terminating zero, and apr_rfc822_date writes the time in GMT.
  char started[APR_RFC822_DATE_LEN];
  apr_rfc822_date(started, v.start);
  ap_rputs("<!DOCTYPE html>\n<html><head><title>zelk collector status</title>\n"
           "<style>table{border-collapse:collapse}td,th{border:1px solid #999;padding:2px 6px;"
           "text-align:right}th{background:#eee}td:first-child{text-align:left}</style>\n"
           "</head><body>\n<h1>zelk collector status</h1>\n",
           r);
  ap_rprintf(r, "<p>Counting since %s (%.0f s). Counts cover every process and thread of the web "
                "server.</p>\n",
             started, up);
  ap_rputs("<table>\n<tr><th>What</th><th>Count</th><th>Per second</th></tr>\n", r);
  auto row = [&](const char *what, apr_uint64_t n) {
    ap_rprintf(r, "<tr><td>%s</td><td>%" APR_UINT64_T_FMT "</td><td>%.3f</td></tr>\n", what, n,
               rate(n));
  };
  row("Heartbeats received", at(t, status_counter::received));
  row("Answered normally", at(t, status_counter::answered));
  row("Error reply: parse error", at(t, status_counter::error_parse));
  row("Error reply: no database connection", at(t, status_counter::error_no_connection));
  row("Error reply: no database place in time", at(t, status_counter::error_no_place));
  row("Error reply: statement failed", at(t, status_counter::error_statement));
  row("Error reply: transaction failed", at(t, status_counter::error_transaction));
  row("Queued", at(t, status_counter::queued));
  row("Dropped by the queue size limit", at(t, status_counter::dropped));
  row("Retries after a deadlock", at(t, status_counter::retry_deadlock));
  row("Retries after a certification conflict", at(t, status_counter::retry_certification));
  row("Retries after a lock wait timeout", at(t, status_counter::retry_lock_wait));
  row("Retries after a lost connection", at(t, status_counter::retry_connection));
  row("Outcome unknown at commit (queued)", at(t, status_counter::outcome_unknown));
  ap_rputs("</table>\n", r);
  // Microseconds divided by 1000 give milliseconds: 1500000 over 30 heartbeats is 50.0 ms. The
  // queue figures are those over distinct directories, so they can be less than the sum of the
  // server rows below.
  ap_rprintf(r, "<p>Mean heartbeat time: %.1f ms. Database places in use: %d of %d, waiting: %d. "
                "Queue: %" APR_UINT64_T_FMT " files, %" APR_UINT64_T_FMT
                " bytes, oldest written %.0f s ago%s.</p>\n",
             v.latency_count ? static_cast<double>(v.latency_sum_us) / 1000.0 /
                                   static_cast<double>(v.latency_count)
                             : 0.0,
             v.places_in_use, v.places, v.places_waiting, v.queue.files, v.queue.bytes,
             oldest_age(v, v.queue), v.queue.truncated ? " (scan cut short)" : "");

  ap_rputs("<h2>Servers</h2>\n<table>\n<tr><th>Server</th><th>Received</th><th>Answered</th>"
           "<th>Errors</th><th>Queued</th><th>Dropped</th><th>Retries</th><th>Mean ms</th>"
           "<th>Places in use</th><th>Waiting</th><th>Queue files</th><th>Queue bytes</th></tr>\n",
           r);
  for (const auto &sv : v.servers) {
    const apr_uint64_t *c = sv.counts.counters;
    // The server's own number of timed heartbeats, summed from its buckets, as the divisor of its
    // mean; it is not the received count, which may include heartbeats still being worked on.
    apr_uint64_t n = 0;
    for (int b = 0; b < kLatencyBuckets; ++b) n += sv.counts.latency_buckets[b];
    // The server name comes from the configuration and is escaped for HTML here, where label_value
    // does it for Prometheus. The other cells are numbers. Retries are the sum of the four reasons
    // that the first table lists one by one.
    ap_rprintf(r,
               "<tr><td>%s</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT
               "</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT
               "</td><td>%" APR_UINT64_T_FMT "</td><td>%.1f</td><td>%d / %d</td><td>%d</td><td>%" APR_UINT64_T_FMT
               "</td><td>%" APR_UINT64_T_FMT "</td></tr>\n",
               ap_escape_html(r->pool, sv.counts.name), at(c, status_counter::received),
               at(c, status_counter::answered), errors_of(c), at(c, status_counter::queued),
               at(c, status_counter::dropped),
               at(c, status_counter::retry_deadlock) + at(c, status_counter::retry_certification) +
                   at(c, status_counter::retry_lock_wait) + at(c, status_counter::retry_connection),
               n ? static_cast<double>(sv.counts.latency_sum_us) / 1000.0 / static_cast<double>(n)
                 : 0.0,
               sv.places_in_use, sv.places, sv.places_waiting, sv.queue.files, sv.queue.bytes);
  }
  ap_rputs("</table>\n<h2>Processes</h2>\n<p>Pooled database connections of each child process, "
           "from the process's own slot in the shared counters.</p>\n<table>\n"
           "<tr><th>Process</th><th>Connections open</th><th>In use</th></tr>\n",
           r);
  for (const auto &p : v.processes)
    ap_rprintf(r, "<tr><td>%ld</td><td>%" APR_INT64_T_FMT "</td><td>%" APR_INT64_T_FMT "</td></tr>\n",
               static_cast<long>(p.pid), p.connections_open, p.connections_in_use);
  ap_rputs("</table>\n</body></html>\n", r);
}

enum class status_format { html, plain, prometheus };

// True when the query string holds `arg` as one of its &-separated items.
bool has_arg(const char *args, const char *arg) {
  // Compares whole items, with case and without decoding. In "refresh=5&auto" the first item has
  // length 9 and is passed over, and the second matches "auto"; "automatic" and "auto=1" do not
  // match. A trailing & leaves an empty rest, which ends the loop.
  if (!args) return false;
  std::size_t len = std::strlen(arg);
  for (const char *p = args; *p;) {
    const char *end = std::strchr(p, '&');
    std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (n == len && std::strncmp(p, arg, len) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

// The query string wins over the Accept header, and format=prometheus wins over auto when both are
// given. Anything not recognised gets the HTML page.
status_format format_of(request_rec *r) {
  if (has_arg(r->args, "format=prometheus")) return status_format::prometheus;
  if (has_arg(r->args, "auto")) return status_format::plain;
  const char *accept = apr_table_get(r->headers_in, "Accept");
  // The type and the version are looked for separately because spacing and further parameters vary
  // between clients. A scraper that lists several types is recognised when text/plain and
  // version=0.0.4 both occur; a browser's header has no such version and falls through to HTML.
  if (accept && ap_strcasestr(accept, "text/plain") && std::strstr(accept, "version=0.0.4"))
    return status_format::prometheus;
  return status_format::html;
}

}  // namespace

// Runs in the parent before the children are forked, so they all inherit the same block. The
// records are walked twice because the block's size must be known before the first server is
// added. The block is created from pconf, the pool that is cleared on a restart.
int status_post_config(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *ptemp, server_rec *main_server) {
  int servers = 0;
  for_each_record(main_server, [&servers](server_rec *, hb_config *) { ++servers; });
  int limit = 0;
  if (ap_mpm_query(AP_MPMQ_HARD_LIMIT_DAEMONS, &limit) != APR_SUCCESS || limit < 1) limit = 16;
  // Twice the limit leaves room for old children that are still finishing beside their
  // replacements. With the fallback of 16 this makes 16 * 2 + 16 = 48 slots.
  apr_status_t rv = status_metrics_create(pconf, servers, limit * 2 + kSpareProcessSlots);
  if (rv != APR_SUCCESS) {
    ap_log_error(APLOG_MARK, APLOG_ERR, rv, main_server,
                 "Cannot create the shared status counters, status counting is off");
    // OK and not an error: a failing post-config hook would keep the web server from starting, and
    // heartbeats matter more than their counters.
    return OK;
  }
  for_each_record(main_server, [ptemp](server_rec *s, hb_config *cfg) {
    // Names must differ: they are the label that tells servers apart.
    const char *base = server_label(ptemp, s);
    const char *name = base;
    // Tries the plain label first and then numbered ones against the servers added so far: three
    // servers labelled a:80 become a:80, a:80#2 and a:80#3. The loop ends because only finitely
    // many names are taken. Later servers get the numbers, so their order in the configuration
    // decides which label each one has.
    for (int k = 2;; ++k) {
      bool taken = false;
      status_server_counts seen;
      for (int i = 0; i < status_server_count() && !taken; ++i)
        taken = status_read_server(i, &seen) && std::strcmp(seen.name, name) == 0;
      if (!taken) break;
      name = apr_psprintf(ptemp, "%s#%d", base, k);
    }
    status_add_server(cfg, name);  // result ignored: only APR_EEXIST, a record counted once
  });
  return OK;
}

void status_child_init(apr_pool_t *pchild, server_rec *) {
  // Called once in each new child, ahead of the collector's own child start-up, so that the slot
  // is there when the first connections are opened. A full table costs only the display of this
  // child's connections; the child goes on serving.
  apr_status_t rv = status_attach_process();
  if (rv == APR_ENOSPC)
    ap_log_perror(APLOG_MARK, APLOG_WARNING, rv, pchild,
                  "No status slot left for this process, its connections are not shown");
}

int status_handler(request_rec *r) {
  // The web server offers a request to the handlers in turn, so one meant for another handler must
  // be declined, not refused.
  if (!r->handler || std::strcmp(r->handler, kHandlerName) != 0) return DECLINED;
  // Set before the method test because the web server builds the Allow header of a 405 answer from
  // it. HEAD arrives as M_GET with header_only set and so passes the test.
  r->allowed = (AP_METHOD_BIT << M_GET);
  if (r->method_number != M_GET) return HTTP_METHOD_NOT_ALLOWED;
  status_format format = format_of(r);
  ap_set_content_type(r, format == status_format::prometheus ? kPrometheusType
                         : format == status_format::plain    ? "text/plain; charset=utf-8"
                                                             : "text/html; charset=utf-8");
  // The table keeps the pointers without copying, which suits string literals. The header makes
  // caches ask again instead of showing old counts.
  apr_table_setn(r->headers_out, "Cache-Control", "no-cache");
  // A HEAD request gets the same headers as GET but skips the queue scans, which are the costly
  // part.
  if (r->header_only) return OK;
  try {
    // The whole view is read before the first byte is written, so a failure here can still be
    // answered with status 500 instead of a page cut off in the middle.
    status_view view = read_view(r->pool);
    switch (format) {
      case status_format::prometheus:
        write_prometheus(r, view);
        break;
      case status_format::plain:
        write_auto(r, view);
        break;
      case status_format::html:
        write_html(r, view);
        break;
    }
  } catch (const std::exception &e) {
    // Out of memory for the view: nothing may cross back into the web server.
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "Status page failed: %s", e.what());
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  return OK;
}
