// The heartbeat driver: identifies the device, registers it when new, runs
// every section in a fixed order and builds the reply.
//
// Threads and ownership: one call per heartbeat, on the caller's thread, with
// the caller's context and connection; nothing is kept between calls. Host
// programs that store a heartbeat all or nothing call
// process_heartbeat_in_transaction (heartbeat_transaction.h), which calls
// process_heartbeat; the submitter's statement-by-statement replay calls it
// directly.
//
// Inside a transaction (ctx->in_transaction) the sections that only log
// their failures (the proxy link, device state, topology, the proxy blocks of
// the reply) each run behind a savepoint: a failed statement of theirs is
// rolled back to it and the heartbeat goes on; a failure that ended the
// transaction (db_error_ends_transaction) fails the heartbeat.
#pragma once

#include <apr_dbd.h>

#include "hb_context.h"

// Processes the parsed heartbeat in ctx->doc on the open connection in ctx.
// Returns 0 with *reply set (from ctx->pool), or the first error. For a new
// device behind a proxy whose proxy check finds no row, returns 0 and leaves
// *reply as the caller set it.
apr_status_t process_heartbeat(hb_context *ctx, const char **reply);

// Prepares the statements that every heartbeat runs on a new connection (or
// one the client library reconnected), outside any transaction, so that its
// heartbeats run them as prepared statements (db_select_prepared). Returns 0
// or the server's refusal (logged by the caller: a connection without them
// runs the plain texts). `pool` receives the statements' texts.
apr_status_t hb_prepare_statements(const apr_dbd_driver_t *driver, apr_pool_t *pool,
                                   apr_dbd_t *handle);

// Looks the host up by serial number and MAC address, or by MAC address alone
// when serial is null. No row: *id and *interval null, result 0.
apr_status_t find_host(hb_context *ctx, const char *serial, const char *mac, const char **id,
                       const char **interval);

// Text of the root's first `sweap-mac-address` child, or null.
const char *find_proxy_mac(hb_context *ctx);

// The device's own MAC address as its heartbeat reports it (the root's first
// `mac-address` child), for messages; "(null)" without one. From ctx->pool.
const char *find_device_mac(hb_context *ctx);

// The RegistrationMode setting, or null without a row.
apr_status_t get_registration_mode(hb_context *ctx, const char **mode);

// The reply for a new device behind a proxy that does not list it.
extern const char *const kDefaultReply;
