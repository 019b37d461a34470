// The collector's status location, the "zelk-status" handler, and the hooks
// that make its counters (status_metrics.h). Registered by mod_zelk.cpp.
#pragma once

#include <httpd.h>

// Server start-up, before the children are forked: makes the shared counter
// block with one slot per server record and one per possible child process.
// A failure is logged and leaves counting off; it never stops the server.
int status_post_config(apr_pool_t *pconf, apr_pool_t *plog, apr_pool_t *ptemp, server_rec *s);

// Child start-up: claims the child's process slot. Runs before the
// collector's own child start-up, which opens the first connections.
void status_child_init(apr_pool_t *pchild, server_rec *s);

// The status handler ("zelk-status"): GET or HEAD only. Answers an HTML page,
// with `?auto` "Key: value" lines (text/plain), and with `?format=prometheus`
// or an Accept header asking for "text/plain; version=0.0.4" the Prometheus
// text exposition format. Shows counts and sizes only: no device data, no
// database parameters.
int status_handler(request_rec *r);
