// Test support: the wall clock in whole seconds as the programs under test
// read it (apr_time_now, gettimeofday). time() reads the kernel's coarse
// clock, which lags that by up to a tick: a second bracket taken with time()
// around a call can end a second before the time the call stamped.
#pragma once

#include <time.h>

namespace zelk_test {

inline long wall_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long>(ts.tv_sec);
}

}  // namespace zelk_test
