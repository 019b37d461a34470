/*
 * Keeps the monitor's running totals and last-pass figures in one process-wide record and turns
 * them into samples for the metrics file. Tasks add to the totals while a pass runs; the end of a
 * pass then forces an update, while a lease report forces one only when the state changed. Without
 * a file, counting goes on and nothing is written. The record has no lock, so calls must come from
 * one thread.
 */
#include "monitor_metrics.h"

#include <apr_errno.h>

#include <memory>

#include "console_log.h"

namespace {

constexpr int kCounters = static_cast<int>(monitor_counter::count_);

struct monitor_metrics {
  long long counts[kCounters] = {};
  double last_pass_seconds = 0;
  double last_pass_end = 0;  // seconds since the epoch; 0: no pass yet
  // Since -1 equals neither 0 nor 1, the first lease report counts as a change; until then the
  // gauge shows 0.
  int lease_held = -1;       // -1: not known yet
  bool failing = false;
  std::unique_ptr<metrics_file> file;
};

monitor_metrics g_metrics;

void write(bool force) {
  if (!g_metrics.file) return;
  apr_status_t rv = g_metrics.file->update(monitor_metric_samples(), apr_time_now(), force);
  // Told once per run of failures, not at every pass.
  if (rv != APR_SUCCESS && !g_metrics.failing) {
    char err[256];
    log_error("Cannot write the metrics file %s. %s\n", g_metrics.file->path().c_str(),
              apr_strerror(rv, err, sizeof err));
  }
  // A success rearms the message: fail, fail, success, fail logs two errors.
  g_metrics.failing = rv != APR_SUCCESS;
}

}  // namespace

void monitor_count(monitor_counter counter, long n) {
  int c = static_cast<int>(counter);
  // Callers pass statement results unchecked, and a failed one is -1; dropping it keeps the
  // counters from ever going down.
  if (c >= 0 && c < kCounters && n > 0) g_metrics.counts[c] += n;
}

void monitor_metrics_open(const std::string &path) {
  g_metrics.file = path.empty() ? nullptr : std::make_unique<metrics_file>(path);
}

std::vector<metric_sample> monitor_metric_samples() {
  auto count = [](monitor_counter c) {
    return static_cast<double>(g_metrics.counts[static_cast<int>(c)]);
  };
  // Samples sharing a name stay adjacent, with the same type and help text, and differ only in
  // their label.
  return {
      {"zelk_monitor_passes_total", "counter", "Monitor passes run.", count(monitor_counter::passes),
       ""},
      {"zelk_monitor_last_pass_duration_seconds", "gauge", "How long the last pass took.",
       g_metrics.last_pass_seconds, ""},
      {"zelk_monitor_last_pass_end_time_seconds", "gauge",
       "When the last pass ended, seconds since the epoch; 0: none yet.", g_metrics.last_pass_end,
       ""},
      {"zelk_monitor_hosts_marked_total", "counter",
       "Hosts the liveness pass marked lost or back.", count(monitor_counter::hosts_marked), ""},
      {"zelk_monitor_alarms_raised_total", "counter", "Alarms raised, by kind.",
       count(monitor_counter::up_down_alarms), "kind=\"up_down\""},
      {"zelk_monitor_alarms_raised_total", "counter", "Alarms raised, by kind.",
       count(monitor_counter::warranty_alarms), "kind=\"warranty\""},
      {"zelk_monitor_emails_total", "counter", "Alert e-mails handed to the mailer, by result.",
       count(monitor_counter::emails_sent), "result=\"sent\""},
      {"zelk_monitor_emails_total", "counter", "Alert e-mails handed to the mailer, by result.",
       count(monitor_counter::emails_failed), "result=\"failed\""},
      {"zelk_monitor_pushes_total", "counter", "Push notifications, by result.",
       count(monitor_counter::pushes_sent), "result=\"sent\""},
      {"zelk_monitor_pushes_total", "counter", "Push notifications, by result.",
       count(monitor_counter::pushes_failed), "result=\"failed\""},
      {"zelk_monitor_lease_held", "gauge",
       "1 when this monitor runs the passes (holds the lease or runs without one), else 0.",
       g_metrics.lease_held > 0 ? 1.0 : 0.0, ""},
  };
}

void monitor_metrics_pass_done(apr_time_t start, apr_time_t end) {
  ++g_metrics.counts[static_cast<int>(monitor_counter::passes)];
  // These are wall clock times, so a clock set back during the pass would give a negative
  // duration; it becomes 0. Otherwise 2500000 microseconds give 2.5.
  g_metrics.last_pass_seconds =
      end > start ? static_cast<double>(end - start) / APR_USEC_PER_SEC : 0.0;
  g_metrics.last_pass_end = static_cast<double>(apr_time_sec(end));
  write(true);
}

void monitor_metrics_lease(bool held) {
  // Compared before the new state is stored, or no change would ever be seen.
  bool changed = g_metrics.lease_held != (held ? 1 : 0);
  g_metrics.lease_held = held ? 1 : 0;
  write(changed);
}
