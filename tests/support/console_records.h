// Test support: splits the console programs' log output into its records.
// Every record is "YYYY-MM-DD HH:MM:SS: " followed by its message; a message
// carries its own line end (or none), so records are found by their
// timestamps, not by lines.
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace zelk_test {

// True when a record timestamp and its ": " start at `pos`.
inline bool console_stamp_at(const std::string &text, size_t pos) {
  static const char kShape[] = "0000-00-00 00:00:00: ";
  if (pos + sizeof kShape - 1 > text.size()) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    char c = text[pos + i];
    if (kShape[i] == '0' ? !isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) return false;
  }
  return true;
}

constexpr size_t kConsoleStampLen = 21;

// The messages of the records in `text`, timestamps cut off. Text before the
// first timestamp (there should be none) is returned as a message of its
// own, prefixed with "<unstamped>".
inline std::vector<std::string> console_messages(const std::string &text) {
  std::vector<std::string> out;
  size_t pos = 0;
  if (!text.empty() && !console_stamp_at(text, 0)) out.push_back("<unstamped>");
  while (pos < text.size()) {
    if (console_stamp_at(text, pos)) {
      out.emplace_back();
      pos += kConsoleStampLen;
      continue;
    }
    out.back() += text[pos++];
  }
  return out;
}

// All messages joined, timestamps cut off.
inline std::string console_text(const std::string &text) {
  std::string out;
  for (const auto &m : console_messages(text)) out += m;
  return out;
}

}  // namespace zelk_test
