/*
 * Checks the raw scanners in structure against the pull reader. container_end must find the same
 * closing bracket that raw_value finds, ignoring brackets and escaped quotes inside strings.
 * string_end and next_structural are pinned on edge inputs, with padding that places text on both
 * sides of the wide scanning steps.
 */
#include <gtest/gtest.h>

#include <string>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/structure.hpp"

namespace json = ql_base::json;
namespace st = ql_base::json::structure;

namespace {

// Long enough runs that both the sixteen-byte steps and the byte-wise tail are exercised.
std::string pad(std::size_t n) { return std::string(n, ' '); }

TEST(JsonStructure, ContainerEndAgreesWithTheReader) {
  const std::string cases[] = {
      "[]",
      "{}",
      "[1,2,3]" + pad(20),
      "{\"a]\":\"}\"," + pad(33) + "\"b\":[[],{\"c\":\"\\\"]\"}]}",
      "[\"\\\\\"," + pad(17) + "\"[\\\"\",{}]",
      "[" + std::string(40, '1') + ",\"" + std::string(31, 'x') + "\\\\\"]",
  };
  for (const std::string& c : cases) {
    // The tail after the value shows that the scan stops at the matching bracket rather than
    // running to the end of the text.
    const std::string text = c + " ,tail";
    json::PullReader r(text);
    auto raw = r.raw_value();
    ASSERT_TRUE(raw.has_value()) << c;
    // The third argument is a depth limit; the returned offset is one past the closing bracket,
    // which equals the raw value's length because the scan starts at 0.
    EXPECT_EQ(st::container_end(text, 0, 10), raw->size()) << c;
  }
}

TEST(JsonStructure, UnclosedOrTooDeepIsNpos) {
  EXPECT_EQ(st::container_end("[1,2", 0, 10), st::npos);
  EXPECT_EQ(st::container_end("[\"]", 0, 10), st::npos);
  // The escaped quote does not close the string, so the bracket after it is string content and the
  // array stays unclosed.
  EXPECT_EQ(st::container_end("[\"\\\"]" + pad(30), 0, 10), st::npos);
  // A limit of 3 allows exactly three nested arrays; a fourth level returns npos.
  EXPECT_EQ(st::container_end("[[[]]]", 0, 3), 6u);
  EXPECT_EQ(st::container_end("[[[[]]]]", 0, 3), st::npos);
}

TEST(JsonStructure, StringEndAndNextStructural) {
  const std::string s = "\"ab\\\"" + pad(20) + "\\\\\" rest";
  EXPECT_EQ(st::string_end(s, 0), s.find(" rest"));
  EXPECT_EQ(st::string_end("\"abc\\", 0), st::npos);
  EXPECT_EQ(st::string_end("\"abc", 0), st::npos);
  const std::string t = "1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }";
  // Commas are passed over and the expected stop is the closing brace. Starting at the end, or
  // finding no match, returns the text size.
  EXPECT_EQ(st::next_structural(t, 0), t.size() - 1);
  EXPECT_EQ(st::next_structural(t, t.size()), t.size());
  EXPECT_EQ(st::next_structural(pad(50) + "[", 3), 50u);
  EXPECT_EQ(st::next_structural(pad(50), 0), 50u);
}

}  // namespace
