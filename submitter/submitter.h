// zelk-submitter: waits for the database, then replays every queued
// heartbeat through process_heartbeat, one queue file after the other, lowest
// number first, and removes each consumed file once every record of it has
// been stored or set aside. The main thread reads the files; the records are
// replayed by a set of replay threads with a connection each (see
// replay_workers.h). It runs until SIGTERM or SIGINT.
#pragma once

#include <apr_buckets.h>

#include "hb_context.h"

// Configuration file key: how many replay threads (and connections) replay a
// queue file. 1 replays every record in file order, one after the other.
inline constexpr char kConfigReplayWorkers[] = "zelkReplayWorkers";
inline constexpr char kDefaultReplayWorkers[] = "16";
inline constexpr int kMaxReplayWorkers = 64;

// Configuration file keys: the time limit in seconds of each connection
// attempt, read and write on the database (0: none), and the session time
// zone of every connection (empty: the server's own).
inline constexpr char kConfigDbTimeout[] = "zelkDbTimeout";
inline constexpr char kDefaultDbTimeout[] = "30";
inline constexpr int kMaxDbTimeout = 86400;
inline constexpr char kConfigDbTimeZone[] = "zelkDbTimeZone";

// The value of kConfigDbTimeout: a decimal number from 0 to kMaxDbTimeout,
// blanks around it allowed. Returns 0 and sets *seconds, or -1.
int parse_db_timeout(const char *text, int *seconds);

// Opens ctx->handle from ctx->pool with ctx->config->db_params, retrying every
// second ("Cannot connect to database, retrying..\n" at the first failure and
// every 600th, with the reason), each attempt bounded by zelkDbTimeout and
// each connection's session set up (db_connect.h). Logs "Connected to %s
// database backend\n" when `announce`,
// and always after it had to retry. Returns 0 once connected, or APR_EINTR
// (no connection) when a stop was requested. Uses only the context: threads
// with contexts of their own may call it at once.
apr_status_t submitter_connect(hb_context *ctx, bool announce = true);

// Replays the record already parsed into ctx->doc (`bb` holds its bytes;
// ctx->doc null: the record could not be parsed, and it is set aside). Runs
// process_heartbeat in one transaction, then up to three times statement by
// statement, each try after the connection answers. A record that fails
// every try is set aside in the rejected file. Returns 0 when the record was
// stored or set aside; APR_EINTR when a stop was requested while waiting for
// the connection (the record is then left undone); or the status of a
// failed append to the rejected file, after logging it at fatal level: the
// caller must end the program without removing the queue file. Uses only
// the context (and the rejected file, under its own lock).
apr_status_t replay_parsed_record(hb_context *ctx, apr_bucket_brigade *bb);

// The value of kConfigReplayWorkers: a decimal number from 1 to
// kMaxReplayWorkers, blanks around it allowed. Returns 0 and sets *count, or
// -1 for any other text.
int parse_replay_workers(const char *text, int *count);

// The program: options, logging, configuration, driver, then the loop.
// Returns the exit status (0 after a stop request); every other end goes
// through exit().
int submitter_main(int argc, const char *const *argv);
