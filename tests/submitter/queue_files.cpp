/*
 * Builds queue files for tests by running the collector's own append code, so the bytes follow the
 * real format without a second copy of it here. A short-lived Writer holds a pool, a mutex and a
 * minimal hb_config for one directory and file number; write_queue and write_raw_records send
 * their records through it. append_bytes goes around it and puts bytes straight into a file.
 */
#include "queue_files.h"

#include <apr_thread_mutex.h>

#include <fstream>

#include <gtest/gtest.h>

#include "hb_config.h"
#include "queue_format.h"
#include "queue_writer.h"

namespace zelk_test {

namespace {

struct Writer {
  explicit Writer(const std::string &dir, int number) {
    apr_pool_create(&pool, nullptr);
    apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_DEFAULT, pool);
    cfg.queue_path = dir.c_str();
    cfg.queue_mutex = mutex;
    cfg.queue_index = number;
    // 10 MiB (10 * 1024 * 1024): the small test records stay far below it and so share one file.
    cfg.queue_file_size = 10485760;
    cfg.queue_max_size = 0;
    cfg.pool = pool;
  }
  ~Writer() { apr_pool_destroy(pool); }
  // Returns void because ASSERT_EQ needs that; after a failure the caller still goes on with its
  // next record.
  void append(const std::string &text) {
    ASSERT_EQ(append_queue_record(&cfg, text.data(), text.size(), pool), APR_SUCCESS);
  }
  apr_pool_t *pool = nullptr;
  apr_thread_mutex_t *mutex = nullptr;
  hb_config cfg{};
};

}  // namespace

std::string separator_line() { return std::string(kQueueSeparator) + "\n"; }

std::vector<std::string> write_queue(const std::string &dir, int number,
                                     const std::vector<std::string> &bodies, long req_time) {
  Writer w(dir, number);
  std::vector<std::string> texts;
  for (const auto &b : bodies) {
    const char *out = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(insert_req_time(w.pool, b.data(), b.size(), req_time, &out, &len), APR_SUCCESS);
    texts.emplace_back(out, len);
    w.append(texts.back());
  }
  EXPECT_EQ(w.cfg.queue_index, number) << "the writer moved to another file";
  return texts;
}

void write_raw_records(const std::string &dir, int number, const std::vector<std::string> &texts) {
  Writer w(dir, number);
  for (const auto &t : texts) w.append(t);
}

// Creates the file when it is missing, even for empty bytes.
void append_bytes(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

std::string heartbeat(const std::string &serial, const std::string &mac,
                      const std::string &version) {
  return "<heartbeat version=\"" + version + "\">\n\t<serial-number>" + serial +
         "</serial-number>\n\t<mac-address>" + mac +
         "</mac-address>\n\t<statistics><stat id=\"12\">100</stat></statistics>\n</heartbeat>";
}

}  // namespace zelk_test
