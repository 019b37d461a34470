// Preloaded into the submitter by tests that need many retry pauses: the
// first ZELK_FAST_SLEEPS calls of apr_sleep return at once, later ones sleep
// as asked. Lets a test see the 600th connection failure in a moment.
#include <apr_time.h>
#include <dlfcn.h>

#include <cstdlib>

extern "C" __attribute__((visibility("default"))) void apr_sleep(apr_interval_time_t t) {
  static long fast = [] {
    const char *v = getenv("ZELK_FAST_SLEEPS");
    return v ? atol(v) : 0L;
  }();
  using sleep_fn = void (*)(apr_interval_time_t);
  static sleep_fn real = reinterpret_cast<sleep_fn>(dlsym(RTLD_NEXT, "apr_sleep"));
  if (fast > 0) {
    --fast;
    return;
  }
  if (real) real(t);
}
