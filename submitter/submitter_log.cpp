// The heartbeat library's log call in the submitter: messages of the
// processing go to the console log, syslog levels mapped to console levels.
// While a replay runs inside a transaction that may still be undone, its
// messages are held back: they are written once it commits and dropped when
// it is rolled back (the replay that follows then logs for itself).
#include "submitter_log.h"

#include <apr_strings.h>
#include <apr_tables.h>

#include <cstdarg>

#include "console_log.h"

namespace {

struct held_message {
  int level;
  const char *text;
};

// Each replay thread holds the messages of its own record: one list per
// thread, in that thread's pool.
thread_local apr_array_header_t *g_held = nullptr;

void write_message(int level, const char *text) {
  switch (level) {
    case HB_LOG_ERR:
      log_error("%s\n", text);
      break;
    case HB_LOG_WARNING:
      log_warning("%s\n", text);
      break;
    case HB_LOG_INFO:
      log_notice("%s\n", text);
      break;
    default:
      log_info("%s\n", text);
      break;
  }
}

}  // namespace

void hb_log(hb_context *ctx, int level, const char *fmt, ...) {
  if (level > ctx->log_level) return;
  // Held messages belong to their list; one written at once needs no pool
  // beyond this call's.
  apr_pool_t *pool = g_held ? g_held->pool : ctx->pool;
  va_list ap;
  va_start(ap, fmt);
  const char *text = apr_pvsprintf(pool, fmt, ap);
  va_end(ap);
  if (g_held) {
    *static_cast<held_message *>(apr_array_push(g_held)) = {level, text};
    return;
  }
  write_message(level, text);
}

void hb_log_hold(apr_pool_t *pool) { g_held = apr_array_make(pool, 16, sizeof(held_message)); }

void hb_log_release(bool write) {
  apr_array_header_t *held = g_held;
  g_held = nullptr;
  if (!held || !write) return;
  for (int i = 0; i < held->nelts; ++i) {
    const held_message &m = APR_ARRAY_IDX(held, i, held_message);
    write_message(m.level, m.text);
  }
}
