// Message template expansion: one scan that records every placeholder with its
// replacement, then one exactly sized allocation filled in a single pass.
#include "templates.h"

#include <apr_strings.h>

#include <cstring>

namespace {

struct placeholder {
  apr_int32_t start;        // offset of the opening '%'
  apr_int32_t length;       // span length, both '%' included
  const char *replacement;  // from the pool or a constant
};

constexpr int kInitialPlaceholders = 50;

// The name buffer only grows, to the smallest multiple of 256 above the name.
struct name_buffer {
  char *data = nullptr;
  apr_size_t size = 0;

  const char *hold(apr_pool_t *pool, const char *name, apr_size_t n) {
    if (n + 1 > size) {
      size = (n + 256) & ~static_cast<apr_size_t>(0xFF);
      data = static_cast<char *>(apr_palloc(pool, size));
    }
    memcpy(data, name, n);
    data[n] = '\0';
    return data;
  }
};

// Works out the replacement of the placeholder whose inner text (between the
// two '%') is inner[0, len).
const char *replace(apr_pool_t *pool, const char *inner, apr_size_t len,
                    const apr_table_t *values, const char *fallback, name_buffer *names) {
  const char *affix = nullptr;
  apr_size_t affix_len = 0;
  const char *name = inner;
  apr_size_t name_len = len;

  if (len > 0 && inner[0] == '[') {
    const void *close = memchr(inner, ']', len);
    affix = inner + 1;
    if (close) {
      affix_len = static_cast<const char *>(close) - affix;
      name = static_cast<const char *>(close) + 1;
    } else {
      affix_len = len - 1;
      name = inner + len;
    }
    name_len = inner + len - name;
  }

  if (name_len > 0 && name[name_len - 1] == ']') {
    // The last '[' of the name part, never its first byte.
    apr_size_t open = 0;
    for (apr_size_t k = name_len - 1; k > 1; --k) {
      if (name[k - 1] == '[') {
        open = k - 1;
        break;
      }
    }
    if (open >= 1) {
      affix = name + open + 1;
      affix_len = name_len - 1 - (open + 1);
      name_len = open;
    } else {
      name_len = 0;
    }
  }

  if (name_len == 0) {
    if (!affix) return "%";
    return apr_pstrcat(pool, apr_pstrmemdup(pool, affix, affix_len), "%", nullptr);
  }
  const char *value = apr_table_get(values, names->hold(pool, name, name_len));
  if (!value) return fallback ? fallback : "";
  if (*value == '\0') return "";
  if (!affix || affix_len == 0) return value;
  return apr_pstrcat(pool, apr_pstrmemdup(pool, affix, affix_len), value, nullptr);
}

}  // namespace

const char *expand_template(apr_pool_t *pool, const char *tmpl, const apr_table_t *values,
                            const char *fallback) {
  apr_array_header_t *found =
      apr_array_make(pool, kInitialPlaceholders, sizeof(placeholder));
  name_buffer names;
  const apr_size_t tmpl_len = strlen(tmpl);
  apr_size_t out_len = tmpl_len;

  const char *pos = tmpl;
  for (;;) {
    const char *open = strchr(pos, '%');
    if (!open) break;
    const char *close = strchr(open + 1, '%');
    if (!close) break;  // the lone '%' and what follows are copied unchanged
    placeholder *p = static_cast<placeholder *>(apr_array_push(found));
    p->start = static_cast<apr_int32_t>(open - tmpl);
    p->length = static_cast<apr_int32_t>(close - open + 1);
    p->replacement = replace(pool, open + 1, close - open - 1, values, fallback, &names);
    out_len = out_len + strlen(p->replacement) - p->length;
    pos = close + 1;
  }

  char *out = static_cast<char *>(apr_palloc(pool, out_len + 1));
  char *w = out;
  apr_size_t from = 0;
  const placeholder *list = reinterpret_cast<const placeholder *>(found->elts);
  for (int i = 0; i < found->nelts; ++i) {
    apr_size_t start = static_cast<apr_size_t>(list[i].start);
    memcpy(w, tmpl + from, start - from);
    w += start - from;
    apr_size_t n = strlen(list[i].replacement);
    memcpy(w, list[i].replacement, n);
    w += n;
    from = start + static_cast<apr_size_t>(list[i].length);
  }
  memcpy(w, tmpl + from, tmpl_len - from);
  w += tmpl_len - from;
  *w = '\0';
  return out;
}
