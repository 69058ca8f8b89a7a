/*
 * Checks the typed readers built on PullReader. RecordReader walks an object's keys and hands back
 * field indices, PositionalReader checks a fixed-length array element by element, and free
 * functions build the error texts. The caller reads each value itself between calls, so the
 * helpers below show the required order: begin, then next or element for each field, the value
 * read, then require or end, then finish.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_base/json/typed.hpp"

namespace json = ql_base::json;

namespace {

// Field names in index order: next yields an index into this array, and bit i of require's mask
// refers to entry i.
constexpr std::string_view kFields[] = {"id", "n"};

// Reads {"id": string, "n": u32}, both required; the error text or "<ok>".
std::string read_item(std::string_view doc, json::RecordOptions options = {}) {
  json::PullReader r(doc);
  json::RecordReader rec(r, kFields, options);
  // begin fails when the value is not an object, and the error text names the expected type given
  // here.
  if (auto e = rec.begin("struct Item"); !e) return e.error().message();
  for (;;) {
    auto f = rec.next();
    if (!f) return f.error().message();
    // next returns an error, an empty optional when the object closes, or the index of a known
    // field.
    if (!*f) break;
    if (**f == 0) {
      auto s = r.read_string();
      if (!s) return s.error().message();
    } else {
      auto n = json::read_u32(r);
      if (!n) return n.error().message();
    }
  }
  // 0b11 requires both fields; a missing one is reported at the position just after the closing
  // brace, for example column 10 for "{\"id\":\"x\"}".
  if (auto e = rec.require(0b11); !e) return e.error().message();
  if (auto e = r.finish(); !e) return e.error().message();
  return "<ok>";
}

TEST(JsonTyped, RecordFaultsCarryTypedTextsAndPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Value errors are reported just past the offending value: "{\"id\":5}" gives column 7, after
  // the 5. A document that is not an object fails at column 0, before anything is consumed.
  const std::vector<Case> cases = {
      {"{\"id\":\"x\",\"n\":7}", "<ok>"},
      {"{\"id\":\"x\"}", "missing field `n` at line 1 column 10"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\"id\":\"x\",\"zz\":1}", "unknown field `zz`, expected `id` or `n` at line 1 column 14"},
      {"{\"zz\"}", "unknown field `zz`, expected `id` or `n` at line 1 column 6"},
      {"{\"n\":1,\"n\":2}", "duplicate field `n` at line 1 column 10"},
      {"{\"id\":5}", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"{\"id\":[1]}", "invalid type: sequence, expected a string at line 1 column 6"},
      {"{\"n\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {"{\"n\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {"{\"n\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {"[1]", "invalid type: sequence, expected struct Item at line 1 column 0"},
      {"{\"id\":\"x\",\"n\":7,}", "trailing comma at line 1 column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_item(c.text), c.message);
  }
  // LastWins lets n repeat, and Refuse for unknown fields passes because every key is known.
  EXPECT_EQ(read_item("{\"n\":1,\"n\":2,\"id\":\"\"}", {json::DuplicateKeys::LastWins, json::Unknown::Refuse}), "<ok>");
  // With Skip, an unknown field's whole value, here a nested array holding an object, is passed
  // over; Refuse for duplicates does not fire because no key repeats.
  EXPECT_EQ(read_item("{\"zz\":[{}],\"n\":1,\"id\":\"\"}", {json::DuplicateKeys::Refuse, json::Unknown::Skip}), "<ok>");
}

// Reads [u64, string] as a positional record.
std::string read_pair(std::string_view doc) {
  json::PullReader r(doc);
  // The description given here appears in the invalid-length text.
  json::PositionalReader pos(r, "tuple of 2 elements");
  if (auto e = pos.begin(); !e) return e.error().message();
  if (auto e = pos.element(0); !e) return e.error().message();
  if (auto n = json::read_u64(r); !n) return n.error().message();
  if (auto e = pos.element(1); !e) return e.error().message();
  if (auto s = r.read_string(); !s) return s.error().message();
  if (auto e = pos.end(); !e) return e.error().message();
  return "<ok>";
}

TEST(JsonTyped, PositionalRecords) {
  EXPECT_EQ(read_pair("[1,\"a\"]"), "<ok>");
  // A short array is reported at its closing bracket, with the number of elements seen so far as
  // the length.
  EXPECT_EQ(read_pair("[1]"), "invalid length 1, expected tuple of 2 elements at line 1 column 3");
  EXPECT_EQ(read_pair("[]"), "invalid length 0, expected tuple of 2 elements at line 1 column 2");
  // An extra element is reported as trailing characters, not as a length error.
  EXPECT_EQ(read_pair("[1,\"a\",3]"), "trailing characters at line 1 column 8");
  EXPECT_EQ(read_pair("[1,\"a\",]"), "trailing comma at line 1 column 8");
  EXPECT_EQ(read_pair("[1,\"a\" 3]"), "expected `,` or `]` at line 1 column 8");
}

TEST(JsonTyped, TextsOfTheTypedForms) {
  constexpr std::string_view three[] = {"a", "b", "c"};
  constexpr std::string_view one[] = {"a"};
  // A single expected name is written without "one of", several are written as a comma-separated
  // list, and none gives a fixed phrase.
  EXPECT_EQ(json::unknown_variant_text("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(json::unknown_variant_text("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::unknown_variant_text("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(json::unknown_field_text("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(json::invalid_length_text(3, "an array of length 2"), "invalid length 3, expected an array of length 2");
  // A string in an invalid-type text is quoted with its inner quote escaped, while integers appear
  // in backticks.
  EXPECT_EQ(json::invalid_type_text(json::Unexpected::of(json::Value(std::string("q\""))), "u8"),
            "invalid type: string \"q\\\"\", expected u8");
  EXPECT_EQ(json::invalid_value_text(json::Unexpected::of(json::Value(std::int64_t{-2})), "u8"),
            "invalid value: integer `-2`, expected u8");
  EXPECT_EQ(json::Unexpected::of(json::Value(nullptr)).text, "null");
  EXPECT_EQ(json::Unexpected::of(json::Value(json::Array{})).text, "sequence");
  EXPECT_EQ(json::Unexpected::of(json::Value(json::Object{})).text, "map");
  // float_text keeps ".0" on whole numbers and switches to an exponent below 1e-5 and from 1e16
  // upward, writing the exponent without a plus sign.
  const std::vector<std::pair<double, std::string>> floats = {
      {1.0, "1.0"},       {-0.0, "-0.0"},       {0.1, "0.1"},         {123.456, "123.456"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e300, "1.5e300"}, {0.00001, "0.00001"},
      {1e-6, "1e-6"},     {1.5e-7, "1.5e-7"},   {5e-324, "5e-324"},
  };
  for (const auto& [d, t] : floats) EXPECT_EQ(json::float_text(d), t);
}

}  // namespace
