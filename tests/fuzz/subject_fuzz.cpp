// encode_subject: an ASCII subject comes back as it is; any other gives
// RFC 2047 "Q" encoded words of at most 75 characters, separated by single
// spaces, holding only printable bytes other than '=', '?' and '_' as
// themselves and every other byte as "=XX", which decode to the subject
// again, and no word starts inside a well-formed UTF-8 sequence.
//
// Input: the subject (up to its first NUL byte).
#include <cstring>
#include <string>
#include <vector>

#include "console_log.h"
#include "email_sender.h"
#include "fuzz_support.h"

namespace {

bool plain(unsigned char c) { return c >= 0x21 && c <= 0x7E && c != '=' && c != '?' && c != '_'; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what the encoder writes
}

// Marks the offsets that fall inside a well-formed UTF-8 sequence (after its
// first byte): no word may start there. Ill-formed bytes may be split anywhere.
std::vector<bool> inside_sequences(const std::string &s) {
  std::vector<bool> inside(s.size() + 1, false);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    bool ok = n > 1 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1 && c == 0xE0) lo = 0xA0;
      if (k == 1 && c == 0xED) hi = 0x9F;
      if (k == 1 && c == 0xF0) lo = 0x90;
      if (k == 1 && c == 0xF4) hi = 0x8F;
      ok = d >= lo && d <= hi;
    }
    if (!ok) n = 1;
    for (size_t k = 1; k < n; ++k) inside[i + k] = true;
    i += n;
  }
  return inside;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  log_sink = LOG_SINK_FILE;
  log_open(zelk_fuzz::root_pool(), "/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string subject(reinterpret_cast<const char *>(data), size);
  subject.resize(strlen(subject.c_str()));
  std::vector<char> buf(subject.c_str(), subject.c_str() + subject.size() + 1);
  zelk_fuzz::InputPool pool;
  const char *got = encode_subject(pool.get(), buf.data());
  if (!got) zelk_fuzz::fail("encode_subject returned null", subject);

  bool ascii = true;
  for (unsigned char c : subject)
    if (c >= 0x80) ascii = false;
  if (ascii) {
    if (got != buf.data()) zelk_fuzz::fail("an ASCII subject was not returned as it is", subject);
    return 0;
  }

  const std::string out = got;
  const std::string prefix = "=?UTF-8?Q?", suffix = "?=";
  const std::vector<bool> inside = inside_sequences(subject);
  std::string decoded;
  size_t pos = 0;
  bool first = true;
  for (;;) {
    size_t space = out.find(' ', pos);
    std::string word = out.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
    if (word.size() > 75) zelk_fuzz::fail("encoded word longer than 75 characters", out);
    if (word.size() <= prefix.size() + suffix.size() || word.compare(0, prefix.size(), prefix) ||
        word.compare(word.size() - suffix.size(), suffix.size(), suffix))
      zelk_fuzz::fail("malformed or empty encoded word", out);
    std::string text = word.substr(prefix.size(), word.size() - prefix.size() - suffix.size());
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '=') {
        if (i + 2 >= text.size()) zelk_fuzz::fail("cut escape in an encoded word", out);
        int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) zelk_fuzz::fail("bad escape in an encoded word", out);
        unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
        if (plain(b)) zelk_fuzz::fail("a plain byte was escaped", out);
        bytes.push_back(static_cast<char>(b));
        i += 2;
      } else if (plain(c)) {
        bytes.push_back(static_cast<char>(c));
      } else {
        zelk_fuzz::fail("a byte that must be escaped stands for itself", out);
      }
    }
    if (decoded.size() + bytes.size() > subject.size())
      zelk_fuzz::fail("encoded words decode to more than the subject", out);
    if (!first && inside[decoded.size()])
      zelk_fuzz::fail("a word starts inside a UTF-8 sequence", subject + "\n" + out);
    first = false;
    decoded += bytes;
    if (space == std::string::npos) break;
    pos = space + 1;
  }
  if (decoded != subject) zelk_fuzz::fail("encoded words do not decode to the subject", out);
  return 0;
}
