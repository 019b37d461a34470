// zelk-submitter: waits for the database, then replays every queued
// heartbeat through process_heartbeat on a connection of its own (without a
// transaction), one queue file after the other, lowest number first, and
// removes each consumed file. It runs until SIGTERM or SIGINT.
#pragma once

#include <apr_buckets.h>

#include "hb_context.h"

// Opens ctx->handle from ctx->pool with ctx->config->db_params, retrying every
// second ("Cannot connect to database, retrying..\n" at the first failure and
// every 600th). Returns 0 once connected, or APR_EINTR (no connection) when a
// stop was requested.
apr_status_t submitter_connect(hb_context *ctx);

// Replays one record: parses it and runs process_heartbeat up to three times,
// each try after the connection answers. A record that is not well-formed
// XML or fails every try is set aside in the rejected file. Returns 0 when
// the record was stored or set aside, APR_EINTR when a stop was requested
// while waiting for the connection (the record is then left undone).
apr_status_t replay_queue_record(hb_context *ctx, apr_bucket_brigade *bb);

// The program: options, logging, configuration, driver, then the loop.
// Returns the exit status (0 after a stop request); every other end goes
// through exit().
int submitter_main(int argc, const char *const *argv);
