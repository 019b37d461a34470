// The monitor's main loop.
#include "monitor_loop.h"

#include <apr_time.h>
#include <signal.h>

#include "alerts.h"
#include "console_log.h"
#include "email_sender.h"
#include "lease.h"
#include "monitor_clock.h"
#include "monitor_metrics.h"
#include "monitor_tasks.h"

namespace {

volatile sig_atomic_t stop_flag = 0;

// Longest nap of the sleep between passes: how soon a stop request is seen.
constexpr apr_interval_time_t kSleepSlice = apr_time_from_msec(50);

extern "C" void on_stop_signal(int) { stop_flag = 1; }

// Sleeps `seconds`, or less when the stop flag gets set meanwhile. Measured
// on the monotonic clock: a wall clock stepped back does not stall the loop.
void sleep_poll_interval(apr_int32_t seconds) {
  apr_interval_time_t deadline = monotonic_now() + apr_time_from_sec(seconds);
  while (!stop_flag) {
    apr_interval_time_t now = monotonic_now();
    if (now >= deadline) break;
    apr_interval_time_t left = deadline - now;
    apr_sleep(left < kSleepSlice ? left : kSleepSlice);
  }
}

}  // namespace

void request_stop() { stop_flag = 1; }

bool stop_requested() { return stop_flag != 0; }

void install_stop_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

int run_monitor_loop(monitor_db *db) {
  bool holding = false;
  while (!stop_flag) {
    // A monitor without the lease does no pass: it waits for the holder's
    // lease to run out.
    if (!lease_begin_pass(db)) {
      holding = false;
      monitor_metrics_lease(false);
      sleep_poll_interval(db->poll_interval);
      continue;
    }
    // Taken over: the holder before may have left state changes without
    // their alarms.
    if (!holding) forget_waiting_changes();
    holding = true;
    monitor_metrics_lease(true);
    log_debug("Loop START\n");
    apr_time_t pass_start = apr_time_now();
    // A slow pass renews the lease between two tasks and stops when it was
    // lost; a quick one needs no renewal beyond the one above.
    int (*const tasks[])(monitor_db *) = {lost_devices_manager, warranty_manager,
                                          alerts_manager, email_sender, push_sender};
    for (auto task : tasks) {
      if (!lease_keep(db)) break;
      task(db);
    }
    monitor_metrics_pass_done(pass_start, apr_time_now());
    log_debug("Pass done\n");
    sleep_poll_interval(db->poll_interval);
    log_debug("Loop END\n");
  }
  lease_release(db);
  monitor_metrics_lease(false);
  log_info("Left main loop\n");
  monitor_db_release(db);
  return 0;
}
