#include "sample_values.h"

#include <apr_strings.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "hb_context.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_column_number(const char *text) {
  if (!text) return false;
  const char *p = text;
  if (*p == '+' || *p == '-') ++p;
  bool digits = false;
  while (is_digit(*p)) ++p, digits = true;
  if (*p == '.') {
    ++p;
    while (is_digit(*p)) ++p, digits = true;
  }
  if (!digits) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!is_digit(*p)) return false;
    while (is_digit(*p)) ++p;
  }
  if (*p != '\0') return false;
  // Only overflow is refused: the server stores a value too small for a
  // double as zero.
  return std::isfinite(strtod(text, nullptr));
}

bool is_column_int(const char *text) {
  if (!text) return false;
  const char *p = text;
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  if (!is_digit(*p)) return false;
  apr_int64_t v = 0;
  for (; is_digit(*p); ++p) {
    v = v * 10 + (*p - '0');
    if (v > 2147483648LL) return false;
  }
  if (*p != '\0') return false;
  return negative || v <= 2147483647LL;
}

apr_size_t utf8_prefix_length(const char *text, apr_size_t len, apr_size_t max) {
  if (len <= max) return len;
  apr_size_t cut = max;
  // Back up over at most three continuation bytes to the start of the
  // character that does not fit; text that is not UTF-8 is cut at `max`.
  for (int i = 0; i < 3 && cut > 0; ++i) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) return cut;
    --cut;
  }
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) return cut;
  return max;
}

const char *trim_blanks(apr_pool_t *pool, const char *text) {
  if (!text) return nullptr;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const char *start = text;
  while (blank(*start)) ++start;
  const char *end = start + strlen(start);
  while (end > start && blank(end[-1])) --end;
  if (start == text && *end == '\0') return text;
  return apr_pstrmemdup(pool, start, end - start);
}

const char *row_time_sql(hb_context *ctx) {
  if (ctx->req_time == 0) return "NOW()";
  return apr_psprintf(ctx->pool, "FROM_UNIXTIME(%" APR_INT64_T_FMT ")", ctx->req_time);
}
