// Test support: a process's wall clock moved by libfaketime (Debian package
// faketime), through a file whose offset can be changed while the process
// runs. CLOCK_MONOTONIC stays real. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zelk_test {

inline std::string faketime_library() {
  const char *lib = std::getenv("ZELK_FAKETIME_LIB");
  if (lib && *lib) return lib;
  const char *candidates[] = {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                              "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                              "/usr/lib/faketime/libfaketime.so.1"};
  for (const char *c : candidates)
    if (access(c, R_OK) == 0) return c;
  ADD_FAILURE() << "libfaketime not found: install the faketime package (scripts/setup)";
  return "";
}

// Environment entries "NAME=value" that make a process's wall clock follow
// the offset in `offset_file` (seconds, e.g. "+0" or "-3600"), read anew on
// every call.
// In the sanitizer build the preloaded library comes before the sanitizer's
// runtime, which the runtime accepts only when told so.
inline std::vector<std::string> fake_clock_env(const std::string &offset_file) {
  const char *asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = std::string(asan && *asan ? asan : "detect_leaks=0") +
                             ":verify_asan_link_order=0";
  return {"LD_PRELOAD=" + faketime_library(), "FAKETIME_TIMESTAMP_FILE=" + offset_file,
          "FAKETIME_NO_CACHE=1", "DONT_FAKE_MONOTONIC=1", "ASAN_OPTIONS=" + asan_options};
}

// Writes the offset the processes started with fake_clock_env see from now on.
inline void set_clock_offset(const std::string &offset_file, const std::string &offset) {
  std::string tmp = offset_file + ".tmp";
  { std::ofstream(tmp) << offset << "\n"; }
  ASSERT_EQ(std::rename(tmp.c_str(), offset_file.c_str()), 0);
}

}  // namespace zelk_test
