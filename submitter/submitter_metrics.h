// The submitter's metrics file (metrics_file.h; configuration key
// zelkMetricsFile): records replayed, set aside and retried since the start,
// and the queue directory as it is now (files, bytes, age of the oldest
// record).
//
// The counts are atomic: every replay thread counts. A thread of its own
// (started by submitter_metrics_start, with the stop signals blocked) writes
// the file once a second, so it stays current while the main loop waits for
// queue files; submitter_metrics_stop writes it a last time.
#pragma once

#include <apr_time.h>

#include <string>
#include <vector>

#include "metrics_file.h"

enum class submitter_counter : int {
  replayed,   // records stored
  set_aside,  // records moved to the rejected file
  retries,    // statement-by-statement replays after the record's transaction failed
  count_      // number of counters, not a counter
};

// Adds one. Thread-safe.
void submitter_count(submitter_counter counter);

// The queue directory's figures: queue files, their bytes, and the age in
// seconds of the oldest record (the request time of the first record of the
// lowest-numbered file; that file's modification time when the record has
// none); 0 without files.
struct submitter_queue_figures {
  double files = 0;
  double bytes = 0;
  double oldest_age = 0;
};
submitter_queue_figures scan_submitter_queue(const std::string &dir, apr_time_t now);

// Every sample of the file, counts and `queue`.
std::vector<metric_sample> submitter_metric_samples(const submitter_queue_figures &queue);

// Starts the writer thread for `path` (empty: nothing happens), scanning
// `queue_dir`; the thread is also stopped at exit(). Returns 0, or the
// status of the thread's creation.
apr_status_t submitter_metrics_start(const std::string &path, const std::string &queue_dir);

// Stops the writer thread after a last, forced write. Idempotent.
void submitter_metrics_stop();
