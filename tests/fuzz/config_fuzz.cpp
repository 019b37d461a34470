// The console programs' configuration reader: config_value on one line and
// read_config_file on a whole file, both against a model of the line rules.
//
// Input: a first byte choosing the mode, then for config_value the key, NUL
// and the line; for read_config_file the file's contents.
#include <apr_file_io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config_file.h"
#include "console_log.h"
#include "fuzz_support.h"

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value that `line` gives for `key`, or false when it gives none.
bool model_value(const std::string &line, const std::string &key, std::string *value) {
  size_t p = 0;
  while (p < line.size() && blank(line[p])) ++p;
  if (p < line.size() && line[p] == '#') return false;
  size_t found = line.find(key, p);
  if (found == std::string::npos) return false;
  p = found + key.size();
  while (p < line.size() && blank(line[p])) ++p;
  if (p < line.size() && line[p] == '"') {
    size_t close = line.find('"', p + 1);
    *value = line.substr(p + 1, close == std::string::npos ? std::string::npos : close - p - 1);
  } else {
    size_t end = line.size();
    while (end > p && blank(line[end - 1])) --end;
    *value = line.substr(p, end - p);
  }
  return true;
}

void check_line(const std::string &key, const std::string &line) {
  zelk_fuzz::InputPool pool;
  // Exact-size copies, so that reading past a terminator is caught.
  char *k = strdup(key.c_str()), *l = strdup(line.c_str());
  const char *out = "untouched";
  int got = config_value(l, k, pool.get(), &out);
  std::string expected;
  bool want = model_value(line, key, &expected);
  if (got != (want ? 1 : 0) || (want && expected != out) || (!want && strcmp(out, "untouched")))
    zelk_fuzz::fail("config_value differs from the model",
                    "key: " + key + "\nline: " + line + "\nexpected: " +
                        (want ? expected : "(none)") + "\ngot: " + (got ? out : "(none)"));
  free(k);
  free(l);
}


void check_file(const std::string &text) {
  const char *path = zelk_fuzz::scratch_file(text);

  static const char *const kNames[] = {kConfigDbType, kConfigDbParams, kConfigQueuePath,
                                       "zelkDb"};
  constexpr int kCount = 4;
  zelk_fuzz::InputPool pool;
  const char *values[kCount] = {};
  config_key keys[kCount];
  for (int i = 0; i < kCount; ++i) keys[i] = {kNames[i], &values[i], "default", 0};
  if (read_config_file(pool.get(), path, keys, kCount) != 0)
    zelk_fuzz::fail("read_config_file failed without a required key", text);

  // The file as the reader's 1024-byte buffer takes it: lines cut into pieces
  // of at most 1023 bytes. A NUL byte ends what the reader sees of a piece.
  std::string model[kCount];
  bool seen[kCount] = {};
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    if (end - pos > 1023) end = pos + 1023;
    std::string piece = text.substr(pos, end - pos);
    piece = piece.substr(0, strlen(piece.c_str()));
    pos = end;
    for (int i = 0; i < kCount; ++i) {
      std::string v;
      if (model_value(piece, kNames[i], &v)) {
        model[i] = v;
        seen[i] = true;
        break;
      }
    }
  }
  for (int i = 0; i < kCount; ++i) {
    std::string want = seen[i] ? model[i] : "default";
    if (!values[i] || want != values[i])
      zelk_fuzz::fail("read_config_file differs from the model",
                      std::string("key: ") + kNames[i] + "\nexpected: " + want +
                          "\ngot: " + (values[i] ? values[i] : "(null)") + "\nfile:\n" + text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  log_sink = LOG_SINK_FILE;
  log_open(zelk_fuzz::root_pool(), "/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    check_file(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
  } else {
    auto parts = zelk_fuzz::split_input(data + 1, size - 1, '\0', 2);
    if (parts.size() < 2) return 0;
    // Neither text can hold a NUL byte.
    check_line(parts[0], parts[1].substr(0, strlen(parts[1].c_str())));
  }
  return 0;
}
