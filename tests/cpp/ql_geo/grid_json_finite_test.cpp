/*
 * Tables the finite-number verdict: true only for text that parses as one complete strict JSON
 * value whose numbers all stay within double range. Out-of-range literals, empty text, NaN,
 * trailing commas, extra values, a byte order mark, raw tabs, invalid UTF-8, lone surrogates and
 * 128 nesting levels all give false. Underflow such as 1e-400 and a 30-digit integer still count
 * as finite, and a duplicate key's later value is checked too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_geo/json_finite/json_finite.hpp"

namespace {

using ql_geo::json_finite::finite_numbers_validated;

TEST(JsonFinite, VerdictTable) {
  struct Case {
    std::string text;
    bool finite;
  };
  const std::vector<Case> cases = {
      {"[1, 2.5, -0, 1e-400, \"x\"]", true},
      {"[1e400]", false},
      {"-1e309", false},
      {"1e308", true},
      {"123456789012345678901234567890", true},
      {std::string("1").append(400, '0'), false},
      {"", false},
      {" \n\t\r", false},
      {"NaN", false},
      {"Infinity", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"1 2", false},
      {"1\n", true},
      {std::string(127, '[') + std::string(127, ']'), true},
      {std::string(128, '[') + std::string(128, ']'), false},
      {"[\"\\ud800\"]", false},
      {"[\"\\ud83d\\ude00\"]", true},
      {"[\"a\tb\"]", false},
      {"\xEF\xBB\xBF[1]", false},
      {"[\"\xFF\"]", false},
      {"{\"k\": {\"deep\": [null, true, false, {\"x\": -1.5e-3}]}}", true},
      {"{\"a\": 1, \"a\": 1e999}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(finite_numbers_validated(c.text), c.finite);
  }
}

}  // namespace
