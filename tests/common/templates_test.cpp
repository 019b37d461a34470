// Message template expansion: the placeholder grammar, affixes, fallback and
// the allocation of the result.
#include <gtest/gtest.h>

#include <apr_pools.h>
#include <apr_tables.h>

#include <string>

#include "templates.h"

namespace {

// Feeds small templates to expand_template and compares the whole result with the expected text.
// SetUp makes a pool and a table with "host" and an empty "site"; expand() adds both to the call
// and copies the result into a std::string, so failures print text. The tests add names to the
// same table when they need more. Destroying the pool in TearDown releases the table and what was
// allocated from the pool.
class Templates : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_pool_create(&pool, nullptr);
    values = apr_table_make(pool, 4);
    apr_table_set(values, "host", "ap-7");
    apr_table_set(values, "site", "");
  }
  void TearDown() override { apr_pool_destroy(pool); }

  std::string expand(const char *tmpl, const char *fallback) {
    return expand_template(pool, tmpl, values, fallback);
  }

  apr_pool_t *pool = nullptr;
  apr_table_t *values = nullptr;
};

// A bracket directly inside either percent sign is an affix, placed before the value. With both
// present the later one wins: "%[A:]host[B:]%" gives "B:ap-7".
TEST_F(Templates, Grammar) {
  struct Case {
    const char *tmpl;
    // Null and the empty string both place nothing for a missing name.
    const char *fallback;
    const char *expected;
  } const kCases[] = {
      {"Device %host% is down", "n/a", "Device ap-7 is down"},
      {"Load 90%%", "n/a", "Load 90%"},
      {"%%%%", "n/a", "%%"},
      {"Alarm%[ on ]host%", "n/a", "Alarm on ap-7"},
      {"Alarm%[ on ]site%", "n/a", "Alarm"},
      {"Alarm%host[ on ]%", "n/a", "Alarm on ap-7"},
      {"%[A:]host[B:]%", "n/a", "B:ap-7"},
      {"Owner: %owner%", "n/a", "Owner: n/a"},
      {"Owner: %owner%", "", "Owner: "},
      {"Owner: %owner%", nullptr, "Owner: "},
      // The fallback is placed without the affix.
      {"Owner:%[ ]owner%", "n/a", "Owner:n/a"},
      {"Owner:%owner[ ]%", "n/a", "Owner:n/a"},
      {"Device %HOST%", "n/a", "Device ap-7"},
      {"Device %HoSt%", "n/a", "Device ap-7"},
      {"50% done", "n/a", "50% done"},
      {"50% of 80%", "n/a", "50n/a"},
      {"%[abc]%", "n/a", "abc%"},
      {"%[abc%", "n/a", "abc%"},
      {"%host]%", "n/a", "%"},
      {"%[x]host]%", "n/a", "x%"},
      {"%]%", "n/a", "%"},
      {"%[a][b]%", "n/a", "a%"},
      {"%h[x]%", "n/a", "n/a"},
      {"%[]host%", "n/a", "ap-7"},
      {"% host%", "n/a", "n/a"},  // blanks belong to the name
      {"plain text", "n/a", "plain text"},
      {"", "n/a", ""},
      {"%", "n/a", "%"},
      {"a%host%b%", "n/a", "aap-7b%"},
      {"\xc3\xa9t\xc3\xa9 %host% \xe2\x82\xac", "n/a", "\xc3\xa9t\xc3\xa9 ap-7 \xe2\x82\xac"},
      {"%[\xc3\xa0 ]host%!", "n/a", "\xc3\xa0 ap-7!"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string("template '") + c.tmpl + "'");
    EXPECT_EQ(expand(c.tmpl, c.fallback), c.expected);
  }
}

TEST_F(Templates, NullValueCountsAsMissing) {
  // apr_table_setn stores the pointer as given, so the key exists with a null value.
  apr_table_setn(values, "owner", nullptr);
  EXPECT_EQ(expand("[%owner%]", "-"), "[-]");
  EXPECT_EQ(expand("[%[x]owner%]", ""), "[]");
}

TEST_F(Templates, ResultIsAFreshExactCopy) {
  static const char kText[] = "no placeholders here";
  const char *out = expand_template(pool, kText, values, "n/a");
  // Even a template without placeholders must come back in new memory.
  EXPECT_NE(out, kText);
  EXPECT_STREQ(out, kText);
  // Neither the template nor the table is changed.
  char tmpl[] = "x%host%y";
  EXPECT_STREQ(expand_template(pool, tmpl, values, nullptr), "xap-7y");
  EXPECT_STREQ(tmpl, "x%host%y");
  EXPECT_STREQ(apr_table_get(values, "host"), "ap-7");
  // Still the two entries from SetUp, so expansion added no key.
  EXPECT_EQ(apr_table_elts(values)->nelts, 2);
}

TEST_F(Templates, LongNamesAreLookedUpWhole) {
  // Names around the 256-byte steps of the name buffer, in one template so the
  // buffer is reused and grows.
  std::string tmpl, expected;
  for (size_t n : {3u, 255u, 256u, 300u, 511u, 512u, 40u}) {
    std::string name(n, 'n');
    // The last letter differs, so a name cut short matches no shorter key: 256 cut to 255 is all
    // "n", while the stored 255-byte name ends in "z".
    name.back() = 'z';
    std::string value = "v" + std::to_string(n);
    apr_table_set(values, name.c_str(), value.c_str());
    tmpl += "<%" + name + "%>";
    expected += "<" + value + ">";
  }
  // A name one byte shorter than a known one is not found.
  tmpl += "%" + std::string(299, 'n') + "%";
  expected += "?";
  EXPECT_EQ(expand(tmpl.c_str(), "?"), expected);
}

TEST_F(Templates, ManyPlaceholders) {
  std::string tmpl, expected;
  for (int i = 0; i < 200; ++i) {
    // "%host%" gives "ap-7", "%%" gives "%", and the comma stays: six bytes a round, 1200 in the
    // whole result.
    tmpl += "%host%%%,";
    expected += "ap-7%,";
  }
  EXPECT_EQ(expand(tmpl.c_str(), nullptr), expected);
}

}  // namespace
