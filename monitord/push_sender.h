// Push notifications: the rows of NotificationQueue delivered to the mobile
// devices registered for each notification's recipient (NotificationReceivers),
// through the push service each device is registered with. Single-threaded;
// libcurl's global state is set up by main before the loop.
#pragma once

#include <apr_pools.h>

#include "monitor_db.h"

// One queued notification for one receiving device. Every text is a copy in
// the pass pool, null for SQL NULL.
struct push_notification {
  const char *id;              // NotificationQueue.id
  const char *service_id;      // NotificationReceivers.serviceId: selects the handler
  const char *sender_token;    // NotificationServices.senderToken (unused by GCM)
  const char *receiver_token;  // NotificationReceivers.receiverToken
  const char *subject_type;
  const char *subject_id;
  const char *subject_name;
  const char *subject_change;
  push_notification *next;
};

// One per pass, everything in `pool`.
struct push_context {
  apr_pool_t *pool;            // the pass pool
  const char *service_key;     // GoogleCMAPIKey, null until read
  push_notification *first;    // records in reverse order of the query's rows
  const char *url;             // send endpoint (zelkPushUrl)
  const char *ca_file;         // CA bundle for the verification, or null: system's
};

// A service handler: delivers one notification to one device. Returns 0 on
// delivery, otherwise an APR status.
typedef apr_status_t (*push_handler_fn)(push_context *context, push_notification *record);

struct push_handler {
  const char *service_id;  // compared exactly, letter case included
  push_handler_fn send;
};

// The service handlers: one row, "GCM" with gcm_send.
extern const push_handler push_handlers[];
extern const int push_handler_count;

// Calls the handler of record->service_id and returns its result, or
// APR_NOTFOUND (with a warning) when no handler matches.
apr_status_t find_push_handler(push_context *context, push_notification *record);

// Sends one notification to one device with an HTTPS POST to context->url:
// headers "Content-Type: application/json" and "Authorization: key=<key>",
// the JSON body of gcm_request_body. A new connection per request, peer and
// host verified, redirects not followed, 10 s to connect and 30 s for the
// whole request. Delivered when the answer has status 200, content type
// "application/json; charset=UTF-8" (letter case ignored), at most 16384
// bytes, and no "\"failure\":1". Returns 0, APR_EGENERAL on any failure, or
// APR_ENOMEM when its request pool cannot be made.
apr_status_t gcm_send(push_context *context, push_notification *record);

// The one-line JSON body for `record`, from `pool`: registration_ids,
// collapse_key ("<type>_<id>") and data (Type, Id, Name, Change), each value
// escaped as a JSON string; absent values are written as "".
const char *gcm_request_body(apr_pool_t *pool, const push_notification *record);
