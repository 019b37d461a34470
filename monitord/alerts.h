// Alert e-mail queueing: turns newly recorded alarms into EmailQueue rows.
//
// Once per pass of the monitor loop, after the warranty check and before the
// e-mail sender. Single-threaded, like the whole monitor.
#ifndef ZELK_MONITORD_ALERTS_H
#define ZELK_MONITORD_ALERTS_H

#include <apr_pools.h>

struct monitor_db;

// The alert e-mail template of the system language. Each text may be null
// (absent in the database). Allocated from the pool given to
// fetch_email_template.
struct email_template {
  const char *subject;
  const char *message;
  const char *nullValue;
};

// One complete pass over a connection of its own (opened and closed here):
// archives the alarms nobody wants to hear about, selects the others for
// e-mail, queues one EmailQueue row per selected alarm and marks them
// processed. Returns 0 when the alarms could be selected and queued (also when
// only the final mark failed), -1 otherwise; after -1 the selected alarms not
// yet queued stay at emailed = 1 and the next pass tries them again.
int alerts_manager(monitor_db *db);

// Queues the alarms at emailed = 1 on the open connection of db, in alarm
// order, reading them a chunk of rows at a time (1000) so that its memory
// does not grow with their number. Returns -1 when the pass could not run or
// stopped early (no alert template, a chunk that could not be read),
// otherwise the number of alarms whose INSERT failed. When it stops after
// some alarms were queued, it marks exactly those processed (emailed = 2)
// before returning -1, so that the next pass queues only the others. Its
// working memory lives in a child pool of db->pool that is gone on return.
int queue_alert_emails(monitor_db *db);

// Reads the alert e-mail template (type 1) of the system language on the open
// connection of db. Returns the record allocated from pool (texts null where
// the columns are NULL), or nullptr when the statement fails or no row exists.
// The result set never outlives the call, so the connection is free for the
// next statement.
email_template *fetch_email_template(monitor_db *db, apr_pool_t *pool);

namespace zelk_testing {
// Test seam: the rows per chunk of queue_alert_emails; 0 restores the
// default. Not for production use.
void set_alert_chunk_rows(int rows);
}  // namespace zelk_testing

#endif
