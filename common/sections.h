// The section operations that process_heartbeat runs, in its order. Each
// works on the heartbeat's context; host ids are the text of Hosts.id; every
// list is an APR array of text pointers from the context's pool.
#pragma once

#include <apr_tables.h>

#include "hb_context.h"
#include "read_ahead.h"

// Identity and status (host_status.cpp): appends the Hosts column assignments
// to `assignments`, points the four identity outputs at the texts of their
// elements (left unchanged when the element is absent) and sets ctx->req_time.
void collect_host_status(hb_context *ctx, apr_array_header_t *assignments,
                         const char **serial, const char **mac, const char **name,
                         const char **ip);

// Alarms (alarms.cpp): appends one parenthesised row per reported alarm for
// "INSERT INTO Alarms (hostid, time, alarmid, msg, status, value) VALUES %s".
void collect_alarms(hb_context *ctx, apr_array_header_t *rows, const char *host_id);

// Statistics (stats.cpp): appends one parenthesised row per known sample for
// "INSERT INTO Stats (hostid,statsid,time,value) VALUES %s".
void collect_stats(hb_context *ctx, apr_array_header_t *rows, const char *host_id);

// The first lookup that collect_stats sends, for db_read_ahead: false when
// the heartbeat has no sample with an id. Sends nothing.
bool stats_first_read(hb_context *ctx, db_read *read);

// Device state (dev_state.cpp) and topology (topology.cpp): write their
// tables and only log their failures.
void process_dev_state(hb_context *ctx, const char *host_id);
// Inside a transaction: the device state as one statement, which changes
// nothing when it fails. True when it ran, or when its failure ended the
// transaction (logged and noted in ctx); false when there is no `dev-state`
// or the statement failed and the transaction goes on: that failure is
// forgotten, and process_dev_state is to run behind a savepoint instead.
bool dev_state_in_one_statement(hb_context *ctx, const char *host_id);

// The assignments that bring the host's existing HostState row, named
// "HostState" in a multi-table UPDATE, to what dev_state_in_one_statement
// leaves in it: the reset's and the reported columns, one assignment per
// column (its last value), joined by ",", from ctx->pool. Null when the
// heartbeat has no `dev-state` element. Sends nothing.
const char *dev_state_row_assignments(hb_context *ctx);

// The savepoint of a section that takes it itself, just before its first
// change that a later failure of the section would have to undo. Until then
// the section has changed nothing, or its one change was its last statement,
// which undoes itself when it fails: such a failure leaves nothing to roll
// back.
class section_savepoint {
 public:
  // Takes the savepoint; later calls give the first call's status. 0, or the
  // status that fails the heartbeat, after which the section stops.
  virtual apr_status_t take() = 0;

 protected:
  ~section_savepoint() = default;
};

// Inside a transaction with `savepoint`, the topology takes it only when it
// changes more than its interfaces' own columns; without, it runs as behind a
// savepoint taken already (and outside a transaction, statement by statement).
void process_topology(hb_context *ctx, const char *host_id,
                      section_savepoint *savepoint = nullptr);
// The locking read that process_topology sends first inside a transaction
// with a savepoint to take, for db_read_ahead: false when it would begin
// otherwise (no interface, or one whose row it must look up by name).
// Sends and logs nothing.
bool topology_first_read(hb_context *ctx, const char *host_id, db_read *read);

// Task results and uploads (task_results.cpp). `join_list` is a scratch list
// for joining text chunks. Returns 0 or the first error.
apr_status_t process_task_results(hb_context *ctx, apr_array_header_t *join_list,
                                  const char *host_id);

// Requested items of the reply (reply_requests.cpp): each appends its lines
// to `reply`. Returns 0, APR_EGENERAL or the error of db_select.
apr_status_t reply_requested_stats(hb_context *ctx, const char *host_id,
                                   apr_array_header_t *reply);
apr_status_t reply_requested_alarms(hb_context *ctx, const char *host_id,
                                    apr_array_header_t *reply);
apr_status_t reply_tasks(hb_context *ctx, const char *host_id, apr_array_header_t *reply);
// The requested statistics, alarms and tasks, the blocks of the three above,
// from one statement, which also reads the host's heartbeat interval into
// *interval when `interval` is given (null for an SQL NULL). True when its
// rows were read: then *tasks is 0 with the three blocks appended, or the
// status of a task that reply_tasks refuses (APR_EGENERAL). False, with
// nothing appended and *interval untouched, when the statement failed: a
// failure that leaves the transaction usable is forgotten, so that the three
// run one by one and the one that fails is named.
bool reply_requested_items(hb_context *ctx, const char *host_id, apr_array_header_t *reply,
                           const char **interval, apr_status_t *tasks);
// Prepares the reads of the reply that run at every heartbeat (the one above
// and reply_tasks) on a connection, for db_select_prepared. Returns 0 or the
// server's refusal.
apr_status_t reply_prepare_statements(const apr_dbd_driver_t *driver, apr_pool_t *pool,
                                      apr_dbd_t *handle);

// SNMP proxy blocks (proxy_reply.cpp), only for a device that is a proxy.
// The driver ignores their status.
apr_status_t reply_proxy_mappings(hb_context *ctx, apr_array_header_t *reply,
                                  const char *host_id);
apr_status_t reply_proxy_devices(hb_context *ctx, apr_array_header_t *reply,
                                 const char *host_id);
