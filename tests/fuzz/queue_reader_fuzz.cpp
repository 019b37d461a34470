// The submitter's queue record reader over a queue file with arbitrary
// contents, against a model of the record rules: a record ends at the first
// line whose first 21 bytes are the separator, holds everything before that
// line, empty records are skipped, and bytes after the last separator line
// (an incomplete record) are never handed out. Each record is then parsed as
// the submitter does.
//
// Input: the bytes of one queue file.
#include <apr_buckets.h>
#include <apr_file_io.h>
#include <apr_strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console_log.h"
#include "fuzz_support.h"
#include "hb_context.h"
#include "queue_format.h"
#include "queue_reader.h"

namespace {

// Lines as the reader's 1024-byte buffer takes them: at most 1023 bytes.
std::vector<std::string> model_records(const std::string &file) {
  std::vector<std::string> records;
  size_t start = 0, pos = 0;
  bool at_line_start = true;
  while (pos < file.size()) {
    size_t nl = file.find('\n', pos);
    size_t end = nl == std::string::npos ? file.size() : nl + 1;
    if (end - pos > 1023) end = pos + 1023;
    bool separator = at_line_start && end - pos >= kQueueSeparatorLen &&
                     file.compare(pos, kQueueSeparatorLen, kQueueSeparator) == 0;
    if (separator) {
      // The separator line runs to its line end, however long.
      size_t line_end = nl == std::string::npos ? file.size() : nl + 1;
      if (pos > start) records.push_back(file.substr(start, pos - start));
      start = pos = line_end;
      at_line_start = true;
      continue;
    }
    at_line_start = file[end - 1] == '\n';
    pos = end;
  }
  return records;
}


}  // namespace

void hb_log(hb_context *, int, const char *, ...) {}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  log_sink = LOG_SINK_FILE;
  log_open(zelk_fuzz::root_pool(), "/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  // The collector queues only bodies that parsed as XML, which never hold a
  // NUL byte; the reader sees lines as C strings.
  if (text.find('\0') != std::string::npos) return 0;
  const char *path = zelk_fuzz::scratch_file(text);

  zelk_fuzz::InputPool pool;
  apr_file_t *file = nullptr;
  if (apr_file_open(&file, path, APR_FOPEN_READ | APR_FOPEN_BUFFERED,
                    APR_FPROT_OS_DEFAULT, pool.get()) != APR_SUCCESS)
    abort();
  std::vector<std::string> expected = model_records(text);
  std::vector<std::string> got;
  apr_off_t offset = 0;
  while (got.size() <= expected.size()) {
    apr_pool_t *record_pool = nullptr;
    apr_pool_create(&record_pool, pool.get());
    apr_bucket_brigade *bb = read_queue_record(record_pool, file, &offset);
    if (!bb) break;
    char *flat = nullptr;
    apr_size_t len = 0;
    if (apr_brigade_pflatten(bb, &flat, &len, record_pool) != APR_SUCCESS)
      zelk_fuzz::fail("a record brigade cannot be read", text);
    got.emplace_back(flat, len);

    hb_config config{};
    hb_context ctx{};
    ctx.config = &config;
    ctx.pool = record_pool;
    ctx.log_level = HB_LOG_DEBUG;
    parse_queue_record(bb, &ctx);
    apr_pool_destroy(record_pool);
  }
  apr_file_close(file);
  if (got != expected) {
    std::string detail = "file:\n" + text + "\nexpected " + std::to_string(expected.size()) +
                         " records, got " + std::to_string(got.size());
    for (size_t i = 0; i < got.size() && i < expected.size(); ++i)
      if (got[i] != expected[i])
        detail += "\nrecord " + std::to_string(i) + " expected:\n" + expected[i] + "\ngot:\n" + got[i];
    zelk_fuzz::fail("read_queue_record differs from the model", detail);
  }
  return 0;
}
