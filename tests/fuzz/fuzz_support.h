// Shared pieces of the libFuzzer targets: APR set up once, a pool per input,
// the input split into parts, and a connection to the fuzzing database for
// the targets whose code escapes values through the driver.
#pragma once

#include <apr_dbd.h>
#include <apr_pools.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk_fuzz {

// The process-wide pool (APR initialised on first use).
apr_pool_t *root_pool();

// A pool for one input, destroyed with the object.
class InputPool {
 public:
  InputPool();
  ~InputPool();
  InputPool(const InputPool &) = delete;
  InputPool &operator=(const InputPool &) = delete;
  apr_pool_t *get() const { return pool_; }

 private:
  apr_pool_t *pool_ = nullptr;
};

// Splits data[0, size) at each `sep` byte into at most `max_parts` parts (the
// last part keeps any further separators).
std::vector<std::string> split_input(const uint8_t *data, size_t size, char sep,
                                     size_t max_parts);

// The connection of the fuzzing database: the apr_dbd "mysql" parameter
// string comes from ZELK_FUZZ_DB_PARAMS (tests/fuzz/run sets it). Opened on
// first use; a database that cannot be reached ends the process with a
// message, since such a run would test nothing.
struct Database {
  const apr_dbd_driver_t *driver = nullptr;
  apr_dbd_t *handle = nullptr;
};
const Database &database();

// Replaces the contents of this process's scratch file (a memory file, so
// nothing is left behind however the process ends) with `contents` and
// returns a path that opens it from the start.
const char *scratch_file(const std::string &contents);

// Reports a broken property with the input that broke it and aborts, so that
// libFuzzer saves the input as a crash.
[[noreturn]] void fail(const char *what, const std::string &detail);

}  // namespace zelk_fuzz
