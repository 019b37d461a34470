// The collector's counters, shared by every process and thread of the web
// server, for the status handler (status_handler.cpp) to show.
//
// One block of anonymous shared memory (apr_shm, no file, no name) is made by
// status_metrics_create in the parent at post_config, beside the database
// places, and inherited by every child at fork. Counts are atomic additions
// on it (__atomic builtins, relaxed: a reader needs each value whole, not an
// order between them), so nothing a child counted is lost when it dies, and
// nothing is lost between threads. The block goes with the pool it was made
// in (pconf): at a restart a new block starts from zero, like the web
// server's own counters; a child of the old generation still finishing its
// requests counts into the old block, which it keeps mapped until it exits.
//
// Layout: one slot per server record (the main server and each virtual host
// with zelk directives of its own; a host without any counts into the main
// server's) holding its counters and its latency histogram; one slot per
// child process (claimed at child start-up, reclaimed from dead children)
// holding the process's pooled database connections.
//
// Every function here may be called from several threads and processes at
// once, except status_metrics_create and status_add_server (parent, before
// the children are forked). Without a block (no post_config ran: unit tests,
// the submitter) the counting calls do nothing.
#pragma once

#include <apr_errno.h>
#include <apr_pools.h>
#include <apr_time.h>
#include <sys/types.h>

#include <cstdint>

#include "hb_config.h"

// What is counted per server record. Every heartbeat (a POST to the
// heartbeat handler) counts `received` once, and then exactly one of
// `answered` or the `error_*` causes, so received = answered + errors once
// no heartbeat is in flight.
enum class status_counter : int {
  received,
  answered,              // the normal reply
  error_parse,           // body unreadable or not well-formed XML
  error_no_connection,   // no pooled database connection
  error_no_place,        // no database place free within the wait
  error_statement,       // a statement of the heartbeat failed
  error_transaction,     // the transaction could not be started, committed or ended
  queued,                // written to the queue for the submitter
  dropped,               // not queued: the queue's total size limit was reached
  retry_deadlock,        // transaction run again after a deadlock
  retry_certification,   // transaction run again after a certification conflict
  retry_lock_wait,       // transaction run again after a lock wait past the limit
  retry_connection,      // run again on a checked connection: the one taken had failed
  outcome_unknown,       // the connection was lost at COMMIT: stored or not, queued
  count_                 // number of counters, not a counter
};
inline constexpr int kStatusCounters = static_cast<int>(status_counter::count_);

// Upper bounds of the latency histogram's buckets in seconds (the Prometheus
// client libraries' default buckets); one more bucket holds the rest.
inline constexpr double kLatencyBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                            0.5,   1.0,  2.5,   5.0,  10.0};
inline constexpr int kLatencyBuckets = sizeof kLatencyBounds / sizeof kLatencyBounds[0] + 1;

// Longest server name kept (longer ones are cut).
inline constexpr int kStatusNameMax = 127;

// Makes the shared block with room for `servers` server records and
// `processes` child processes, in `pool` (unmapped when the pool is cleared),
// and makes it the block of this process (and of the children forked later).
// Any earlier block of this process is forgotten, with its server records.
// Returns 0, APR_EINVAL for counts below 1, or the status of apr_shm_create
// (then counting is off).
apr_status_t status_metrics_create(apr_pool_t *pool, int servers, int processes);

// Gives `cfg` the next free server slot, shown as `name`. Returns 0;
// APR_EEXIST when cfg has one already; APR_ENOSPC when every slot is taken;
// APR_EGENERAL without a block.
apr_status_t status_add_server(const hb_config *cfg, const char *name);

// Adds one to `counter` of cfg's server record; nothing when cfg has none.
void status_count(const hb_config *cfg, status_counter counter);

// Counts one heartbeat of `latency` (its bucket, and the sum) for cfg.
void status_observe_latency(const hb_config *cfg, apr_interval_time_t latency);

// Child start-up: claims this process's slot (a free one or one whose
// process is gone) and zeroes it. Returns 0, APR_ENOSPC when none is left
// (the process's connections are then not shown), APR_EGENERAL without a block.
apr_status_t status_attach_process();

// This process's pooled connections: one opened (+1) or closed (-1); one
// taken from the pool (+1) or given back (-1). Nothing before
// status_attach_process succeeded.
void status_connections_open(int delta);
void status_connections_in_use(int delta);

// A copy of one server record's counts, each value read atomically.
struct status_server_counts {
  const hb_config *config;  // the record, as this process knows it
  char name[kStatusNameMax + 1];
  std::uint64_t counters[kStatusCounters];
  std::uint64_t latency_buckets[kLatencyBuckets];  // per bucket, not cumulative
  std::uint64_t latency_sum_us;                     // microseconds
};

struct status_process_counts {
  pid_t pid;
  std::int64_t connections_open;
  std::int64_t connections_in_use;
};

// Number of server records (0 without a block); server `i` (0 <= i < that
// number) copied into *out; returns false for an `i` out of range.
int status_server_count();
bool status_read_server(int i, status_server_counts *out);

// Copies the slots of live processes, at most `max`, into `out`; returns how
// many. A slot whose process is gone is left out.
int status_read_processes(status_process_counts *out, int max);

// Time the block was made (0 without a block).
apr_time_t status_start_time();

// Number of process slots (0 without a block).
int status_process_slots();
