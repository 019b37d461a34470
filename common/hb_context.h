// Per-heartbeat processing context. The host program (collector or submitter)
// owns it and everything it points to; the library reads config, driver,
// handle, pool and doc, reaches errors only through hb_log and sets req_time.
//
// Threads and ownership: a context serves one heartbeat at a time on one
// thread (a collector request, a replay thread). Everything the library makes
// for it comes from `pool`; process_heartbeat_in_transaction switches `pool`
// to the scratch pool its caller passes for the length of the call, so a host
// program's hb_log must keep messages that outlive the heartbeat in a pool of
// its own (the request's, the held list's), not in `pool`.
#pragma once

#include <apr_buckets.h>
#include <apr_dbd.h>
#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_xml.h>

#include "hb_config.h"

struct request_rec;

struct hb_context {
  hb_config *config;
  request_rec *request;          // collector only
  apr_array_header_t *errors;    // collector only: XML-quoted messages for the error reply
  const apr_dbd_driver_t *driver;
  apr_dbd_t *handle;
  // Submitter only: db_session_id of the session its connection set up
  // (db_check_session makes the settings again in a new one).
  unsigned long session;
  apr_pool_t *pool;              // every string, list and result set of the heartbeat
  apr_xml_doc *doc;              // parsed heartbeat, root element `heartbeat`
  apr_bucket_brigade *body;      // collector only: the raw request body
  apr_int32_t log_level;         // messages with a greater level are dropped
  apr_int64_t req_time;          // request time (Unix seconds) from `req-time`; 0: none
  // Status of the first statement of this heartbeat that failed (0: none).
  // Sections that only log their failures leave the heartbeat running; the
  // collector uses this to refuse committing a heartbeat that lost data.
  apr_status_t statement_failed;
  // Set by process_heartbeat_in_transaction while the heartbeat runs inside
  // its transaction: a statement that lost a deadlock there cannot succeed on
  // retry, so the statement-level deadlock pauses are skipped and the caller
  // retries the whole transaction; the sections that only log their failures
  // run behind savepoints.
  int in_transaction;
  // Set by a host program that throws the reply away (the submitter's replay).
  // The SNMP-proxy blocks clear their flags once sent, so they are left for
  // a heartbeat whose reply reaches the proxy.
  int reply_discarded;
  // Statements of the library that the server answered, with success or a
  // refusal of its own (not db_connection_failed), since the host program
  // cleared it: the collector tells by it a connection that had failed
  // before the heartbeat (none answered) from one that failed during it.
  int answered;
  // Reads made ahead of their sections (read_ahead.h), held until each is
  // taken; null: none. process_heartbeat clears it when it starts and ends.
  apr_array_header_t *held_reads;
};

// Log levels (syslog numbers, as the web server's).
enum {
  HB_LOG_ERR = 3,
  HB_LOG_WARNING = 4,
  HB_LOG_INFO = 6,
  HB_LOG_DEBUG = 7,
};

// Level-filtered log call of the library. Each host program links its own
// implementation: it drops messages whose level is greater than
// ctx->log_level, formats with apr_pvsprintf (a null text prints "(null)"),
// and never fails.
void hb_log(hb_context *ctx, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
