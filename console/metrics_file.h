// Metrics of a console program, the way of programs without HTTP: a file in
// the Prometheus text format that a node exporter's textfile collector (or
// anything else) reads. The path is the operator's (configuration key
// kConfigMetricsFile); it should end in ".prom" and lie in the collector's
// folder.
//
// The file is replaced whole: the text goes to a temporary file in the same
// folder ("<path>.<pid>.tmp", which the textfile collector ignores), is
// synced, and is renamed over the path, then the folder is synced. A reader
// sees the old file or the new one, never a part. At most one write a
// second, unless forced (the program's last write before it ends, or the end
// of a pass).
//
// A metrics_file is used by one thread at a time; the counts it writes are
// the caller's (atomic counters where several threads count).
#pragma once

#include <apr_errno.h>
#include <apr_time.h>

#include <string>
#include <vector>

// Configuration file key of the metrics file's path; without it no file.
inline constexpr char kConfigMetricsFile[] = "zelkMetricsFile";

// One sample of one family. Families are written in the order given; a
// family's HELP and TYPE lines come before its first sample, and the samples
// of one family must be given one after the other.
struct metric_sample {
  std::string name;    // "zelk_..."; [a-zA-Z_:][a-zA-Z0-9_:]*
  const char *type;    // "counter" or "gauge"
  const char *help;    // one line
  double value;
  std::string labels;  // "" or the inside of the braces: key="value",...
};

// The Prometheus text of `samples`: "# HELP", "# TYPE", then "name{labels}
// value" lines; whole numbers without a fraction. Help texts have backslash
// and line feed escaped. Pure.
std::string format_metrics(const std::vector<metric_sample> &samples);

// A label value with backslash, double quote and line feed escaped. Pure.
std::string metric_label_value(const std::string &value);

// Replaces the file at `path` with `text` as described above (mode 0644).
// Returns 0, or the status of the step that failed (the temporary file is
// then removed and the old file left as it was).
apr_status_t write_file_atomically(const std::string &path, const std::string &text);

class metrics_file {
 public:
  // An empty path: off, every update does nothing.
  explicit metrics_file(std::string path);

  bool enabled() const { return !path_.empty(); }
  const std::string &path() const { return path_; }

  // Writes `samples` when forced or when a second has passed since the last
  // write (by `now`); otherwise nothing. Returns 0 when written or skipped,
  // or the failed write's status (the next update tries again).
  apr_status_t update(const std::vector<metric_sample> &samples, apr_time_t now,
                      bool force = false);

  // Writes done so far (for tests and logs).
  int writes() const { return writes_; }

 private:
  std::string path_;
  apr_time_t last_ = 0;
  bool written_ = false;
  int writes_ = 0;
};
