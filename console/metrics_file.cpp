/*
 * Renders samples as Prometheus text and puts them in a file that is replaced as a whole, so a
 * reader finds either the old content or the new. An update passes its samples through the
 * formatter and then the atomic writer, unless the last successful write is too recent. The time
 * and count of writes change only on success, so a failed update does not delay the next attempt.
 */
#include "metrics_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr apr_interval_time_t kMinInterval = apr_time_from_sec(1);

std::string escape(const char *s, bool quote) {
  std::string out;
  for (; s && *s; ++s) {
    if (*s == '\\')
      out += "\\\\";
    else if (*s == '\n')
      out += "\\n";
    else if (quote && *s == '"')
      out += "\\\"";
    else
      out += *s;
  }
  return out;
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Whole values below the limit print without an exponent, 1500000 as it stands; others get 17
  // digits, enough to read back the same double.
  if (v == std::floor(v) && std::fabs(v) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else
    std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

apr_status_t write_all(int fd, const char *data, std::size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return APR_FROM_OS_ERROR(errno);
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return APR_SUCCESS;
}

std::string folder_of(const std::string &path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string metric_label_value(const std::string &value) { return escape(value.c_str(), true); }

std::string format_metrics(const std::vector<metric_sample> &samples) {
  std::string out;
  const std::string *family = nullptr;
  for (const auto &s : samples) {
    // Compares with the preceding sample alone, so samples of one name must be adjacent or their
    // header lines repeat.
    if (!family || *family != s.name) {
      out += "# HELP " + s.name + " " + escape(s.help, false) + "\n";
      out += "# TYPE " + s.name + " " + (s.type ? s.type : "untyped") + "\n";
      family = &s.name;
    }
    out += s.name;
    // Labels go in as given; their values must already have passed through metric_label_value.
    if (!s.labels.empty()) out += "{" + s.labels + "}";
    out += " " + number(s.value) + "\n";
  }
  return out;
}

apr_status_t write_file_atomically(const std::string &path, const std::string &text) {
  if (path.empty()) return APR_EINVAL;
  // Same folder as the target, because rename cannot cross file systems.
  std::string tmp = path + "." + std::to_string(static_cast<long>(getpid())) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return APR_FROM_OS_ERROR(errno);
  // The mode asked for, whatever the umask: the reader is another user.
  fchmod(fd, 0644);  // result ignored: a stricter mode only hides the file
  apr_status_t rv = write_all(fd, text.data(), text.size());
  // Data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (rv == APR_SUCCESS && fsync(fd) != 0) rv = APR_FROM_OS_ERROR(errno);
  if (close(fd) != 0 && rv == APR_SUCCESS) rv = APR_FROM_OS_ERROR(errno);
  if (rv == APR_SUCCESS && rename(tmp.c_str(), path.c_str()) != 0) rv = APR_FROM_OS_ERROR(errno);
  if (rv != APR_SUCCESS) {
    unlink(tmp.c_str());  // result ignored: nothing more to do about it
    return rv;
  }
  // The new name made durable; a failure here leaves a good file in place.
  int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);  // result ignored: the file itself is complete
    close(dir);
  }
  return APR_SUCCESS;
}

metrics_file::metrics_file(std::string path) : path_(std::move(path)) {}

apr_status_t metrics_file::update(const std::vector<metric_sample> &samples, apr_time_t now,
                                  bool force) {
  if (!enabled()) return APR_SUCCESS;
  // With last_ at 10.0 s, 10.4 is skipped and 11.0 written; a clock set back to 9.0 writes too,
  // instead of blocking until time catches up.
  if (!force && written_ && now - last_ < kMinInterval && now >= last_) return APR_SUCCESS;
  apr_status_t rv = write_file_atomically(path_, format_metrics(samples));
  if (rv != APR_SUCCESS) return rv;
  last_ = now;
  written_ = true;
  ++writes_;
  return APR_SUCCESS;
}
