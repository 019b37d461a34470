/*
 * Turns the fields and body of one mail into a single string of headers, an empty line and the
 * body. Recipients are first split from their list; build_message joins them again for the To
 * header, while envelope_address cuts each down to its bare address for the SMTP dialogue. Header
 * values are written unchecked, so the caller must have put them through breaks_header first. The
 * functions share no state and return new strings.
 */
#include "message.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

namespace mailsend {

namespace {

// Returns a view into the caller's text, so that text must outlive the result; blanks alone give
// an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void append_header(std::string &out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// Writes "Name: value" folded at blanks so that lines stay within 78
// characters where the value allows it (a word longer than that stays whole).
void append_folded_header(std::string &out, std::string_view name, std::string_view value) {
  constexpr size_t kLineLimit = 78;
  // Counts the name, colon and blank already on the line: 9 for "Subject".
  size_t line = name.size() + 2;
  out.append(name);
  out.append(": ");
  bool first = true;
  while (true) {
    size_t blank = value.find(' ');
    std::string_view word = value.substr(0, blank);
    if (!first) {
      // The 1 is the blank before the word. With 76 characters on the line a one-letter word still
      // fits (78); with 77 it is folded. The blank moves to the start of the next line, so
      // unfolding restores the value, and line restarts at 1 for it.
      if (line + 1 + word.size() > kLineLimit) {
        out.append("\r\n ");
        line = 1;
      } else {
        out.push_back(' ');
        ++line;
      }
    }
    out.append(word);
    line += word.size();
    first = false;
    if (blank == std::string_view::npos) break;
    value.remove_prefix(blank + 1);
  }
  out.append("\r\n");
}

}  // namespace

bool breaks_header(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end before
  // it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::vector<std::string> split_recipients(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = list.find(',');
    // Without a comma substr takes the whole rest, so the last entry is stored before the loop
    // ends. "a@x, ,b@y," gives a@x and b@y.
    std::string_view entry = trim(list.substr(0, comma));
    if (!entry.empty()) out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::string envelope_address(std::string_view entry) {
  size_t open = entry.rfind('<');
  if (open != std::string_view::npos) {
    size_t close = entry.find('>', open);
    if (close != std::string_view::npos) return std::string(trim(entry.substr(open + 1, close - open - 1)));
  }
  return std::string(trim(entry));
}

std::string rfc5322_date(std::time_t t) {
  // Fixed English names, as the mail date format demands; strftime would follow the locale.
  static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm local;
  localtime_r(&t, &local);
  long offset = local.tm_gmtoff / 60;
  // The sign is taken off before the division, or both parts would print negative: -12600 seconds
  // become -210 minutes, then "-0330".
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec, sign, offset / 60, offset % 60);
  return buf;
}

std::string make_message_id(std::string_view from) {
  std::string address = envelope_address(from);
  size_t at = address.rfind('@');
  // An address ending in '@' has no domain either and also gets localhost.
  std::string domain = at == std::string::npos || at + 1 == address.size()
                           ? std::string("localhost")
                           : address.substr(at + 1);
  std::random_device random;
  unsigned long long now = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  char buf[128];
  std::snprintf(buf, sizeof buf, "%llx.%lx.%08x%08x", now, static_cast<long>(getpid()),
                static_cast<unsigned>(random()), static_cast<unsigned>(random()));
  return "<" + std::string(buf) + "@" + domain + ">";
}

std::string build_message(const message_fields &fields, std::string_view body, std::time_t now,
                          const std::string &message_id) {
  std::string to;
  for (const std::string &r : fields.recipients) {
    if (!to.empty()) to.append(", ");
    to.append(r);
  }
  std::string out;
  // Room for the headers and for one added CR per 32 body bytes; a guess that only saves
  // reallocations, as the string still grows when needed.
  out.reserve(body.size() + body.size() / 32 + 512);
  append_header(out, "Date", rfc5322_date(now));
  append_header(out, "From", fields.from);
  append_folded_header(out, "To", to);
  append_folded_header(out, "Subject", fields.subject);
  append_header(out, "Message-ID", message_id);
  append_header(out, "MIME-Version", "1.0");
  append_header(out, "Content-Type", fields.content_type);
  append_header(out, "Content-Transfer-Encoding", fields.transfer_encoding);
  out.append("\r\n");
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r') {
      out.append("\r\n");
      // Skips the LF of a CRLF pair, which would otherwise yield a second line end: "a\r\nb\rc"
      // becomes "a\r\nb\r\nc".
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out.append("\r\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace mailsend
