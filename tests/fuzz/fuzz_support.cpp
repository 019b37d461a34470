/*
 * Keeps what the fuzz targets share for the life of the process: a root APR pool, a MySQL
 * connection and a memory file, each made on first use and reused for later inputs. Input pools
 * are children of the root pool, while the connection is allocated in the root pool itself and so
 * outlives them. Failed pool or file setup aborts; a failed database setup prints a message and
 * exits with status 2.
 */
#include "fuzz_support.h"
#include "db.h"

#include <apr_general.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zelk_fuzz {

apr_pool_t *root_pool() {
  static apr_pool_t *pool = [] {
    apr_initialize();
    apr_pool_t *p = nullptr;
    if (apr_pool_create(&p, nullptr) != APR_SUCCESS) abort();
    return p;
  }();
  return pool;
}

InputPool::InputPool() {
  if (apr_pool_create(&pool_, root_pool()) != APR_SUCCESS) abort();
}

InputPool::~InputPool() { apr_pool_destroy(pool_); }

std::vector<std::string> split_input(const uint8_t *data, size_t size, char sep,
                                     size_t max_parts) {
  // Starting with one part means empty input still gives one empty part. With ',' and a limit of
  // 2, "a,b,c" gives "a" and "b,c".
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == sep && parts.size() < max_parts)
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  return parts;
}

const Database &database() {
  static Database db = [] {
    Database d;
    const char *params = getenv("ZELK_FUZZ_DB_PARAMS");
    if (!params || !*params) {
      fprintf(stderr, "fuzz: set ZELK_FUZZ_DB_PARAMS to the apr_dbd parameters of a "
                      "database made from db/schema.sql (tests/fuzz/run does)\n");
      exit(2);
    }
    apr_pool_t *pool = root_pool();
    if (apr_dbd_init(pool) != APR_SUCCESS ||
        apr_dbd_get_driver(pool, "mysql", &d.driver) != APR_SUCCESS) {
      fprintf(stderr, "fuzz: cannot load the mysql database driver\n");
      exit(2);
    }
    const char *error = nullptr;
    if (apr_dbd_open_ex(d.driver, pool, params, &d.handle, &error) != APR_SUCCESS) {
      fprintf(stderr, "fuzz: cannot connect with %s: %s\n", params, error ? error : "");
      exit(2);
    }
    int nrows = 0;
    if (apr_dbd_query(d.driver, d.handle, &nrows, kSetNames) != 0) {
      fprintf(stderr, "fuzz: SET NAMES failed\n");
      exit(2);
    }
    // Closed at exit, before APR goes (atexit runs in reverse order), so the
    // client library's buffers are given back and leak checks stay clean.
    atexit([] { apr_dbd_close(database().driver, database().handle); });
    return d;
  }();
  return db;
}

const char *scratch_file(const std::string &contents) {
  static int fd = memfd_create("zelk-fuzz", 0);
  static std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Every call reuses the same file, so without the truncation a shorter input would keep the tail
  // of a longer one.
  if (fd < 0 || ftruncate(fd, 0) != 0) abort();
  size_t done = 0;
  while (done < contents.size()) {
    // A write may be short, so the loop resumes at done; a zero return aborts rather than looping
    // forever.
    ssize_t n = pwrite(fd, contents.data() + done, contents.size() - done,
                       static_cast<off_t>(done));
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  return path.c_str();
}

void fail(const char *what, const std::string &detail) {
  fprintf(stderr, "fuzz: %s\n%s\n", what, detail.c_str());
  abort();
}

}  // namespace zelk_fuzz
