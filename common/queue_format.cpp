#include "queue_format.h"

#include <apr_strings.h>

#include <sys/uio.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Position just after the '>' that ends the root element's start tag, or npos
// when the text has no root start tag or it is self-closing.
std::size_t root_start_tag_end(std::string_view text) {
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t lt = text.find('<', i);
    if (lt == npos) return npos;
    std::string_view rest = text.substr(lt);
    if (rest.substr(0, 4) == "<!--") {
      std::size_t end = text.find("-->", lt + 4);
      if (end == npos) return npos;
      i = end + 3;
      continue;
    }
    if (rest.substr(0, 2) == "<?") {
      std::size_t end = text.find("?>", lt + 2);
      if (end == npos) return npos;
      i = end + 2;
      continue;
    }
    if (rest.substr(0, 2) == "<!") {
      // Document type: may hold an internal subset in brackets and quoted
      // literals, either of which may contain '>'.
      std::size_t j = lt + 2;
      int depth = 0;
      char quote = 0;
      for (; j < text.size(); ++j) {
        char c = text[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          ++depth;
        } else if (c == ']') {
          if (depth > 0) --depth;
        } else if (c == '>' && depth == 0) {
          break;
        }
      }
      if (j >= text.size()) return npos;
      i = j + 1;
      continue;
    }
    // The first element: it must be the heartbeat root.
    constexpr std::string_view kRoot = "<heartbeat";
    if (rest.substr(0, kRoot.size()) != kRoot) return npos;
    std::size_t j = lt + kRoot.size();
    if (j >= text.size()) return npos;
    char after = text[j];
    if (after != '>' && after != '/' && after != ' ' && after != '\t' && after != '\r' &&
        after != '\n')
      return npos;
    char quote = 0;
    for (; j < text.size(); ++j) {
      char c = text[j];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        if (text[j - 1] == '/') return npos;  // <heartbeat/>: no content to hold it
        return j + 1;
      }
    }
    return npos;
  }
  return npos;
}

// The bytes that end every whole record the writer makes: the heartbeat
// text's line end, the separator and its line end.
constexpr std::size_t kRecordEndLen = kQueueSeparatorLen + 2;

bool is_record_end(const char *tail) {
  return tail[0] == '\n' && std::memcmp(tail + 1, kQueueSeparator, kQueueSeparatorLen) == 0 &&
         tail[kRecordEndLen - 1] == '\n';
}

// Reads exactly `len` bytes at `offset`.
apr_status_t read_at(apr_file_t *file, apr_off_t offset, char *buf, apr_size_t len) {
  apr_status_t rv = apr_file_seek(file, APR_SET, &offset);
  if (rv != APR_SUCCESS) return rv;
  apr_size_t got = 0;
  return apr_file_read_full(file, buf, len, &got);
}

// The end of the last whole record of a file of `size` bytes: the offset
// just after its last separator line that has a line end (a line that
// begins with the separator, as the reader takes it), or 0 when there is
// none. The quick case, a file ending with what the writer writes, costs
// one small read; anything else is a scan of the whole file, line by line.
apr_status_t whole_records_end(apr_file_t *file, apr_off_t size, apr_off_t *end) {
  *end = 0;
  if (size == 0) return APR_SUCCESS;
  char tail[kRecordEndLen];
  if (size >= static_cast<apr_off_t>(kRecordEndLen)) {
    apr_status_t rv = read_at(file, size - kRecordEndLen, tail, kRecordEndLen);
    if (rv != APR_SUCCESS) return rv;
    if (is_record_end(tail)) {
      *end = size;
      return APR_SUCCESS;
    }
  }
  apr_off_t pos = 0;
  apr_status_t rv = apr_file_seek(file, APR_SET, &pos);
  if (rv != APR_SUCCESS) return rv;
  char head[kQueueSeparatorLen];  // the first bytes of the current line
  std::size_t head_len = 0;
  char buf[65536];
  while (pos < size) {
    apr_size_t want = sizeof buf;
    if (static_cast<apr_off_t>(want) > size - pos) want = static_cast<apr_size_t>(size - pos);
    apr_size_t got = 0;
    rv = apr_file_read_full(file, buf, want, &got);
    if (rv != APR_SUCCESS) return rv;
    for (apr_size_t i = 0; i < got; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (head_len == kQueueSeparatorLen &&
            std::memcmp(head, kQueueSeparator, kQueueSeparatorLen) == 0)
          *end = pos + static_cast<apr_off_t>(i) + 1;
        head_len = 0;
      } else if (head_len < kQueueSeparatorLen) {
        head[head_len++] = c;
      }
    }
    pos += static_cast<apr_off_t>(got);
  }
  return APR_SUCCESS;
}

}  // namespace

bool queue_name_matches(const char *name) {
  return name && std::strncmp(name, kQueuePrefix, kQueuePrefixLen) == 0;
}

apr_int32_t parse_decimal_int32(const char *text) {
  if (!text) return 0;
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<apr_int32_t>(v);
}

apr_int32_t queue_name_number(const char *name) {
  return parse_decimal_int32(name + kQueuePrefixLen);
}

bool queue_name_is_plain(const char *name) {
  if (!queue_name_matches(name)) return false;
  const char *digits = name + kQueuePrefixLen;
  std::size_t n = std::strlen(digits);
  if (n == 0 || n > 10) return false;
  if (n > 1 && digits[0] == '0') return false;
  for (std::size_t k = 0; k < n; ++k)
    if (digits[k] < '0' || digits[k] > '9') return false;
  return std::strtoll(digits, nullptr, 10) <= INT32_MAX;
}

apr_status_t queue_file_path(apr_pool_t *pool, const char *dir, apr_int32_t number,
                             const char **path) {
  *path = nullptr;
  if (!dir) return APR_EINVAL;
  std::size_t dir_len = std::strlen(dir);
  const char *slash = (dir_len > 0 && dir[dir_len - 1] == '/') ? "" : "/";
  char *p = apr_psprintf(pool, "%s%s%s%d", dir, slash, kQueuePrefix, number);
  if (!p) return APR_ENOMEM;
  if (std::strlen(p) + 1 > kQueuePathMax) return APR_ENAMETOOLONG;
  *path = p;
  return APR_SUCCESS;
}

bool is_queue_separator_line(const char *line, std::size_t len) {
  return line && len >= kQueueSeparatorLen &&
         std::memcmp(line, kQueueSeparator, kQueueSeparatorLen) == 0;
}

bool has_queue_separator_line(const char *body, std::size_t len) {
  for (std::size_t at = 0; at < len;) {
    if (is_queue_separator_line(body + at, len - at)) return true;
    const void *nl = std::memchr(body + at, '\n', len - at);
    if (!nl) break;
    at = static_cast<const char *>(nl) - body + 1;
  }
  return false;
}

apr_status_t insert_req_time(apr_pool_t *pool, const char *body, std::size_t len,
                             apr_int64_t req_time, const char **out, std::size_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  if (!body) return APR_EGENERAL;
  std::string_view text(body, len);
  std::size_t at = text.find(std::string_view(kSerialNumberTag, kSerialNumberTagLen));
  if (at == std::string_view::npos) at = root_start_tag_end(text);
  if (at == std::string_view::npos) return APR_EGENERAL;

  char element[64];
  int element_len = apr_snprintf(element, sizeof element, kReqTimeFormat, req_time);
  if (element_len <= 0 || static_cast<std::size_t>(element_len) >= sizeof element)
    return APR_EGENERAL;

  std::size_t total = len + static_cast<std::size_t>(element_len);
  char *buf = static_cast<char *>(apr_palloc(pool, total + 1));
  if (!buf) return APR_EGENERAL;
  std::memcpy(buf, body, at);
  std::memcpy(buf + at, element, static_cast<std::size_t>(element_len));
  std::memcpy(buf + at + element_len, body + at, len - at);
  buf[total] = '\0';
  *out = buf;
  *out_len = total;
  return APR_SUCCESS;
}

apr_status_t write_queue_record(apr_file_t *file, const char *text, std::size_t len,
                                queue_write_result *result) {
  queue_write_result unused;
  queue_write_result &res = result ? *result : unused;
  res.cut = 0;
  res.failed_at = nullptr;
  if (!file || (!text && len > 0)) {
    res.failed_at = "write";
    return APR_EINVAL;
  }
  apr_off_t size = 0;
  apr_status_t rv = apr_file_seek(file, APR_END, &size);
  if (rv != APR_SUCCESS) {
    res.failed_at = "seek";
    return rv;
  }
  apr_off_t start = 0;
  rv = whole_records_end(file, size, &start);
  if (rv != APR_SUCCESS) {
    res.failed_at = "read";
    return rv;
  }
  if (start < size) {
    rv = apr_file_trunc(file, start);
    if (rv != APR_SUCCESS) {
      res.failed_at = "cut";
      return rv;
    }
    res.cut = size - start;
  }
  rv = apr_file_seek(file, APR_SET, &start);
  if (rv != APR_SUCCESS) {
    res.failed_at = "seek";
    return rv;
  }
  static const char kLineEnd[] = "\n";
  struct iovec vec[4];
  vec[0].iov_base = const_cast<char *>(text);
  vec[0].iov_len = len;
  vec[1].iov_base = const_cast<char *>(kLineEnd);
  vec[1].iov_len = 1;
  vec[2].iov_base = const_cast<char *>(kQueueSeparator);
  vec[2].iov_len = kQueueSeparatorLen;
  vec[3].iov_base = const_cast<char *>(kLineEnd);
  vec[3].iov_len = 1;
  apr_size_t written = 0;
  rv = apr_file_writev_full(file, vec, 4, &written);
  res.failed_at = "write";
  if (rv == APR_SUCCESS) {
    // Synced before the device is told its heartbeat was kept.
    rv = apr_file_datasync(file);
    res.failed_at = "sync";
  }
  if (rv == APR_SUCCESS) {
    res.failed_at = nullptr;
    return APR_SUCCESS;
  }
  // Result ignored: when even the cut fails, the next write cuts the
  // fragment before it appends.
  apr_file_trunc(file, start);
  return rv;
}
