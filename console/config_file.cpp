// Reader of the console programs' key/value configuration file.
#include "config_file.h"

#include <apr_file_io.h>
#include <apr_strings.h>

#include <cstring>
#include <vector>

#include "console_log.h"

namespace {

// The white space of isspace() in the C locale.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int config_value(const char *line, const char *key, apr_pool_t *pool, const char **out) {
  if (!line || !key || !pool) return 0;
  const char *p = line;
  while (is_blank(*p)) ++p;
  if (*p == '#') return 0;
  const char *found = strstr(p, key);
  if (!found) return 0;
  p = found + strlen(key);
  while (is_blank(*p)) ++p;

  const char *value;
  if (*p == '"') {
    ++p;
    const char *close = strchr(p, '"');
    value = close ? apr_pstrmemdup(pool, p, close - p) : apr_pstrdup(pool, p);
  } else {
    // Trims backwards but not past p, so a key with nothing after it yields an empty string and
    // still counts as found.
    const char *end = p + strlen(p);
    while (end > p && is_blank(end[-1])) --end;
    value = apr_pstrmemdup(pool, p, end - p);
  }
  if (!value) return 0;
  *out = value;
  return 1;
}

int read_config_file(apr_pool_t *pool, const char *path, const config_key *keys, int key_count) {
  // Holds just the file handle; values are copied into the caller's pool and so survive its
  // destruction.
  apr_pool_t *tmp = nullptr;
  apr_status_t rv = apr_pool_create(&tmp, nullptr);
  if (rv != APR_SUCCESS) {
    char err[256];
    log_fatal("%s\n", apr_strerror(rv, err, sizeof err));
  }

  apr_file_t *file = nullptr;
  rv = apr_file_open(&file, path, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, tmp);
  if (rv != APR_SUCCESS) {
    char err[256];
    log_error("Cannot open %s. %s\n", path, apr_strerror(rv, err, sizeof err));
    apr_pool_destroy(tmp);
    // Leaves before the default loop, so no key's value has been assigned.
    return -1;
  }

  std::vector<bool> found(key_count > 0 ? key_count : 0, false);
  char line[1024];
  while (apr_file_gets(line, sizeof line, file) == APR_SUCCESS) {
    for (int i = 0; i < key_count; ++i) {
      if (config_value(line, keys[i].name, pool, keys[i].value)) {
        found[i] = true;
        // The search matches inside longer words, so a key whose name is part of another's must
        // follow it in the table, or it would claim that key's lines.
        break;
      }
    }
  }
  apr_file_close(file);
  apr_pool_destroy(tmp);

  int result = 0;
  for (int i = 0; i < key_count; ++i) {
    if (found[i]) continue;
    *keys[i].value = keys[i].default_value;
    if (keys[i].required) {
      log_error("Configuration file problem: %s is not specified\n", keys[i].name);
      result = -1;
    }
  }
  return result;
}

int parse_config_number(const char *text, int min, int max, int *out) {
  if (!text) return -1;
  const char *p = text;
  while (*p == ' ' || *p == '\t') ++p;
  long n = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
    n = n * 10 + (*p - '0');
    // Tested after every digit so that a long number cannot keep growing: with max 100, 1005 stops
    // at its fourth digit.
    if (n > max) return -1;
  }
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  // The minimum is tested only here, since a prefix may lie below it: with min 10, 25 passes
  // through 2. Text such as 12 3 fails because p stops at the 3.
  if (digits == 0 || *p != '\0' || n < min) return -1;
  *out = static_cast<int>(n);
  return 0;
}
