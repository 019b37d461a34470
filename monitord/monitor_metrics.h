// The monitor's metrics file (metrics_file.h; configuration key
// zelkMetricsFile): what its passes did since the start, how long the last
// pass took and when it ended, and whether this monitor holds the lease.
//
// Single-threaded, like the monitor: the tasks count, the loop writes the file
// after every pass (forced) and, while it waits without the lease, at most once
// a second.
#pragma once

#include <apr_time.h>

#include <string>
#include <vector>

#include "metrics_file.h"

enum class monitor_counter : int {
  passes,           // passes run
  hosts_marked,     // hosts whose down state the liveness pass changed (lost or back)
  up_down_alarms,   // 'up_and_down' alarms raised
  warranty_alarms,  // warranty warning and expiry alarms raised
  emails_sent,      // e-mails the mailer accepted
  emails_failed,    // e-mails the mailer could not send
  pushes_sent,      // push notifications delivered
  pushes_failed,    // push notifications not delivered this pass
  count_            // number of counters, not a counter
};

// Adds `n` (nothing for n <= 0: a task's -1 is a failure, not a count).
void monitor_count(monitor_counter counter, long n = 1);

// Where the file goes; empty: no file. Counts are kept either way.
void monitor_metrics_open(const std::string &path);

// Every sample of the file as things stand.
std::vector<metric_sample> monitor_metric_samples();

// A pass ran from `start` to `end`: counted, remembered, and the file written.
void monitor_metrics_pass_done(apr_time_t start, apr_time_t end);

// Whether this monitor may run passes now (holds the lease, or runs without
// one); written at most once a second, or at once when it changed.
void monitor_metrics_lease(bool held);
