// zelk-monitord: watches the database on a fixed period, marks lost devices,
// raises up/down and warranty alarms, sends alert e-mails and push
// notifications. Runs until SIGTERM or SIGINT.
#include <apr_general.h>
#include <apr_strings.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

#include "config_file.h"
#include "console_log.h"
#include "lease.h"
#include "monitor_db.h"
#include "monitor_loop.h"
#include "monitor_metrics.h"
#include "options.h"

namespace {

void curl_cleanup_at_exit() { curl_global_cleanup(); }

}  // namespace

int main(int argc, const char *const *argv) {
  apr_app_initialize(&argc, &argv, nullptr);
  atexit(apr_terminate);
  curl_global_init(CURL_GLOBAL_ALL);
  atexit(curl_cleanup_at_exit);
  log_time_format = kMonitorTimeFormat;

  apr_pool_t *pool = nullptr;
  apr_status_t rv = apr_pool_create(&pool, nullptr);
  if (rv != APR_SUCCESS) {
    char err[1024];
    log_fatal("%s\n", apr_strerror(rv, err, sizeof(err)));
  }

  const console_program program = CONSOLE_PROGRAM(kMonitorUsage);
  cmd_options opts;
  parse_options(argc, argv, pool, &opts, &program);
  apply_log_options(&opts);
  log_open(pool, opts.log_file);

  char version[kVersionLineSize];
  log_notice("%s\n", format_version(&program, opts.program_name, version, sizeof(version)));

  install_stop_signals();
  monitor_db db;
  monitor_db_init(&db, opts.config_path);
  // The metrics file's key, read apart: the monitor's record has no use for it.
  const char *metrics_path = nullptr;
  const config_key metrics_key[] = {{kConfigMetricsFile, &metrics_path, "", 0}};
  if (read_config_file(pool, opts.config_path, metrics_key, 1) != 0) exit(1);
  monitor_metrics_open(metrics_path ? metrics_path : "");
  load_poll_interval(&db);
  lease_prepare(&db);
  log_info("Entering main loop\n");
  int status = run_monitor_loop(&db);

  if (log_sink == LOG_SINK_FILE && log_file) {
    apr_file_close(log_file);
    log_file = nullptr;
  }
  apr_pool_destroy(pool);
  return status;
}
