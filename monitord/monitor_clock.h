// The monitor's clock for intervals and deadlines: CLOCK_MONOTONIC, which a
// step of the wall clock (by hand, NTP, a virtual machine resumed) does not
// move. The wall clock (apr_time_now) is only for timestamps. Pure; any
// thread.
#pragma once

#include <apr_time.h>
#include <time.h>

// Microseconds since an arbitrary fixed point (the system's start).
inline apr_interval_time_t monotonic_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<apr_interval_time_t>(ts.tv_sec) * APR_USEC_PER_SEC + ts.tv_nsec / 1000;
}
