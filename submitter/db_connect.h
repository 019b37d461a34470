// The submitter's database connections, bounded in time. The database
// layer has no time limits: apr_dbd_open against a hung server (one that
// keeps its sockets open and never answers) waits for its greeting for
// ever, and so does every read on a connection to it; a replay thread then
// blocks, and a stop request is honoured only when the server answers again.
//
// Here an attempt to connect runs on a helper thread that the caller waits
// for at most the limit (hb_config.db_timeout seconds; 0 or less: no limit),
// looking at the stop flag meanwhile: the client library's connect time-out
// must be set before its connect, which apr_dbd_open does not offer, and
// an option file is not always there. An attempt given up on is left to
// finish by itself and closes what it made. Every connection made then gets
// the same read and write limit as the collector's (a wait function on the
// MySQL handle that polls the socket for at most the limit) and its session
// set-up (db_prepare_session with hb_config.db_time_zone and the lock wait
// limit that db_lock_wait_limit gives for hb_config.db_timeout).
#pragma once

#include <apr_dbd.h>
#include <apr_pools.h>

#include "hb_config.h"

// Opens a connection of `driver` with cfg->db_params. Returns 0 with
// *handle set; the connection's memory is a pool of its own that goes with
// `owner` (the caller closes the connection with apr_dbd_close before
// that). Otherwise: APR_TIMEUP when the attempt did not end within the
// limit, APR_EINTR when a stop was requested meanwhile, APR_EBUSY when
// earlier attempts given up on are still waiting (no new one is started),
// or the driver's status; *error (when given) then holds a message (from
// `owner`). A connection whose session set-up fails is closed, and its
// error given; the heartbeat's statements are prepared on it. May be called
// from several threads at once.
// Prepares the heartbeat's statements on the connection (hb_prepare_statements);
// a refusal is logged as a warning, and its heartbeats run the plain texts.
void submitter_prepare_statements(const apr_dbd_driver_t *driver, apr_pool_t *pool,
                                  apr_dbd_t *handle);

apr_status_t open_limited_connection(const apr_dbd_driver_t *driver, const hb_config *cfg,
                                     apr_pool_t *owner, apr_dbd_t **handle,
                                     const char **error = nullptr);
