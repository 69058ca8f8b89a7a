/*
 * Checks the canonical JSON writer and its helpers against literal expected texts. The cases cover
 * object keys sorted at every depth by UTF-16 code units, compact output, numbers spelled as
 * JavaScript's `String` would spell them with non-finite values written as null, and string
 * escapes. Further cases cover `write_numbers`, the digit and exponent split from `digits_and_n`,
 * and `cell_label` for grid cells. Values are built with the `json_values` helpers.
 */
#include "ql_geo/json_js/json_js.hpp"

#include <gtest/gtest.h>

#include "json_values.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace json_values;

using namespace ql_geo::json_js;
using ql_base::json::Array;
using ql_base::json::Member;
using ql_base::json::Object;
using ql_base::json::Value;


// `write_canonical` appends, so a fresh string is used for each call.
std::string canonical(const Value& v) {
  std::string out;
  write_canonical(out, v);
  return out;
}

constexpr double kPositiveInfinity = std::numeric_limits<double>::infinity();
constexpr double kQuietNaN = std::numeric_limits<double>::quiet_NaN();

TEST(JsonJs, SortsKeysAndWritesCompact) {
  // {"b":1,"a":[true,null,"x"],"A":{}}
  Value v = obj({{"b", u(1)}, {"a", arr({Value(true), Value(nullptr), s("x")})}, {"A", obj({})}});
  // "A" sorts before "a" because its code unit is smaller.
  EXPECT_EQ(canonical(v), R"({"A":{},"a":[true,null,"x"],"b":1})");
  // Nested objects sort independently of their parents.
  Value nested = obj({{"z", obj({{"y", u(2)}, {"x", obj({{"q", u(1)}, {"p", u(0)}})}})}, {"m", arr({})}});
  EXPECT_EQ(canonical(nested), R"({"m":[],"z":{"x":{"p":0,"q":1},"y":2}})");
}

TEST(JsonJs, KeyOrderIsUtf16CodeUnits) {
  struct Row {
    std::string a, b;
    int want;  // sign of cmp(a, b)
  };
  const Row rows[] = {
      {"\xF0\x9F\x98\x80", "\xEE\x80\x80", -1},  // U+1F600 (D83D DE00) before U+E000
      {"\xEE\x80\x80", "\xF0\x9F\x98\x80", 1},
      {"\xED\x9F\xBF", "\xF0\x9F\x98\x80", -1},  // U+D7FF before U+1F600
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", -1},
      {"\xEF\xBF\xBF", "\xF0\x90\x80\x80", 1},   // U+FFFF after U+10000
      {"xa\xEF\xBF\xBF", "xa\xF0\x90\x80\x80", 1},
      {"a", "ab", -1},
      {"Z", "a", -1},
      {"", "", 0},
      {"", "a", -1},
      {"same", "same", 0},
      {"\xC3\xA9", "z", 1},  // é after z
  };
  for (const Row& r : rows) {
    auto c = cmp_js_keys(r.a, r.b);
    // Only the sign of `cmp_js_keys` is specified, so the result is reduced to -1, 0 or 1 before
    // comparing.
    int got = c < 0 ? -1 : (c > 0 ? 1 : 0);
    EXPECT_EQ(got, r.want) << r.a << " vs " << r.b;
  }
  Value v = obj({{"\xEE\x80\x80", u(1)}, {"\xF0\x9F\x98\x80", u(2)}, {"ab", u(3)}, {"a", u(4)}, {"Z", u(5)}});
  // U+1F600 sorts before U+E000 because its leading surrogate unit is below E000, even though its
  // code point is larger.
  EXPECT_EQ(canonical(v), "{\"Z\":5,\"a\":4,\"ab\":3,\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}");
}

TEST(JsonJs, NumberTable) {
  struct Row {
    Value v;
    const char* text;
  };
  // Integers beyond 2^53 are first rounded to the nearest double: 9007199254740993 becomes
  // 9007199254740992, and the u64 maximum becomes 2^64, printed with shortest digits as
  // 18446744073709552000. The output switches to exponent form below 1e-6 and at 1e21.
  const Row rows[] = {
      {u(0), "0"},
      {f(-0.0), "0"},
      {f(0.0), "0"},
      {f(1.0), "1"},
      {u(100), "100"},
      {f(1e2), "100"},
      {f(0.1), "0.1"},
      {f(1e-6), "0.000001"},
      {f(1e-7), "1e-7"},
      {f(123456789012345678901.0), "123456789012345680000"},
      {f(1e21), "1e+21"},
      {u(9007199254740992ull), "9007199254740992"},
      {u(9007199254740993ull), "9007199254740992"},
      {u(18446744073709551615ull), "18446744073709552000"},
      {i(-9007199254740992ll), "-9007199254740992"},
      {i(-9007199254740993ll), "-9007199254740992"},
      {i(std::numeric_limits<std::int64_t>::min()), "-9223372036854776000"},
      {i(-1), "-1"},
      {f(kQuietNaN), "null"},
      {f(-kPositiveInfinity), "null"},
      {f(5e-324), "5e-324"},
      {f(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {f(-1.5e-7), "-1.5e-7"},
  };
  for (const Row& r : rows) EXPECT_EQ(canonical(r.v), r.text);
}

TEST(JsonJs, StringEscapes) {
  EXPECT_EQ(canonical(s("\t\"\x01")), R"("\t\"\u0001")");
  // '/', DEL and UTF-8 bytes pass through unescaped.
  EXPECT_EQ(canonical(s("\xC3\xA9/\x7F")), "\"\xC3\xA9/\x7F\"");
  // The explicit length of 7 keeps the embedded NUL inside the string.
  EXPECT_EQ(canonical(s(std::string("\b\f\n\r\\\x1f\0", 7))), R"("\b\f\n\r\\\u001f\u0000")");
  // Keys take the same escapes.
  EXPECT_EQ(canonical(obj({{"a\nb", Value(false)}})), R"({"a\nb":false})");
}

TEST(JsonJs, WriteNumbers) {
  std::string out;
  const double xs[] = {1.5, kQuietNaN, -kPositiveInfinity, -0.0};
  // `write_numbers` follows the same rules as a single number: NaN and infinity become null, and
  // -0 becomes 0.
  write_numbers(out, xs);
  EXPECT_EQ(out, "[1.5,null,null,0]");
  out.clear();
  // Empty input still writes the brackets.
  write_numbers(out, {});
  EXPECT_EQ(out, "[]");
  out.clear();
  const double big[] = {18446744073709551615.0, 1e21};
  write_numbers(out, big);
  EXPECT_EQ(out, "[18446744073709552000,1e+21]");
}

TEST(JsonJs, DigitsAndN) {
  // `n` is where the decimal point falls relative to the digits: 123.45 = 0.12345 × 10^3 gives n =
  // 3. Zero is the single digit "0" with n = 1.
  Digits d = digits_and_n(0.0);
  EXPECT_EQ(d.view(), "0");
  EXPECT_EQ(d.n, 1);
  d = digits_and_n(123.45);
  EXPECT_EQ(d.view(), "12345");
  EXPECT_EQ(d.n, 3);
}

// Null and the empty string give no label, while whitespace counts as a label. A number becomes
// its JavaScript text, a non-finite number is an error, and any other type is an error that quotes
// the value as written, with the object's keys unsorted and 1.0 kept.
TEST(JsonJs, CellLabel) {
  using Label = std::optional<std::string>;
  EXPECT_EQ(cell_label(Value(nullptr)).value(), Label());
  EXPECT_EQ(cell_label(s("")).value(), Label());
  EXPECT_EQ(cell_label(s(" ")).value(), Label(" "));
  EXPECT_EQ(cell_label(u(7)).value(), Label("7"));
  EXPECT_EQ(cell_label(u(2)).value(), Label("2"));
  EXPECT_EQ(cell_label(f(2.0)).value(), Label("2"));
  EXPECT_EQ(cell_label(f(0.5)).value(), Label("0.5"));
  EXPECT_EQ(cell_label(f(1e21)).value(), Label("1e+21"));
  EXPECT_EQ(cell_label(i(-3)).value(), Label("-3"));
  EXPECT_EQ(cell_label(f(kQuietNaN)).error(), "a categorical JSON grid cell is not a finite number: not finite");
  const std::string prefix = "a categorical JSON grid cell must be a string, number, or null, got ";
  EXPECT_EQ(cell_label(Value(false)).error(), prefix + "false");
  EXPECT_EQ(cell_label(arr({u(1), u(2)})).error(), prefix + "[1,2]");
  EXPECT_EQ(cell_label(obj({{"b", f(1.0)}, {"a", s("x")}})).error(), prefix + R"({"b":1.0,"a":"x"})");
}

}  // namespace
