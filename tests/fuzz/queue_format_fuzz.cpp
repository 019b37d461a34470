// The queue file format's helpers: the request-time insertion, the file name
// and separator rules, and the record writer on a file of any content, each
// against its stated property or a model.
//
// Input: a first byte choosing the helper (0xff: the record writer; else
// its value modulo 4), then its argument bytes.
#include <apr_portable.h>
#include <apr_strings.h>
#include <apr_xml.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "queue_format.h"

namespace {

apr_xml_doc *parse(apr_pool_t *pool, const char *text, size_t len) {
  apr_xml_parser *parser = apr_xml_parser_create(pool);
  apr_xml_doc *doc = nullptr;
  if (apr_xml_parser_feed(parser, text, len) != APR_SUCCESS) return nullptr;
  if (apr_xml_parser_done(parser, &doc) != APR_SUCCESS) return nullptr;
  return doc;
}

void check_insert(const std::string &body, apr_int64_t req_time) {
  zelk_fuzz::InputPool pool;
  // The body is not NUL-terminated: an exact-size buffer catches reads past it.
  std::vector<char> buf(body.begin(), body.end());
  const char *out = nullptr;
  size_t out_len = 0;
  apr_status_t rv = insert_req_time(pool.get(), buf.data(), buf.size(), req_time, &out, &out_len);
  std::string element = apr_psprintf(pool.get(), kReqTimeFormat, req_time);
  size_t serial = body.find(kSerialNumberTag);
  if (rv != APR_SUCCESS) {
    if (serial != std::string::npos)
      zelk_fuzz::fail("insert_req_time refused a body with a serial number", body);
    return;
  }
  if (!out || out_len != body.size() + element.size() || out[out_len] != '\0')
    zelk_fuzz::fail("insert_req_time result has the wrong size", body);
  std::string got(out, out_len);
  // The places where the element could have gone to give this result.
  auto inserted_at = [&](size_t k) {
    return k <= body.size() && got.compare(0, k, body, 0, k) == 0 &&
           got.compare(k, element.size(), element) == 0 &&
           got.compare(k + element.size(), std::string::npos, body, k, std::string::npos) == 0;
  };
  if (serial != std::string::npos) {
    if (!inserted_at(serial))
      zelk_fuzz::fail("insert_req_time missed the first serial-number tag", body + "\n---\n" + got);
  } else {
    // Only between the common prefix's and the common suffix's ends.
    size_t prefix = 0, suffix = 0;
    while (prefix < body.size() && got[prefix] == body[prefix]) ++prefix;
    while (suffix < body.size() && got[got.size() - 1 - suffix] == body[body.size() - 1 - suffix])
      ++suffix;
    bool after_tag = false;
    for (size_t k = std::max<size_t>(1, body.size() - suffix); k <= prefix && !after_tag; ++k)
      after_tag = body[k - 1] == '>' && inserted_at(k);
    if (!after_tag)
      zelk_fuzz::fail("insert_req_time did not insert after a start tag", body + "\n---\n" + got);
  }

  // A well-formed heartbeat stays well-formed, and without a serial number
  // the root itself holds the element.
  apr_xml_doc *before = parse(pool.get(), body.data(), body.size());
  if (!before || !before->root || strcmp(before->root->name, "heartbeat") != 0) return;
  apr_xml_doc *after = parse(pool.get(), out, out_len);
  if (!after) zelk_fuzz::fail("insert_req_time broke a well-formed heartbeat", body);
  if (serial == std::string::npos) {
    bool found = false;
    for (apr_xml_elem *e = after->root->first_child; e; e = e->next)
      if (strcmp(e->name, "req-time") == 0) found = true;
    if (!found) zelk_fuzz::fail("req-time is not a child of the root", body + "\n---\n" + got);
  }
}

apr_int32_t model_int32(const std::string &text) {
  long long v = strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<apr_int32_t>(v);
}

void check_name(const std::string &name) {
  std::string prefix = kQueuePrefix;
  bool matches = name.compare(0, prefix.size(), prefix) == 0;
  if (queue_name_matches(name.c_str()) != matches)
    zelk_fuzz::fail("queue_name_matches is wrong", name);
  if (parse_decimal_int32(name.c_str()) != model_int32(name))
    zelk_fuzz::fail("parse_decimal_int32 differs from strtol", name);
  std::string digits = matches ? name.substr(prefix.size()) : "";
  if (matches && queue_name_number(name.c_str()) != model_int32(digits))
    zelk_fuzz::fail("queue_name_number is wrong", name);
  bool plain = matches && !digits.empty() && digits.size() <= 10 &&
               digits.find_first_not_of("0123456789") == std::string::npos &&
               (digits.size() == 1 || digits[0] != '0') &&
               strtoll(digits.c_str(), nullptr, 10) <= INT32_MAX;
  if (queue_name_is_plain(name.c_str()) != plain)
    zelk_fuzz::fail("queue_name_is_plain is wrong", name);
  if (plain) {
    // A plain name is the one that queue_file_path makes for its number.
    zelk_fuzz::InputPool pool;
    const char *path = nullptr;
    if (queue_file_path(pool.get(), "q", queue_name_number(name.c_str()), &path) != 0 ||
        std::string(path) != "q/" + name)
      zelk_fuzz::fail("a plain name does not round-trip", name);
  }
}

void check_path(const std::string &dir, apr_int32_t number) {
  zelk_fuzz::InputPool pool;
  const char *path = nullptr;
  apr_status_t rv = queue_file_path(pool.get(), dir.c_str(), number, &path);
  std::string want = dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + kQueuePrefix +
                     std::to_string(number);
  if (want.size() + 1 > kQueuePathMax) {
    if (rv != APR_ENAMETOOLONG || path) zelk_fuzz::fail("a long queue path was not refused", dir);
  } else if (rv != APR_SUCCESS || !path || want != path) {
    zelk_fuzz::fail("queue_file_path is wrong", dir + "\nexpected: " + want);
  }
}

// The end of the last whole record of `content` as the reader takes
// records: just after the last line that begins with the separator and has
// its line end; 0 when there is none.
size_t whole_records_end_model(const std::string &content) {
  size_t end = 0, line = 0;
  while (line < content.size()) {
    size_t nl = content.find('\n', line);
    if (nl == std::string::npos) break;
    if (nl - line >= kQueueSeparatorLen &&
        content.compare(line, kQueueSeparatorLen, kQueueSeparator) == 0)
      end = nl + 1;
    line = nl + 1;
  }
  return end;
}

// Input: two bytes giving the length of the file's present content, the
// content, then the record's text. The file afterwards must hold the
// content up to its last whole record, then the record, whole.
void check_write(const std::string &input) {
  if (input.size() < 2) return;
  size_t split = (static_cast<unsigned char>(input[0]) |
                  static_cast<unsigned>(static_cast<unsigned char>(input[1])) << 8) %
                 (input.size() - 1);
  std::string content = input.substr(2, split);
  std::string text = input.substr(2 + split);
  // The writers never get such a text: queue_heartbeat refuses it, and a
  // set-aside record comes from the reader, which ends records there.
  if (has_queue_separator_line(text.data(), text.size())) return;
  int fd = memfd_create("queue", MFD_CLOEXEC);
  if (fd < 0) return;
  if (!content.empty() &&
      write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    close(fd);
    return;
  }
  zelk_fuzz::InputPool pool;
  apr_file_t *file = nullptr;
  apr_os_file_t os_fd = fd;
  if (apr_os_file_put(&file, &os_fd, APR_FOPEN_READ | APR_FOPEN_WRITE, pool.get()) !=
      APR_SUCCESS) {
    close(fd);
    return;
  }
  std::vector<char> buf(text.begin(), text.end());  // exact size: no read past it
  queue_write_result res{};
  apr_status_t rv = write_queue_record(file, buf.data(), buf.size(), &res);
  size_t keep = whole_records_end_model(content);
  std::string want = content.substr(0, keep) + text + "\n" + kQueueSeparator + "\n";
  std::string got;
  char chunk[4096];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, chunk, sizeof chunk, at);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  close(fd);
  if (rv != APR_SUCCESS) zelk_fuzz::fail("write_queue_record failed on a memory file", input);
  if (got != want)
    zelk_fuzz::fail("write_queue_record left other bytes than the whole records and its own",
                    content + "\n---\n" + text + "\n---\n" + got);
  if (res.cut != static_cast<apr_off_t>(content.size() - keep))
    zelk_fuzz::fail("write_queue_record reported a wrong cut", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  if (data[0] == 0xff) {
    check_write(rest);
    return 0;
  }
  switch (data[0] % 4) {
    case 0: {
      apr_int64_t t = 0;
      if (rest.size() >= 8) {
        memcpy(&t, rest.data(), 8);
        rest.erase(0, 8);
      }
      check_insert(rest, t);
      break;
    }
    case 1:
      check_name(rest.substr(0, strlen(rest.c_str())));
      break;
    case 2: {
      apr_int32_t n = 0;
      if (rest.size() >= 4) {
        memcpy(&n, rest.data(), 4);
        rest.erase(0, 4);
      }
      check_path(rest.substr(0, strlen(rest.c_str())), n);
      break;
    }
    case 3: {
      std::vector<char> line(rest.begin(), rest.end());
      bool want = rest.compare(0, kQueueSeparatorLen, kQueueSeparator) == 0 &&
                  rest.size() >= kQueueSeparatorLen;
      if (is_queue_separator_line(line.data(), line.size()) != want)
        zelk_fuzz::fail("is_queue_separator_line is wrong", rest);
      break;
    }
  }
  return 0;
}
