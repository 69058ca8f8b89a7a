#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_base/json/pull.hpp"

namespace json = ql_base::json;

namespace {

TEST(JsonPull, WalksAMapOfRecordsWithRawSpans) {
  const std::string doc = " {\"m1\": {\"v\": [1, 2.5, -3]}, \"m\\u0032\" : [ true , null ] ,\"e\":{}}  ";
  json::PullReader r(doc);
  ASSERT_TRUE(r.begin_object().has_value());
  std::vector<std::string> keys, raws;
  for (;;) {
    auto k = r.next_key();
    ASSERT_TRUE(k.has_value()) << k.error().message();
    if (!*k) break;
    keys.emplace_back(**k);
    auto raw = r.raw_value();
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    raws.emplace_back(*raw);
  }
  EXPECT_TRUE(r.finish().has_value());
  EXPECT_EQ(keys, (std::vector<std::string>{"m1", "m2", "e"}));
  EXPECT_EQ(raws, (std::vector<std::string>{"{\"v\": [1, 2.5, -3]}", "[ true , null ]", "{}"}));
}

TEST(JsonPull, ReadsTypedScalarsWithKinds) {
  json::PullReader r("[18446744073709551615, -5, -0, 1e2, \"x\", false, null]");
  ASSERT_TRUE(r.begin_array().has_value());
  std::vector<json::NumberKind> kinds;
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(*r.next_element());
    auto n = r.read_number();
    ASSERT_TRUE(n.has_value());
    kinds.push_back(n->kind);
  }
  EXPECT_EQ(kinds, (std::vector<json::NumberKind>{json::NumberKind::U64, json::NumberKind::I64,
                                                  json::NumberKind::F64, json::NumberKind::F64}));
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_string(), "x");
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_bool(), false);
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.peek(), json::Next::Null);
  EXPECT_TRUE(r.read_null().has_value());
  EXPECT_FALSE(*r.next_element());
  EXPECT_EQ(r.depth(), 0);
  EXPECT_TRUE(r.finish().has_value());
}

TEST(JsonPull, WrongKindIsTheTypedFaultAtTheReadersPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"  5 ", "invalid type: integer `5`, expected a string at line 1 column 3"},
      {"-5", "invalid type: integer `-5`, expected a string at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected a string at line 1 column 3"},
      {"1e16", "invalid type: floating point `1e16`, expected a string at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {" [1]", "invalid type: sequence, expected a string at line 1 column 1"},
      {"{}", "invalid type: map, expected a string at line 1 column 0"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"?", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::PullReader r(c.text);
    auto s = r.read_string();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.message);
  }
  json::PullReader r("\"a\\tb\"");
  auto n = r.read_number("u32");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "invalid type: string \"a\\tb\", expected u32 at line 1 column 6");
}

TEST(JsonPull, NumbersGrammarOnlyScanAcceptsOutOfRange) {
  for (std::string doc : std::vector<std::string>{"1e400", std::string("[-1e309, 1").append(400, '0').append("]"), "{\"skip\": 1e400, \"output\": [1]}"}) {
    SCOPED_TRACE(doc);
    EXPECT_TRUE(json::scan(doc).has_value());
    auto v = json::validate(doc);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().description, "number out of range");
  }
  // The grammar still holds in the scan.
  EXPECT_EQ(json::scan("[1e]").error().message(), "invalid number at line 1 column 4");
  EXPECT_EQ(json::scan("[1,]").error().message(), "trailing comma at line 1 column 4");
  EXPECT_EQ(json::scan("[\"\\ud800\"]").error().message(), "unexpected end of hex escape at line 1 column 9");
  EXPECT_EQ(json::scan(std::string(128, '[')).error().message(), "recursion limit exceeded at line 1 column 128");
  // A huge-looking but finite literal is still checked exactly when skipped.
  EXPECT_TRUE(json::validate("[0.00000000000000000000000000001e320, 1e308, 1e-400]").has_value());
  EXPECT_FALSE(json::validate("0.1e310").has_value());
}

TEST(JsonPull, ContainerFaultsPassOverKeyAndCloser) {
  // A fault found after a key: positioned after the key and following whitespace.
  json::PullReader r("{\"zz\" : 1}");
  ASSERT_TRUE(r.begin_object().has_value());
  ASSERT_TRUE(r.next_key().has_value());
  EXPECT_EQ(r.error_in_container("unknown").message(), "unknown at line 1 column 6");
  // A fault found at the end of an object: after the `}`.
  json::PullReader e("{ }");
  ASSERT_TRUE(e.begin_object().has_value());
  EXPECT_FALSE(e.next_key()->has_value());
  EXPECT_EQ(e.error_here("missing").message(), "missing at line 1 column 3");
}

}  // namespace

namespace {

TEST(JsonPull, NumberKeys) {
  struct Case {
    std::string text;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"{\"1\": 2, \"-3\" :4}", "1,-3,"},
      {"{\"x\": 1}", "invalid value: expected key to be a number in quotes at line 1 column 2"},
      {"{\"\": 1}", "invalid value: expected key to be a number in quotes at line 1 column 2"},
      {"{\"12x\": 1}", "expected `\"` at line 1 column 5"},
      {"{\"01\": 1}", "invalid number at line 1 column 4"},
      {"{\"1e999\": 1}", "number out of range at line 1 column 7"},
      {"{\"1", "expected `\"` at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::PullReader r(c.text);
    ASSERT_TRUE(r.begin_object().has_value());
    std::string got;
    for (;;) {
      auto k = r.next_number_key();
      if (!k) {
        got = k.error().message();
        break;
      }
      if (!*k) break;
      got += std::to_string(static_cast<long long>((*k)->to_double())) + ",";
      ASSERT_TRUE(r.skip_value().has_value());
    }
    EXPECT_EQ(got, c.result);
  }
}

}  // namespace
