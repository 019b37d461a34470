// The tasks of one monitor pass, each run with the program's monitor_db record
// on a connection (or several, one after the other) of its own, opened and
// closed inside the call. Single-threaded. The alert e-mail tasks are
// declared in alerts.h and email_sender.h.
#pragma once

#include "monitor_db.h"

// Liveness pass: reads the lost-heartbeat threshold (5 when it cannot be
// read), logs it when it differs from the previous pass's, recomputes isDown
// of every host and raises up/down alarms when any host changed, or when
// earlier changes still wait for theirs: the last raise_up_down_alarms of
// this program found no connection or its INSERT failed; before the first
// one (and after forget_waiting_changes), whether any host's isDown differs
// from its lastState (one statement on a connection of its own; when it
// cannot be read, no, and it is read again in the next pass). Returns 0.
int lost_devices_manager(monitor_db *db);

// Makes the next liveness pass look at the hosts again for changes waiting
// for their alarms, as at the start: for a monitor that takes the lease over
// from another.
void forget_waiting_changes();

// Recomputes Hosts.isDown for every host against `threshold` (a network's own
// lostHeartbeatThreshold where the host has a network). A host without a last
// contact, without a positive interval or with a NULL threshold counts as up.
// Marks the hosts a stretch of ids at a time, all against the same second.
// Returns the number of hosts whose isDown changed, or -1 when no connection
// could be opened or the first statement failed; when a later stretch fails
// (logged), the hosts changed before it are counted and the rest wait for the
// next pass.
int mark_lost_devices(monitor_db *db, apr_int32_t threshold);

// Inserts one 'up_and_down' alarm per host whose isDown differs from its
// lastState (where its Host2Alarm row allows it), then sets lastState to
// isDown. Returns 0, or -1 when no connection could be opened or the INSERT
// failed ("Up/down alarms not raised; ..." logged): lastState is then left
// as it was, and the changes wait for the next pass. Ends the program when
// the 'up_and_down' alarm definition does not exist.
int raise_up_down_alarms(monitor_db *db);

// Warranty pass: raises 'warranty_warning' alarms for services within 30 days
// of their expiration date and 'warranty_expired' alarms for expired ones,
// each once per host, service type and expiration date. Returns 0, or -1
// when no connection could be opened.
int warranty_manager(monitor_db *db);

// Push pass: delivers the queued push notifications to every registered
// device of their recipients and deletes each one after its first successful
// delivery. Returns the status of the last notification handled (0 or an APR
// status), or -1 when no connection could be opened or a query failed.
int push_sender(monitor_db *db);
