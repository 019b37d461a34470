// The monitor's main loop and its stop flag. Single-threaded; the flag is the
// only state a signal handler touches.
#pragma once

#include "monitor_db.h"

// Makes SIGTERM and SIGINT set the stop flag (cutting a sleep short) and
// ignores SIGPIPE, so that a peer closing a socket or pipe early is an error
// status of the call that wrote to it instead of the end of the daemon.
void install_stop_signals();

// Sets the stop flag; safe to call from a signal handler.
void request_stop();

// Whether a stop was requested: the long loops of a pass (e-mails, push
// records) look at it between two items and leave the rest for the next start.
bool stop_requested();

// Runs passes (liveness, warranty, alert e-mail queueing, e-mail sender,
// push sender, then the poll interval's sleep) until the stop flag is set,
// tested before every pass. A pass runs only while this monitor holds the
// monitor lease (lease.h); without it the loop just sleeps. Then gives the
// lease back, logs "Left main loop", releases db's pools and returns 0.
int run_monitor_loop(monitor_db *db);
