#include "sql_shape.h"

namespace zelk_fuzz {

namespace {

// Walks `sql`, giving every byte outside literals to `outside` and every
// literal's quote bytes to it as well (contents left out). Returns false when
// a literal is left open.
template <typename Outside>
bool walk(const std::string &sql, Outside outside) {
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c != '\'' && c != '"' && c != '`') {
      outside(i, c);
      ++i;
      continue;
    }
    char quote = c;
    outside(i, c);
    ++i;
    bool closed = false;
    while (i < sql.size()) {
      char d = sql[i];
      if (d == '\\' && quote != '`') {
        i += 2;
        continue;
      }
      if (d == quote) {
        if (i + 1 < sql.size() && sql[i + 1] == quote) {
          i += 2;
          continue;
        }
        closed = true;
        outside(i, d);
        ++i;
        break;
      }
      ++i;
    }
    if (!closed) return false;
  }
  return true;
}

}  // namespace

std::string sql_shape_error(const std::string &sql) {
  std::string problem;
  char previous = 0;
  bool ok = walk(sql, [&](size_t at, char c) {
    if (!problem.empty()) return;
    unsigned char u = static_cast<unsigned char>(c);
    bool bad = c == ';' || c == '#' || c == '\\' || u < 0x20 || u >= 0x7f;
    if (u == '\n' || u == '\t') bad = false;
    if ((previous == '-' && c == '-') || (previous == '/' && c == '*')) bad = true;
    if (bad) problem = "unexpected byte outside literals at offset " + std::to_string(at);
    previous = c;
  });
  if (!ok) return "a literal is left open";
  return problem;
}

std::string sql_skeleton(const std::string &sql) {
  std::string out;
  walk(sql, [&](size_t, char c) { out.push_back(c); });
  return out;
}

}  // namespace zelk_fuzz
