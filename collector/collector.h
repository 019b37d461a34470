// Internal interface of the collector module: the module record, the per-server
// record and the pieces that the hooks, the configuration and the handler share.
#pragma once

#include <httpd.h>
#include <http_config.h>
#include <http_log.h>

#include <cstddef>

#include "db_gate.h"
#include "hb_config.h"
#include "hb_context.h"

extern "C" {
extern module AP_MODULE_DECLARE_DATA zelk_module;
}

// One per server (the main server and each virtual host), made by the
// configuration pass. The library and the queue writer see only `config`.
struct collector_server {
  hb_config config;
  // A zelk directive stood in this server's section. A virtual host without
  // any uses the main server's prepared record (`effective`).
  int configured;
  // The record requests to this server use; set at child start-up.
  hb_config *effective;
  // Most heartbeats of the whole web server (all its processes) inside the
  // database at once (zelkDbConcurrency); 0 or less: no limit; not given:
  // default_db_concurrency(), taken when the server starts. Past a few
  // transactions per CPU the database spends its time on contention and every
  // one takes longer: the rest wait in the web server, in arrival order, for
  // a free place instead.
  apr_int32_t db_concurrency;
  db_gate *gate;  // the places of db_concurrency, made in post_config
};

// The server record whose `config` is `cfg`: every hb_config of the
// collector is the first member of its collector_server.
inline collector_server *collector_server_of(hb_config *cfg) {
  static_assert(offsetof(collector_server, config) == 0, "config comes first");
  return reinterpret_cast<collector_server *>(cfg);
}
inline const collector_server *collector_server_of(const hb_config *cfg) {
  return reinterpret_cast<const collector_server *>(cfg);
}

// The prepared record for requests to `s` (never null).
hb_config *collector_config_for(server_rec *s);

// zelkDbConcurrency when it is not given: two heartbeats in the database at
// once per CPU the server process may run on (its affinity mask, as taskset
// or a cpuset leaves it; a CPU quota is not seen), and at least
// kMinDbConcurrency. A heartbeat holds its place while the web server works
// between its statements and while its commit waits for the log's flush, so
// about two per CPU keep the CPUs of a large server that runs both busy
// without contention; on a few CPUs, where no more than a few transactions
// can run at once anyway, the flush waits need more places than that.
inline constexpr int kMinDbConcurrency = 16;
int default_db_concurrency();

// Server-configuration creator: a zero-filled collector_server from `pool`
// with the defaults; logs the start-up message.
void *create_collector_config(apr_pool_t *pool, server_rec *s);

// The directive table (the TAKE1 directives, RSRC_CONF).
extern const command_rec collector_cmds[];

// Child start-up: prepares the record of every server of this child (each
// distinct configured record once). Steps stop at the first failure, leaving
// later objects unmade.
void collector_child_init(apr_pool_t *pchild, server_rec *s);

// The request handler ("zelk-handler").
int collector_handler(request_rec *r);

// Connection pool (conn_pool.cpp).
struct db_connection {
  apr_pool_t *pool;          // sub-pool owning the connection
  apr_dbd_t *handle;
  const apr_dbd_driver_t *driver;
  unsigned long session;     // db_session_id of the session that was set up
  // When the server last answered every statement of a heartbeat on it; 0
  // for a new connection and after one failed for want of an answer.
  apr_time_t answered_at;
};

// Creates cfg->conn_pool in cfg->pool (min 1, smax 15, hmax 100, ttl 30 s,
// acquire timeout 5 s). Fails when the first connection cannot be made.
apr_status_t create_conn_pool(hb_config *cfg);

// Creates the pool late under pool_mutex; APR_EGENERAL without the mutex.
apr_status_t ensure_conn_pool(hb_config *cfg);

// A connection from the pool with ctx->driver and ctx->handle set, or null.
// It is checked (a ping, after which a session the client library made anew
// is set up again) unless the server answered a heartbeat on it within
// kUncheckedReuse and `check` is false; *checked tells which. A connection
// taken unchecked that has failed since fails the heartbeat's first
// statement (db_connection_failed, none answered), before anything is
// committed: the caller runs the heartbeat again with `check`. The caller sets
// answered_at, clears ctx->driver and ctx->handle and gives the connection
// back with apr_reslist_release (or apr_reslist_invalidate). Thread-safe.
inline constexpr apr_interval_time_t kUncheckedReuse = apr_time_from_sec(2);
db_connection *acquire_connection(hb_context *ctx, hb_config *cfg, bool check, bool *checked);

// Server start-up, after the configuration is read (before the children are
// forked): makes the database gate of every configured server record, with
// default_db_concurrency() places where zelkDbConcurrency is not given.
int collector_post_config(apr_pool_t *pconf, apr_pool_t *plog, apr_pool_t *ptemp, server_rec *s);

// Casts a directive handler to the table's function type.
template <typename F>
cmd_func as_cmd_func(F f) {
  return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(f));
}
