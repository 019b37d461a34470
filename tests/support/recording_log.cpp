// hb_log for tests of the heartbeat library: keeps every message that passes
// the context's threshold, so tests can check what was logged.
#include <apr_strings.h>

#include <cstdarg>

#include "heartbeat_run.h"

namespace zelk_test {

std::vector<LogLine> &logged() {
  thread_local std::vector<LogLine> lines;
  return lines;
}

void clear_log() { logged().clear(); }

bool was_logged(int level, const std::string &text) {
  for (const auto &l : logged())
    if (l.level == level && l.text == text) return true;
  return false;
}

std::string log_dump() {
  std::string out;
  for (const auto &l : logged()) out += std::to_string(l.level) + ": " + l.text + "\n";
  return out;
}

}  // namespace zelk_test

void hb_log(hb_context *ctx, int level, const char *fmt, ...) {
  if (level > ctx->log_level) return;
  apr_pool_t *p = nullptr;
  apr_pool_create(&p, nullptr);
  va_list ap;
  va_start(ap, fmt);
  const char *text = apr_pvsprintf(p, fmt, ap);
  va_end(ap);
  zelk_test::logged().push_back({level, text ? text : ""});
  apr_pool_destroy(p);
}
