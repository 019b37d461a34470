// The heartbeat request handler of mod_zelk and the collector's hb_log.
#include <httpd.h>
#include <http_config.h>
#include <http_log.h>
#include <http_protocol.h>
#include <util_filter.h>

#include <apr_buckets.h>
#include <apr_dbd.h>
#include <apr_general.h>
#include <apr_reslist.h>
#include <apr_strings.h>
#include <apr_time.h>
#include <apr_xml.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "collector.h"
#include "db_gate.h"
#include "error_reply.h"
#include "db.h"
#include "heartbeat_transaction.h"
#include "queue_writer.h"
#include "xml.h"
#include "status_metrics.h"

APLOG_USE_MODULE(zelk);

namespace {

constexpr char kHandlerName[] = "zelk-handler";
constexpr apr_off_t kReadChunk = 2048;
constexpr apr_status_t kNoConnection = 11;  // EAGAIN
// A heartbeat waits this long for a place in the database, as long as for a
// pooled connection; then it is queued like one that found no connection.
constexpr apr_interval_time_t kDbGateWait = apr_time_from_sec(5);
// A heartbeat transaction that lost a deadlock is run again this many times
// before the heartbeat is queued.
constexpr int kDeadlockRetries = 3;
// One whose statement waited for a row lock past the session's limit is run
// again once: that ends a wait the database failed to end (see
// db_lock_wait_limit), and two waits in a row stay within the read limit a
// device waited before. A lock held longer than that queues the heartbeat.
constexpr int kLockWaitRetries = 1;

// Reads the whole request body into ctx->body, set aside into the request's
// pool.
apr_status_t read_body(hb_context *ctx) {
  request_rec *r = ctx->request;
  apr_bucket_brigade *bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
  apr_bucket_brigade *keep = apr_brigade_create(r->pool, r->connection->bucket_alloc);
  for (;;) {
    apr_status_t rv =
        ap_get_brigade(r->input_filters, bb, AP_MODE_READBYTES, APR_BLOCK_READ, kReadChunk);
    bool eos = false;
    if (rv == APR_SUCCESS) {
      for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb);
           b = APR_BUCKET_NEXT(b)) {
        if (APR_BUCKET_IS_EOS(b)) eos = true;
      }
      rv = ap_save_brigade(nullptr, &keep, &bb, r->pool);
    }
    if (rv != APR_SUCCESS) {
      ctx->body = nullptr;
      apr_brigade_cleanup(bb);
      apr_brigade_cleanup(keep);
      hb_log(ctx, HB_LOG_ERR, "Internal server error");
      return APR_EGENERAL;
    }
    apr_brigade_cleanup(bb);
    if (eos) {
      ctx->body = keep;
      return APR_SUCCESS;
    }
  }
}

// Parses ctx->body into ctx->doc; every failure goes to the error reply.
apr_status_t parse_body(hb_context *ctx) {
  xml_parse_hooks hooks{};
  hooks.baton = ctx;
  hooks.on_error = [](void *baton, xml_parse_error, const char *text) {
    hb_log(static_cast<hb_context *>(baton), HB_LOG_ERR, "%s", text);
  };
  apr_status_t rv = xml_parse_brigade(ctx->pool, ctx->body, &ctx->doc, hooks);
  if (rv == APR_ENOMEM && !ctx->doc) hb_log(ctx, HB_LOG_ERR, "Can't allocate XML parser");
  return rv;
}

// The heartbeat in one transaction on the connection in ctx. Everything the
// transaction allocates (statement texts, result sets with their cleanups,
// the reply) lives in a sub-pool that goes before the connection is given
// back: a result set freed later would read the connection's memory after
// another thread has used, or closed, it. The reply is copied out first.
apr_status_t run_on_connection(hb_context *ctx, const char **reply, hb_outcome *outcome) {
  *outcome = hb_outcome::rolled_back;
  apr_pool_t *work = nullptr;
  if (apr_pool_create(&work, ctx->pool) != APR_SUCCESS) return APR_ENOMEM;
  apr_status_t rv = process_heartbeat_in_transaction(ctx, work, reply, outcome);
  if (*outcome == hb_outcome::unknown) status_count(ctx->config, status_counter::outcome_unknown);
  if (*reply) *reply = apr_pstrdup(ctx->pool, *reply);
  apr_pool_destroy(work);
  return rv;
}

// One attempt: a place in the database, a pooled connection (checked when
// `check`, see acquire_connection), the transaction, and both given back.
// *again is set when the attempt failed only because the connection it took
// unchecked had failed before: the server answered none of its statements,
// nothing of it was committed, and an attempt on a checked connection may
// succeed. Not when a wait ran out (a hung database would hold the check as
// long again).
apr_status_t run_transaction(hb_context *ctx, const char **reply, bool check, bool *again) {
  *again = false;
  // Nothing of an earlier attempt counts for this one: an attempt that finds
  // no place or no connection is not taken for a deadlock.
  ctx->statement_failed = 0;
  ctx->answered = 0;
  hb_config *cfg = ctx->config;
  db_gate *gate = collector_server_of(cfg)->gate;
  gate_entry entry = db_gate_enter(gate, kDbGateWait);
  if (entry == gate_entry::timed_out) {
    hb_log(ctx, HB_LOG_ERR, "Database busy: no place for the heartbeat within %d s",
           static_cast<int>(apr_time_sec(kDbGateWait)));
    status_count(cfg, status_counter::error_no_place);  // final: not retried
    return kNoConnection;
  }
  bool checked = false;
  unsigned long timeouts = db_io_waits_timed_out();
  db_connection *conn = acquire_connection(ctx, cfg, check, &checked);
  apr_status_t result = kNoConnection;
  if (!conn) status_count(cfg, status_counter::error_no_connection);  // final: not retried
  if (conn) {
    hb_outcome outcome = hb_outcome::rolled_back;
    result = run_on_connection(ctx, reply, &outcome);
    bool failed = db_connection_failed(result);
    conn->answered_at = failed ? 0 : apr_time_now();
    *again = failed && !checked && ctx->answered == 0 && outcome == hb_outcome::rolled_back &&
             db_io_waits_timed_out() == timeouts;
    ctx->driver = nullptr;
    ctx->handle = nullptr;
    apr_reslist_release(cfg->conn_pool, conn);
    status_connections_in_use(-1);
  }
  if (entry == gate_entry::place) db_gate_leave(gate);
  return result;
}

// Runs the heartbeat in one transaction; a transaction that lost a deadlock
// (or, on a cluster, a certification conflict at COMMIT) was rolled back
// whole and is run again, up to kDeadlockRetries times, and one that waited
// for a lock past the limit kLockWaitRetries times. One that failed on a
// connection taken unchecked, because that connection had failed (the
// database restarted, or dropped it), is run again once on a checked one.
apr_status_t process_in_transaction(hb_context *ctx, const char **reply) {
  bool check = false;
  int lock_waits = 0;
  for (int attempt = 0;; ++attempt) {
    *reply = "";
    bool again = false;
    int errors_before = ctx->errors ? ctx->errors->nelts : 0;
    apr_status_t rv = run_transaction(ctx, reply, check, &again);
    if (again && !check) {
      hb_log(ctx, HB_LOG_WARNING, "Database connection lost, heartbeat transaction retried");
      // The log keeps what happened; the error reply tells only what the
      // check of a connection would have told.
      if (ctx->errors) ctx->errors->nelts = errors_before;
      status_count(ctx->config, status_counter::retry_connection);
      check = true;
      --attempt;
      continue;
    }
    if (rv == kDbLockWaitTimeout && lock_waits < kLockWaitRetries) {
      ++lock_waits;
      hb_log(ctx, HB_LOG_WARNING, "Lock wait timeout, heartbeat transaction retried");
      status_count(ctx->config, status_counter::retry_lock_wait);
      --attempt;
      db_retry_pause(5, 50);  // 5 to 54 ms
      continue;
    }
    if (rv != kDbDeadlock || attempt == kDeadlockRetries) return rv;
    hb_log(ctx, HB_LOG_WARNING, "Deadlock, heartbeat transaction retried");
    // A statement that lost a deadlock, or a COMMIT refused as one: on a
    // cluster, a certification conflict.
    status_count(ctx->config, ctx->statement_failed == kDbDeadlock
                                  ? status_counter::retry_deadlock
                                  : status_counter::retry_certification);
    db_retry_pause(5, 50);  // 5 to 54 ms
  }
}

// The cause counted for a heartbeat that failed with `rv` once it had a
// connection: a statement; the transaction's own start or end (a database
// error, 1000-2999, without a failed statement); or the heartbeat itself,
// refused for its content, counted with the ones that could not be parsed.
status_counter failure_cause(const hb_context *ctx, apr_status_t rv) {
  if (ctx->statement_failed) return status_counter::error_statement;
  if (rv >= 1000 && rv < 3000) return status_counter::error_transaction;
  return status_counter::error_parse;
}

// Counts the heartbeat's time from its arrival to its reply; returns `result`.
int timed(const hb_context *ctx, int result) {
  status_observe_latency(ctx->config, apr_time_now() - ctx->request->request_time);
  return result;
}

int send_error_reply(hb_context *ctx, int status) {
  request_rec *r = ctx->request;
  ap_set_content_type(r, "text/html");
  r->status = status;
  ap_rputs(format_error_reply(r->pool, ctx->errors), r);
  return DONE;
}

}  // namespace

void hb_log(hb_context *ctx, int level, const char *fmt, ...) {
  if (level > ctx->log_level) return;
  // Messages belong to the request: they outlive every transaction attempt
  // and go into the error reply.
  apr_pool_t *pool = ctx->request ? ctx->request->pool : ctx->pool;
  va_list ap;
  va_start(ap, fmt);
  const char *msg = apr_pvsprintf(pool, fmt, ap);
  va_end(ap);
  if (!msg) return;
  if (ctx->request) ap_log_rerror(APLOG_MARK, level, 0, ctx->request, "%s", msg);
  if (ctx->errors) {
    const char *quoted = apr_xml_quote_string(pool, msg, 0);
    *static_cast<const char **>(apr_array_push(ctx->errors)) = quoted;
  }
}

int collector_handler(request_rec *r) {
  if (!r->handler || std::strcmp(r->handler, kHandlerName) != 0) return DECLINED;
  auto *ctx = static_cast<hb_context *>(apr_pcalloc(r->pool, sizeof(hb_context)));
  if (!ctx) return HTTP_INTERNAL_SERVER_ERROR;
  if (r->method_number != M_POST) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "Heartbeat requires POST");
    return HTTP_METHOD_NOT_ALLOWED;
  }
  ctx->log_level = HB_LOG_DEBUG;
  ctx->pool = r->pool;
  ctx->config = collector_config_for(r->server);
  ctx->request = r;
  ctx->errors = apr_array_make(r->pool, 1, sizeof(const char *));
  status_count(ctx->config, status_counter::received);

  if (read_body(ctx) != APR_SUCCESS || parse_body(ctx) != APR_SUCCESS) {
    status_count(ctx->config, status_counter::error_parse);
    return timed(ctx, send_error_reply(ctx, HTTP_OK));
  }

  const char *reply = "";
  apr_status_t rv = process_in_transaction(ctx, &reply);
  if (rv == APR_SUCCESS) {
    ap_rputs(reply, r);
    status_count(ctx->config, status_counter::answered);
    return timed(ctx, OK);
  }
  // No place and no connection were counted where they were found.
  if (rv != kNoConnection) status_count(ctx->config, failure_cause(ctx, rv));
  hb_log(ctx, HB_LOG_ERR, "Error connecting to database backend, will retry later");
  char *flat = nullptr;
  apr_size_t flat_len = 0;
  if (apr_brigade_pflatten(ctx->body, &flat, &flat_len, r->pool) != APR_SUCCESS ||
      queue_heartbeat(ctx->config, r->pool, flat, flat_len, ctx) != APR_SUCCESS)
    hb_log(ctx, HB_LOG_ERR, "Cannot save heartbeat");
  return timed(ctx, send_error_reply(ctx, HTTP_OK));
}
