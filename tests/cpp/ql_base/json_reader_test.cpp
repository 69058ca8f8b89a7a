/*
 * Pins the exact error texts and positions reported by parse and validate, and the value shapes
 * that parse produces. Each syntax case is fed to both functions, which must stop at the same
 * fault with the same message. Other tests fix the nesting limit, how a number chooses U64, I64 or
 * F64, how string escapes decode, and the three duplicate-key policies. A position is a one-based
 * line plus a column that counts the characters already consumed on that line, so empty input
 * reports column 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"

namespace json = ql_base::json;

namespace {

// Returns the parse error text, or "<ok>" so that a document that parses by mistake fails the
// comparison with a readable value.
std::string error_of(std::string_view text) {
  auto v = json::parse(text);
  if (v) return "<ok>";
  return v.error().message();
}

// Builds n nested empty arrays: nested(3) is "[[[]]]", whose depth is 3.
std::string nested(int n) { return std::string(n, '[') + std::string(n, ']'); }

struct Case {
  std::string text;
  std::string message;
};

TEST(JsonReader, SyntaxFaultsCarryTextAndPosition) {
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trUe", "expected ident at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[}", "expected value at line 1 column 2"},
      {"\f1", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF" "1", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
      {std::string("\"a\x01\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"ab\tc\"", 6), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"[\"ok\xFFok\", 1", "invalid unicode code point at line 1 column 8"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xFF\\q\"", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"-.5", "invalid number at line 1 column 2"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e309", "number out of range at line 1 column 6"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      {std::string("1").append(400, '0'), "number out of range at line 1 column 401"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\"a\":\n\n", "EOF while parsing a value at line 3 column 0"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {std::string("{\"a\":").append(127, '['), "recursion limit exceeded at line 1 column 132"},
  };
  // validate walks the text without building a tree and must report the identical message, so a
  // change to one error path has to be matched in the other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.message);
    // The pull reader, skipping, stops at the same fault.
    auto v = json::validate(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(JsonReader, AcceptsDepth127AndSurroundingWhitespace) {
  // 127 levels is the deepest nesting accepted; one more level gives the recursion-limit error at
  // the 128th bracket.
  EXPECT_TRUE(json::parse(nested(127)).has_value());
  EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Space, tab, CR and LF are accepted before, between and after tokens.
  EXPECT_TRUE(json::parse(" \t\r\n[ 1 , {\"a\" : null} ] \n").has_value());
}

TEST(JsonReader, ErrorWithoutPositionIsTheDescriptionAlone) {
  // With line and column both 0, the message is the bare description with no position suffix.
  EXPECT_EQ((json::Error{"missing field `x`", 0, 0}).message(), "missing field `x`");
}

// Only the field that matches kind is checked; the other two keep their defaults.
struct NumberCase {
  std::string text;
  json::Kind kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

TEST(JsonReader, NumberKindsAreFixedWhenRead) {
  // A non-negative integer that fits in 64 unsigned bits stays U64, and a negative one that fits
  // in 64 signed bits stays I64. Anything with a fraction or exponent, or outside those ranges,
  // becomes F64. Over-long decimals round rather than fail: 1.7976931348623158e308 still rounds to
  // the largest double, while the ...159e308 case in the syntax table is out of range.
  const std::vector<NumberCase> cases = {
      {"0", json::Kind::U64, 0},
      {"18446744073709551615", json::Kind::U64, UINT64_MAX},
      {"18446744073709551616", json::Kind::F64, 0, 0, 18446744073709551616.0},
      {"99999999999999999999", json::Kind::F64, 0, 0, 1e20},
      {"-1", json::Kind::I64, 0, -1},
      {"-9223372036854775808", json::Kind::I64, 0, INT64_MIN},
      {"-9223372036854775809", json::Kind::F64, 0, 0, -9223372036854775808.0},
      {"-18446744073709551615", json::Kind::F64, 0, 0, -18446744073709551615.0},
      {"1.0", json::Kind::F64, 0, 0, 1.0},
      {"1e2", json::Kind::F64, 0, 0, 100.0},
      {"1E+2", json::Kind::F64, 0, 0, 100.0},
      {"0.1", json::Kind::F64, 0, 0, 0.1},
      {"-0.0", json::Kind::F64, 0, 0, -0.0},
      {"2.2250738585072011e-308", json::Kind::F64, 0, 0, 2.2250738585072011e-308},
      {"4.9e-324", json::Kind::F64, 0, 0, 4.9e-324},
      {"1e-400", json::Kind::F64, 0, 0, 0.0},
      {"0e99999999999", json::Kind::F64, 0, 0, 0.0},
      {"1e-99999999999", json::Kind::F64, 0, 0, 0.0},
      {"1.7976931348623157e308", json::Kind::F64, 0, 0, 1.7976931348623157e308},
      {"1.7976931348623158e308", json::Kind::F64, 0, 0, 1.7976931348623157e308},
      // Halfway cases need the exact decimal value, not a rounded intermediate.
      {"9007199254740993", json::Kind::U64, 9007199254740993ULL},
      {"9007199254740993.0", json::Kind::F64, 0, 0, 9007199254740992.0},
      {"9007199254740993.0000000000000000001", json::Kind::F64, 0, 0, 9007199254740994.0},
      {"123456789012345678901234567890", json::Kind::F64, 0, 0, 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    ASSERT_EQ(v->kind(), c.kind);
    if (c.kind == json::Kind::U64) {
      EXPECT_EQ(v->as_u64(), c.u);
    }
    if (c.kind == json::Kind::I64) {
      EXPECT_EQ(v->as_i64(), c.i);
    }
    if (c.kind == json::Kind::F64) {
      double got = v->as_f64();
      // memcmp compares bit patterns, so 0.0 and -0.0 differ and an expected negative zero is
      // really checked.
      EXPECT_EQ(std::memcmp(&got, &c.f, sizeof got), 0) << got;
    }
  }
  // "-0" has no fraction yet still becomes F64, because neither integer kind can hold a negative
  // zero; signbit confirms that the sign survived.
  auto z = json::parse("-0");
  ASSERT_TRUE(z.has_value());
  ASSERT_EQ(z->kind(), json::Kind::F64);
  EXPECT_TRUE(std::signbit(z->as_f64()));
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
  // The first string is built wholly from escapes, including a surrogate pair. The test expects it
  // to begin with the same bytes as the raw second string, followed by the decoded control
  // escapes.
  auto v = json::parse("[\"\\u00e9\\ud83d\\ude00\\n\\/\\\"\\\\\\b\\f\\r\\t\", \"\xC3\xA9\xF0\x9F\x98\x80\", \"\"]");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "\xC3\xA9\xF0\x9F\x98\x80\n/\"\\\b\f\r\t");
  EXPECT_EQ(a[1].as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(a[2].as_string(), "");
  // A long plain string crosses the eight-byte fast path.
  std::string long_text(1000, 'a');
  // One byte in the middle differs, so a fast path that copied the wrong block or stopped early
  // would change the result.
  long_text[777] = 'Z';
  auto w = json::parse("\"" + long_text + "\"");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->as_string(), long_text);
}

// Collects the member keys in stored order, to observe where each policy places a repeated key.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.push_back(m.key);
  return out;
}

TEST(JsonReader, DuplicateKeyPolicies) {
  const std::string doc = "{\"a\":1,\"b\":2,\"a\":3}";
  // By default a repeated key keeps its first position but takes the last value, 3.
  auto first = json::parse(doc);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(keys_of(*first), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first->find("a")->as_u64(), 3u);

  // LastWins moves a to the end, after b.
  auto last = json::parse(doc, {json::DuplicateKeys::LastWins});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(keys_of(*last), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(last->find("a")->as_u64(), 3u);

  auto refused = json::parse(doc, {json::DuplicateKeys::Refuse});
  ASSERT_FALSE(refused.has_value());
  // Column 16 is the closing quote of the second "a", so the refusal happens once the key is read,
  // before its value.
  EXPECT_EQ(refused.error().message(), "duplicate field `a` at line 1 column 16");

  // Many keys (the indexed lookup): the repeat keeps its first position.
  std::string big = "{";
  // Builds 200 distinct keys, k0 to k199; the two repeats appended afterwards must not raise the
  // member count above 200.
  for (int k = 0; k < 200; ++k) big += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  big += "\"k5\":\"again\",\"k150\":true}";
  auto b = json::parse(big);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->as_object().size(), 200u);
  EXPECT_EQ(b->as_object()[5].value.as_string(), "again");
  EXPECT_TRUE(b->as_object()[150].value.as_bool());
  auto bl = json::parse(big, {json::DuplicateKeys::LastWins});
  ASSERT_TRUE(bl.has_value());
  ASSERT_EQ(bl->as_object().size(), 200u);
  // Under LastWins, k5 and k150 leave their places and are appended in the order they reappeared,
  // taking the last two slots.
  EXPECT_EQ(bl->as_object()[198].key, "k5");
  EXPECT_EQ(bl->as_object()[199].key, "k150");
}

}  // namespace
