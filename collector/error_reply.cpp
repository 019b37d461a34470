/*
 * Joins a fixed head, an error list and a fixed tail into one XML text, keeping no state between
 * calls.
 */
#include "error_reply.h"

#include <apr_strings.h>

namespace {

constexpr char kErrorReplyHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<heartbeat-reply version=\"2\">\n";
constexpr char kErrorReplyTail[] = "</heartbeat-reply>\n";
constexpr char kEmptyErrorList[] =
    "<errors>\n  <error>check log level on collector.</error>\n</errors>\n";

}  // namespace

const char *format_error_reply(apr_pool_t *pool, const apr_array_header_t *errors) {
  if (!errors || errors->nelts == 0)
    return apr_pstrcat(pool, kErrorReplyHead, kEmptyErrorList, kErrorReplyTail, nullptr);
  // Three pieces per message plus four fixed ones (head, list start, list end, tail): two messages
  // need 10 slots, so the array never has to grow.
  apr_array_header_t *parts = apr_array_make(pool, errors->nelts * 3 + 4, sizeof(const char *));
  auto add = [parts](const char *s) { *static_cast<const char **>(apr_array_push(parts)) = s; };
  add(kErrorReplyHead);
  add("<errors>\n");
  const auto *messages = reinterpret_cast<const char *const *>(errors->elts);
  for (int i = 0; i < errors->nelts; ++i) {
    add(" <error>");
    // Goes in unescaped, since hb_log quoted it when storing it; quoting here would escape it
    // twice.
    add(messages[i]);
    add("</error>\n");
  }
  add("</errors>\n");
  add(kErrorReplyTail);
  // Separator 0 joins the pieces with nothing between them.
  return apr_array_pstrcat(pool, parts, 0);
}
