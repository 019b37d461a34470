/*
 * Three shared atomic counters, raised from the replay threads, and a fresh scan of the queue
 * directory are turned into samples that a background thread hands to a metrics_file about once a
 * second. Starting creates that thread; stopping sets a flag under the mutex, wakes the thread and
 * joins it after one forced write. The mutex guards the flag and the thread handle, while the scan
 * and the write run without it. Callers of submitter_count therefore never wait for the disk.
 */
#include "submitter_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <apr_errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "console_log.h"
#include "queue_format.h"

namespace {

// count_ follows the real counters, so its value is their number (3 here); a new counter has to go
// in front of it.
constexpr int kCounters = static_cast<int>(submitter_counter::count_);
std::atomic<unsigned long long> g_counts[kCounters];

// Reads the request time of the first record of a queue file; 0 when none.
apr_time_t first_record_time(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // A single read of up to 4095 bytes leaves room for the terminator strstr needs. A tag beyond
  // that part counts as missing, and the scan falls back to the file's modification time.
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  static const char kTag[] = "<req-time>";
  const char *at = std::strstr(buf, kTag);
  if (!at) return 0;
  long long seconds = std::strtoll(at + sizeof kTag - 1, nullptr, 10);
  return seconds > 0 ? apr_time_from_sec(seconds) : 0;
}

class writer_thread {
 public:
  apr_status_t start(const std::string &path, const std::string &queue_dir) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (thread_.joinable() || path.empty()) return APR_SUCCESS;
    file_ = std::make_unique<metrics_file>(path);
    queue_dir_ = queue_dir;
    stop_ = false;
    // The stop signals stay with the main thread: its pauses are what they cut short.
    sigset_t block, old;
    // A new thread inherits the signal mask of its creator, so the signals are blocked before the
    // creation and the old mask is put back on both the success and the failure path.
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &e) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      // An error code of 0 would read as APR_SUCCESS, hence the general error in its place.
      return e.code().value() ? APR_FROM_OS_ERROR(e.code().value()) : APR_EGENERAL;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return APR_SUCCESS;
  }

  void stop() {
    {
      // The lock ends with this block: run() needs the mutex to see stop_, so joining while
      // holding it would deadlock.
      std::lock_guard<std::mutex> hold(mutex_);
      if (!thread_.joinable()) return;
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      // Taken before the write, so a stop that arrives during a write still gets a round of its
      // own: the wait below returns at once because stop_ is set, and the next pass writes with
      // force.
      bool last = stop_;
      hold.unlock();
      write(last);
      hold.lock();
      if (last) return;
      wake_.wait_for(hold, std::chrono::seconds(1), [this] { return stop_; });
    }
  }

  void write(bool force) {
    apr_time_t now = apr_time_now();
    apr_status_t rv =
        file_->update(submitter_metric_samples(scan_submitter_queue(queue_dir_, now)), now, force);
    // Told once per run of failures, not every second.
    if (rv != APR_SUCCESS && !failing_) {
      char err[256];
      log_error("Cannot write the metrics file %s. %s\n", file_->path().c_str(),
                apr_strerror(rv, err, sizeof err));
    }
    failing_ = rv != APR_SUCCESS;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool stop_ = false;
  bool failing_ = false;
  std::unique_ptr<metrics_file> file_;
  std::string queue_dir_;
};

writer_thread g_writer;

}  // namespace

void submitter_count(submitter_counter counter) {
  int c = static_cast<int>(counter);
  if (c >= 0 && c < kCounters) g_counts[c].fetch_add(1, std::memory_order_relaxed);
}

submitter_queue_figures scan_submitter_queue(const std::string &dir, apr_time_t now) {
  submitter_queue_figures q;
  DIR *d = opendir(dir.c_str());
  if (!d) return q;
  std::string lowest_path;
  long long lowest = 0;
  apr_time_t lowest_mtime = 0;
  while (dirent *e = readdir(d)) {
    if (!queue_name_matches(e->d_name)) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    // The replay removes consumed files meanwhile; one that vanished since readdir is simply left
    // out.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    q.files += 1;
    q.bytes += static_cast<double>(st.st_size);
    long long n = queue_name_number(e->d_name);
    // readdir gives no useful order, so the lowest number is tracked by value; the empty path
    // marks that no file was taken yet.
    if (lowest_path.empty() || n < lowest) {
      lowest = n;
      lowest_path = path;
      lowest_mtime = apr_time_from_sec(st.st_mtime);
    }
  }
  closedir(d);
  if (lowest_path.empty()) return q;
  apr_time_t oldest = first_record_time(lowest_path);
  if (!oldest) oldest = lowest_mtime;
  // A time in the future, as after a clock change, gives 0 instead of a negative age. Fractions
  // are cut: 2.9 seconds count as 2.
  q.oldest_age = now > oldest ? static_cast<double>(apr_time_sec(now - oldest)) : 0;
  return q;
}

std::vector<metric_sample> submitter_metric_samples(const submitter_queue_figures &queue) {
  auto count = [](submitter_counter c) {
    return static_cast<double>(g_counts[static_cast<int>(c)].load(std::memory_order_relaxed));
  };
  return {
      {"zelk_submitter_records_replayed_total", "counter",
       "Queued heartbeats stored in the database.", count(submitter_counter::replayed), ""},
      {"zelk_submitter_records_set_aside_total", "counter",
       "Queued heartbeats moved to the rejected file.", count(submitter_counter::set_aside), ""},
      {"zelk_submitter_retries_total", "counter",
       "Statement-by-statement replays after a record's transaction failed.",
       count(submitter_counter::retries), ""},
      {"zelk_submitter_queue_files", "gauge", "Queue files waiting.", queue.files, ""},
      {"zelk_submitter_queue_bytes", "gauge", "Bytes in the queue files waiting.", queue.bytes, ""},
      {"zelk_submitter_oldest_record_age_seconds", "gauge",
       "Age of the oldest queued record; 0 without queue files.", queue.oldest_age, ""},
  };
}

apr_status_t submitter_metrics_start(const std::string &path, const std::string &queue_dir) {
  apr_status_t rv = g_writer.start(path, queue_dir);
  // The program also ends through exit(): the last write and the join then.
  static bool registered = false;
  // Registered after g_writer was constructed, the handler runs before its destructor, which would
  // terminate the program if the thread were still joinable.
  if (rv == APR_SUCCESS && !path.empty() && !registered) registered = atexit(submitter_metrics_stop) == 0;
  return rv;
}

void submitter_metrics_stop() { g_writer.stop(); }
