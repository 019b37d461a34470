/*
 * Picks error texts out of replies, splits queue files into records and converts text between its
 * quoted and plain forms. Replies are judged by plain substring searches, not by an XML parser, so
 * exact spelling and line breaks matter. Both queue functions start from the same directory
 * listing and so agree on which names count. No state is kept between calls.
 */
#include "reliability_support.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "queue_format.h"
#include "test_db.h"

namespace zelk_test {

std::vector<std::string> reply_errors(const std::string &reply) {
  std::vector<std::string> out;
  // The closing bracket in the pattern keeps the enclosing <errors> tag from matching.
  for (size_t at = 0; (at = reply.find("<error>", at)) != std::string::npos;) {
    size_t end = reply.find("</error>", at);
    if (end == std::string::npos) break;
    out.push_back(xml_unquote(reply.substr(at + 7, end - at - 7)));
    at = end;
  }
  return out;
}

bool is_normal_reply(const std::string &reply) {
  return reply.find("<heartbeat-reply version=\"2\">") != std::string::npos &&
         reply.find("<heartbeat-interval>") != std::string::npos &&
         reply.find("<errors>") == std::string::npos;
}

bool is_error_reply(const std::string &reply) {
  return reply.find("<heartbeat-reply version=\"2\">\n<errors>\n") != std::string::npos;
}

namespace {

std::vector<std::string> queue_names(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strncmp(e->d_name, kQueuePrefix, kQueuePrefixLen) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  // Compares the numbers after the prefix, since text order would put 10 before 9.
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    return atol(a.c_str() + kQueuePrefixLen) < atol(b.c_str() + kQueuePrefixLen);
  });
  return names;
}

}  // namespace

std::vector<std::string> queue_records(const std::string &dir) {
  const std::string sep = std::string("\n") + kQueueSeparator + "\n";
  std::vector<std::string> out;
  for (const auto &n : queue_names(dir)) {
    std::string content = read_file(dir + "/" + n);
    // A record ends only at a separator on a line of its own; a tail without one, such as a
    // half-written record, is left out.
    for (size_t at = 0, end; (end = content.find(sep, at)) != std::string::npos;
         at = end + sep.size())
      out.push_back(content.substr(at, end - at));
  }
  return out;
}

int queue_file_count(const std::string &dir) { return static_cast<int>(queue_names(dir).size()); }

std::string data_file(const std::string &name) {
  return read_file(source_path("tests/reliability/data/" + name));
}

// Works in one pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<". An
// unknown entity is copied unchanged.
std::string xml_unquote(const std::string &text) {
  static const std::pair<const char *, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool done = false;
    if (text[i] == '&') {
      for (const auto &e : kEntities) {
        size_t n = strlen(e.first);
        if (text.compare(i, n, e.first) == 0) {
          out.push_back(e.second);
          i += n;
          done = true;
          break;
        }
      }
    }
    if (!done) out.push_back(text[i++]);
  }
  return out;
}

std::string xml_quote(const std::string &text, bool attribute) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        // In element text the quote needs no entity and is copied as it is.
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
  return out;
}

std::string unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the end of the text is kept.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char c = text[++i];
    if (c == 'x' && i + 2 < text.size() + 1) {
      // Takes at most two digits, unlike a C compiler: \x41B gives "AB".
      out.push_back(static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else if (c == 't') {
      out.push_back('\t');
    } else if (c == 'n') {
      out.push_back('\n');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace zelk_test
