// The heartbeat library's log call in the submitter: messages of the
// processing go to the console log, syslog levels mapped to console levels.
#include <apr_strings.h>

#include <cstdarg>

#include "console_log.h"
#include "hb_context.h"

void hb_log(hb_context *ctx, int level, const char *fmt, ...) {
  if (level > ctx->log_level) return;
  va_list ap;
  va_start(ap, fmt);
  const char *text = apr_pvsprintf(ctx->pool, fmt, ap);
  va_end(ap);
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
