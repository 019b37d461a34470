#include "submitter.h"

#include <apr_dbd.h>
#include <apr_general.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <climits>
#include <csignal>
#include <cstdlib>

#include "config_file.h"
#include "console_log.h"
#include "db.h"
#include "heartbeat.h"
#include "heartbeat_transaction.h"
#include "options.h"
#include "queue_reader.h"
#include "db_connect.h"
#include "queue_lock.h"
#include "replay_workers.h"
#include "submitter_log.h"
#include "submitter_metrics.h"

namespace {

constexpr apr_interval_time_t kRetryPause = apr_time_from_sec(1);
constexpr int kConnectMessageEvery = 600;  // about every ten minutes
constexpr int kTries = 3;

const char *error_text(apr_status_t rv) {
  thread_local char buf[256];
  return apr_strerror(rv, buf, sizeof buf);
}

void on_stop_signal(int) { request_stop(); }

// SA_RESTART keeps database reads going; pauses (select, nanosleep) are cut
// short all the same, so a stop is seen within a moment.
void install_stop_handlers() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// Waits, testing once a second, until the driver reports the connection
// usable, in a session set up as a new connection's (the driver reconnects a
// lost connection by itself). APR_EINTR when a stop was requested meanwhile.
apr_status_t wait_connection(hb_context *ctx) {
  // Stopped: no further try of a record (a try after a lost connection may
  // find the record stored); the file stays and is replayed by the next run.
  if (stop_requested()) return APR_EINTR;
  bool renewed = false;
  while (db_check_session(ctx->driver, ctx->pool, ctx->handle, ctx->config->db_time_zone,
                          db_lock_wait_limit(ctx->config->db_timeout), &ctx->session,
                          &renewed) != APR_SUCCESS) {
    if (stop_requested()) return APR_EINTR;
    apr_sleep(kRetryPause);
  }
  if (renewed) submitter_prepare_statements(ctx->driver, ctx->pool, ctx->handle);
  return APR_SUCCESS;
}

// Going on after a failed append would lose the heartbeat; ending keeps its
// queue file. The caller ends the program once the other replay threads have
// stopped.
apr_status_t set_aside(hb_context *ctx, apr_bucket_brigade *bb, const char *why) {
  const char *path = nullptr;
  apr_status_t rv = reject_queue_record(ctx, bb, &path);
  if (rv != APR_SUCCESS) {
    log_message(LOG_FATAL, "Cannot set heartbeat aside in %s. %s\n", path, error_text(rv));
    return rv;
  }
  log_error("%s, record set aside in %s\n", why, path);
  submitter_count(submitter_counter::set_aside);
  return APR_SUCCESS;
}

// Moves the record's bytes from the queue file into memory (from the
// record's pool), so that another thread can use them while this one reads
// on: the brigade then holds one bucket over the copy.
apr_status_t take_record_bytes(apr_bucket_brigade *bb, apr_pool_t *pool) {
  char *text = nullptr;
  apr_size_t len = 0;
  apr_status_t rv = apr_brigade_pflatten(bb, &text, &len, pool);
  if (rv != APR_SUCCESS) return rv;
  apr_brigade_cleanup(bb);
  APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_immortal_create(text, len, bb->bucket_alloc));
  return APR_SUCCESS;
}

// The value of zelkDbTimeout, or the end of the program.
int db_timeout_seconds(const char *text) {
  int seconds = 0;
  if (parse_db_timeout(text, &seconds) != 0) {
    log_error("Configuration file problem: %s must be a number of seconds from 0 to %d\n",
              kConfigDbTimeout, kMaxDbTimeout);
    exit(1);
  }
  return seconds;
}

// The value of zelkReplayWorkers, or the end of the program.
int replay_worker_count(const char *text) {
  int count = 0;
  if (parse_replay_workers(text, &count) != 0) {
    log_error("Configuration file problem: %s must be a number from 1 to %d\n",
              kConfigReplayWorkers, kMaxReplayWorkers);
    exit(1);
  }
  return count;
}

// The records of one open queue file, read in file order and handed to the
// replay threads. True when every record was stored or set aside and the
// file was read to its end: it may then be removed. A read failure is
// logged; the file then stays, as after a stop.
bool replay_queue_file(hb_context *ctx, apr_file_t *file, int worker_count) {
  replay_workers workers(ctx);
  apr_status_t rv = workers.start(worker_count);
  if (rv != APR_SUCCESS) log_fatal("%s\n", error_text(rv));
  apr_pool_t *cycle = ctx->pool;
  bool at_end = false;
  apr_off_t offset = 0;
  for (;;) {
    // Each record's brigade, document and statements live in a pool of
    // their own, so a long file does not pile up their memory.
    apr_pool_t *record = workers.new_record_pool();
    if (!record) log_fatal("%s\n", error_text(APR_ENOMEM));
    apr_status_t read_rv = APR_SUCCESS;
    apr_bucket_brigade *bb = read_queue_record(record, file, &offset, &read_rv);
    if (bb) read_rv = take_record_bytes(bb, record);
    if (!bb || read_rv != APR_SUCCESS) {
      apr_pool_destroy(record);
      if (read_rv == APR_EOF) {
        at_end = true;
      } else {
        // Removing the file now would lose the records after the failed
        // read: it stays and is read again from its start.
        log_error("Cannot read %s. %s\n", ctx->config->queue_file_name, error_text(read_rv));
      }
      break;
    }
    // Stopped between records (or a replay thread failed): the file stays
    // and is replayed from its start by the next run.
    if (stop_requested() || workers.failed()) {
      apr_pool_destroy(record);
      break;
    }
    // Parsed here, where the device that chooses the thread is needed. A
    // record that is not well-formed goes without a document to the thread
    // of records without a device, which sets it aside in its turn.
    ctx->pool = record;
    ctx->doc = nullptr;
    replay_record next;
    next.pool = record;
    next.bb = bb;
    if (parse_queue_record(bb, ctx) == APR_SUCCESS) next.doc = ctx->doc;
    ctx->pool = cycle;
    ctx->doc = nullptr;
    int worker = replay_worker_for(record, next.doc, worker_count);
    if (!workers.hand_over(worker, next)) break;
  }
  bool complete = workers.finish();
  if (workers.failed()) exit(1);
  return at_end && complete;
}

}  // namespace

int parse_replay_workers(const char *text, int *count) {
  return parse_config_number(text, 1, kMaxReplayWorkers, count);
}

int parse_db_timeout(const char *text, int *seconds) {
  return parse_config_number(text, 0, kMaxDbTimeout, seconds);
}

apr_status_t submitter_connect(hb_context *ctx, bool announce) {
  int attempts = 0;
  ctx->handle = nullptr;
  for (;;) {
    // Each attempt in a pool of its own: a failed one leaves nothing behind
    // in the cycle pool, however long the database stays away. Bounded by
    // zelkDbTimeout, and the session set up (open_limited_connection).
    apr_pool_t *attempt = nullptr;
    apr_status_t rv = apr_pool_create(&attempt, ctx->pool);
    if (rv != APR_SUCCESS) log_fatal("%s\n", error_text(rv));
    const char *why = nullptr;
    rv = open_limited_connection(ctx->driver, ctx->config, attempt, &ctx->handle, &why);
    if (rv == APR_SUCCESS) {
      ctx->session = db_session_id(ctx->driver, ctx->handle);
      break;
    }
    ctx->handle = nullptr;
    if (rv != APR_EINTR && attempts % kConnectMessageEvery == 0) {
      log_error("Cannot connect to database, retrying..\n");
      if (why && *why) log_error("%s\n", why);
    }
    apr_pool_destroy(attempt);  // `why` goes with it
    if (rv == APR_EINTR) return APR_EINTR;
    apr_sleep(kRetryPause);
    ++attempts;
    if (stop_requested()) return APR_EINTR;
  }
  if (announce || attempts > 0)
    log_notice("Connected to %s database backend\n", apr_dbd_name(ctx->driver));
  return APR_SUCCESS;
}

// Replays the parsed record inside one transaction, so that the heartbeat
// costs one commit instead of one per statement. True when it was committed
// (failures of the sections that only log them included, each rolled back to
// its savepoint). Otherwise everything of it was rolled back (or its commit
// was lost with the connection, and it may be stored twice), its messages
// are dropped, and the caller replays it statement by statement, which
// stores all that can be stored.
bool replay_in_transaction(hb_context *ctx) {
  apr_pool_t *pool = nullptr;
  if (apr_pool_create(&pool, ctx->pool) != APR_SUCCESS) return false;
  hb_log_hold(pool);
  const char *reply = nullptr;
  hb_outcome outcome = hb_outcome::rolled_back;
  process_heartbeat_in_transaction(ctx, pool, &reply, &outcome);
  bool ok = outcome == hb_outcome::committed;
  ctx->statement_failed = 0;
  hb_log_release(ok);
  apr_pool_destroy(pool);
  // Duplicates rather than losses: the record is replayed again.
  if (outcome == hb_outcome::unknown)
    hb_log(ctx, HB_LOG_ERR,
           "Host '%s' heartbeat outcome unknown: connection lost at commit; replayed again, "
           "it may be stored twice",
           find_device_mac(ctx));
  if (!ok) {
    // The statement-by-statement replay takes effect statement by statement.
    int nrows = 0;
    apr_dbd_query(ctx->driver, ctx->handle, &nrows, "SET autocommit=1");
  }
  return ok;
}

apr_status_t replay_parsed_record(hb_context *ctx, apr_bucket_brigade *bb) {
  // The context serves every record: nothing of the previous one may remain
  // (a record without req-time must not take the previous record's time).
  ctx->req_time = 0;
  if (!ctx->doc) return set_aside(ctx, bb, "Heartbeat XML parse error");
  if (wait_connection(ctx) != APR_SUCCESS) return APR_EINTR;
  if (replay_in_transaction(ctx)) {
    submitter_count(submitter_counter::replayed);
    return APR_SUCCESS;
  }
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    if (wait_connection(ctx) != APR_SUCCESS) return APR_EINTR;
    submitter_count(submitter_counter::retries);
    if (attempt > 1) log_notice("Retry saving heartbeat data to database\n");
    ctx->statement_failed = 0;
    const char *reply = nullptr;
    if (process_heartbeat(ctx, &reply) == APR_SUCCESS) {
      submitter_count(submitter_counter::replayed);
      return APR_SUCCESS;
    }
  }
  return set_aside(ctx, bb, "Heartbeat could not be saved to database");
}

int submitter_main(int argc, const char *const *argv) {
  apr_app_initialize(&argc, &argv, nullptr);
  atexit(apr_terminate);

  apr_pool_t *pool = nullptr;
  apr_status_t rv = apr_pool_create(&pool, nullptr);
  if (rv != APR_SUCCESS) log_fatal("%s\n", error_text(rv));

  auto *ctx = static_cast<hb_context *>(apr_pcalloc(pool, sizeof(hb_context)));
  auto *cfg = static_cast<hb_config *>(apr_pcalloc(pool, sizeof(hb_config)));
  ctx->config = cfg;
  ctx->log_level = HB_LOG_DEBUG;
  ctx->reply_discarded = 1;  // nobody hears a replayed heartbeat's reply
  cfg->queue_first = INT32_MAX;

  const console_program prog = CONSOLE_PROGRAM(kSubmitterUsage);
  cmd_options opts;
  parse_options(argc, argv, pool, &opts, &prog);
  apply_log_options(&opts);
  log_time_format = kSubmitterTimeFormat;
  log_open(pool, opts.log_file);
  char version[kVersionLineSize];
  log_notice("%s\n", format_version(&prog, opts.program_name, version, sizeof version));

  const char *workers_text = nullptr;
  const char *metrics_path = nullptr;
  const char *timeout_text = nullptr;
  const config_key keys[] = {
      {kConfigDbType, &cfg->db_type, kDefaultDbType, 0},
      {kConfigDbParams, &cfg->db_params, nullptr, 1},
      {kConfigQueuePath, &cfg->queue_path, nullptr, 1},
      {kConfigReplayWorkers, &workers_text, kDefaultReplayWorkers, 0},
      {kConfigMetricsFile, &metrics_path, "", 0},
      {kConfigDbTimeout, &timeout_text, kDefaultDbTimeout, 0},
      {kConfigDbTimeZone, &cfg->db_time_zone, "", 0},
  };
  if (read_config_file(pool, opts.config_path, keys, sizeof keys / sizeof keys[0]) != 0) exit(1);
  const int worker_count = replay_worker_count(workers_text);
  cfg->db_timeout = db_timeout_seconds(timeout_text);

  // Before anything in the directory or the database is touched.
  pid_t holder = 0;
  rv = lock_queue_directory(pool, cfg->queue_path, &holder);
  if (rv == APR_EBUSY) {
    log_error("Another submitter (pid %ld) holds the queue directory %s\n",
              static_cast<long>(holder), cfg->queue_path);
    exit(1);
  }
  if (rv != APR_SUCCESS)
    log_fatal("Cannot lock the queue directory %s. %s\n", cfg->queue_path, error_text(rv));

  rv = apr_dbd_init(pool);
  if (rv != APR_SUCCESS) log_fatal("%s\n", error_text(rv));
  rv = apr_dbd_get_driver(pool, cfg->db_type, &ctx->driver);
  if (rv != APR_SUCCESS) log_fatal("Cannot open %s database driver\n", cfg->db_type);

  install_stop_handlers();
  rv = submitter_metrics_start(metrics_path, cfg->queue_path);
  if (rv != APR_SUCCESS) log_fatal("Cannot start the metrics writer. %s\n", error_text(rv));

  for (;;) {
    apr_pool_t *cycle = nullptr;
    rv = apr_pool_create(&cycle, pool);
    if (rv != APR_SUCCESS) log_fatal("%s\n", error_text(rv));
    ctx->pool = cycle;

    if (submitter_connect(ctx) == APR_SUCCESS) {
      apr_file_t *file = nullptr;
      if (wait_queue_file(ctx, &file) == APR_SUCCESS) {
        if (replay_queue_file(ctx, file, worker_count)) {
          finish_queue_file(ctx, &file);
        } else if (!stop_requested()) {
          // A read failure: the file stays and is read again from its start.
          apr_file_close(file);
          file = nullptr;
          apr_sleep(kRetryPause);
        }
      }
      if (ctx->handle) {
        apr_dbd_close(ctx->driver, ctx->handle);
        ctx->handle = nullptr;
        log_notice("Closing connection to %s database backend\n", apr_dbd_name(ctx->driver));
      }
    }
    ctx->pool = nullptr;
    apr_pool_destroy(cycle);
    if (stop_requested()) {
      log_notice("Stopped by signal\n");
      submitter_metrics_stop();
      return 0;
    }
  }
}
