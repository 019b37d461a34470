// expand_template against a straightforward model of its grammar.
//
// Input: template, NUL, fallback, NUL, then table entries separated by NUL
// bytes, each "name=value" or a bare "name" (a key with a null value). A
// fallback of the single byte 0x01 stands for no fallback.
#include <apr_tables.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "templates.h"

namespace {

// The expected expansion, written from the grammar step by step with no
// concern for speed.
std::string model_expand(const std::string &tmpl, const apr_table_t *values,
                         const char *fallback) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t open = tmpl.find('%', pos);
    if (open == std::string::npos) break;
    size_t close = tmpl.find('%', open + 1);
    if (close == std::string::npos) break;
    out += tmpl.substr(pos, open - pos);
    std::string inner = tmpl.substr(open + 1, close - open - 1);
    bool has_affix = false;
    std::string affix, part = inner;
    if (!inner.empty() && inner[0] == '[') {
      has_affix = true;
      size_t end = inner.find(']');
      if (end == std::string::npos) {
        affix = inner.substr(1);
        part.clear();
      } else {
        affix = inner.substr(1, end - 1);
        part = inner.substr(end + 1);
      }
    }
    std::string name = part;
    if (!part.empty() && part.back() == ']') {
      size_t k = std::string::npos;
      for (size_t i = part.size() - 1; i-- > 1;) {
        if (part[i] == '[') {
          k = i;
          break;
        }
      }
      if (k != std::string::npos) {
        name = part.substr(0, k);
        affix = part.substr(k + 1, part.size() - 1 - (k + 1));
        has_affix = true;
      } else {
        name.clear();
      }
    }
    if (name.empty()) {
      out += (has_affix ? affix : std::string()) + "%";
    } else {
      const char *v = apr_table_get(values, name.c_str());
      if (!v)
        out += fallback ? fallback : "";
      else if (*v)
        out += (has_affix ? affix : std::string()) + v;
    }
    pos = close + 1;
  }
  out += tmpl.substr(pos);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zelk_fuzz::InputPool pool;
  auto parts = zelk_fuzz::split_input(data, size, '\0', 64);
  const std::string &tmpl = parts[0];
  const char *fallback = nullptr;
  if (parts.size() > 1 && parts[1] != "\x01") fallback = parts[1].c_str();

  apr_table_t *values = apr_table_make(pool.get(), 4);
  for (size_t i = 2; i < parts.size(); ++i) {
    size_t eq = parts[i].find('=');
    if (eq == std::string::npos) {
      apr_table_setn(values, parts[i].c_str(), nullptr);
    } else {
      std::string key = parts[i].substr(0, eq);
      apr_table_set(values, key.c_str(), parts[i].c_str() + eq + 1);
    }
  }

  // The template is handed over in a buffer of its exact size, so that a read
  // past its terminator is caught.
  std::vector<char> buffer(tmpl.c_str(), tmpl.c_str() + tmpl.size() + 1);
  const char *copy = buffer.data();
  const char *got = expand_template(pool.get(), copy, values, fallback);
  if (!got) zelk_fuzz::fail("expand_template returned null", tmpl);
  if (tmpl != copy) zelk_fuzz::fail("expand_template changed its template", tmpl);
  std::string expected = model_expand(tmpl, values, fallback);
  if (expected != got)
    zelk_fuzz::fail("expand_template differs from the model",
                    "template: " + tmpl + "\nexpected: " + expected + "\ngot:      " + got);
  return 0;
}
