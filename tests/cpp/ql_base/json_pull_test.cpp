#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"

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

namespace {

// A number's kind and the field of its kind (a float by its bits).
std::string number_text(const json::Number& n) {
  switch (n.kind) {
    case json::NumberKind::U64: return "u" + std::to_string(n.u) + ";";
    case json::NumberKind::I64: return "i" + std::to_string(n.i) + ";";
    case json::NumberKind::F64: return "f" + std::to_string(std::bit_cast<std::uint64_t>(n.f)) + ";";
  }
  return "?";
}

// Each element of an array as the reader gives it one value at a time, or the error text.
std::string one_at_a_time(const std::string& doc) {
  json::PullReader r(doc);
  std::string out;
  if (auto e = r.begin_array(); !e) return e.error().message();
  for (;;) {
    auto more = r.next_element();
    if (!more) return out + more.error().message();
    if (!*more) break;
    auto k = r.peek();
    if (!k) return out + k.error().message();
    if (*k != json::Next::Number) {
      if (auto e = r.skip_value(); !e) return out + e.error().message();
      out += "other;";
      continue;
    }
    auto n = r.read_number();
    if (!n) return out + n.error().message();
    out += number_text(*n);
  }
  return out + (r.finish() ? "end" : "trailing");
}

// The same through numbers_in_array (each number followed by the offset just after it) or,
// with `values_only`, number_values_in_array.
std::string in_runs(const std::string& doc, bool values_only = false) {
  json::PullReader r(doc);
  std::string out;
  if (auto e = r.begin_array(); !e) return e.error().message();
  for (;;) {
    auto ended = values_only ? r.number_values_in_array([&](const json::Number& n) { out += number_text(n); })
                             : r.numbers_in_array([&](const json::Number& n) {
                                 out += number_text(n);
                                 const std::size_t end = r.offset();
                                 if (end == 0 || end > doc.size() || doc[end - 1] < '0' || doc[end - 1] > '9' ||
                                     (end < doc.size() && doc[end] >= '0' && doc[end] <= '9'))
                                   out += "<offset " + std::to_string(end) + ">";
                               });
    if (!ended) return out + ended.error().message();
    if (*ended) break;
    if (auto e = r.skip_value(); !e) return out + e.error().message();
    out += "other;";
  }
  return out + (r.finish() ? "end" : "trailing");
}

}  // namespace

// Long arrays go through the reader's run of plain numbers; every literal, separator and fault
// must come out as reading one value at a time gives it (values, kinds, texts and positions).
TEST(JsonPull, NumberRunsReadLikeOneValueAtATime) {
  const char* const literals[] = {"0",       "7",        "-0",       "-5",      "12.5",     "-0.25",   "3.1415926",
                                  "1234567", "12345678", "-1234567", "0.0",     "45.0001",  "1e3",     "2.5E-2",
                                  "1.",      "01",       "-",        "1.5.2",   "99999999.5", "0.12345678", "\"s\"",
                                  "null",    "[1, 2]",   "-00",      "1e",      "123456789012345678901"};
  const char* const separators[] = {", ", ",", ",  ", " , ", ",\n"};
  for (std::size_t bad = 0; bad < std::size(literals); ++bad)
    for (std::size_t sep = 0; sep < std::size(separators); ++sep) {
      // Plain numbers on both sides of the literal under test, long enough for several windows.
      std::string doc = "[";
      for (int k = 0; k < 40; ++k) {
        if (k) doc += separators[k == 20 ? sep : 0];
        doc += k == 20 ? literals[bad] : std::to_string(k * 37 % 101) + "." + std::to_string(k % 7 + 1);
      }
      doc += "]";
      EXPECT_EQ(in_runs(doc), one_at_a_time(doc)) << doc;
      EXPECT_EQ(in_runs(doc, true), one_at_a_time(doc)) << doc;
      // Passing over the array (its runs skipped fast) finds what building its tree finds.
      for (const std::string& text : {doc, doc.substr(0, doc.size() - 1), doc.substr(0, doc.size() - 1) + ", ]",
                                      "{\"a\": " + doc + ", \"b\": [" + doc + "]}"}) {
        auto tree = json::parse(text);
        auto checked = json::validate(text);
        EXPECT_EQ(checked.has_value(), tree.has_value()) << text;
        if (!checked && !tree) {
          EXPECT_EQ(checked.error().message(), tree.error().message()) << text;
        }
      }
      // The same cut short and with a trailing comma: the faults at the end of the text.
      EXPECT_EQ(in_runs(doc.substr(0, doc.size() - 1)), one_at_a_time(doc.substr(0, doc.size() - 1)));
      const std::string trailing = doc.substr(0, doc.size() - 1) + ", ]";
      EXPECT_EQ(in_runs(trailing), one_at_a_time(trailing));
    }
}

namespace {

// A string of k plain bytes and then one ending: read whole, or its fault at the ending's place,
// whatever k (runs past four words are scanned 32 bytes at a time).
TEST(JsonPull, LongStringRunsEndWhereTheFirstStopIs) {
  struct Ending {
    std::string text;   // after the k plain bytes
    std::string value;  // read value after the k bytes, or empty for a fault
    bool fault;
  };
  const Ending endings[] = {{"\"", "", false},          {"\\nb\"", "\nb", false}, {"\xc3\xa9\"", "\xc3\xa9", false},
                            {"\x01\"", "", true},        {"\xff\"", "", true},      {"\x1f\"", "", true},
                            {"\x7f\x20\"", "\x7f ", false}, {"", "", true}};
  for (const Ending& e : endings) {
    std::uint64_t first_column = 0;
    for (std::size_t k : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 39u, 40u, 63u, 64u, 65u, 95u, 96u, 100u, 257u}) {
      std::string plain;
      for (std::size_t i = 0; i < k; ++i) plain += static_cast<char>('A' + i % 26);
      for (const std::string& doc : {"\"" + plain + e.text, "[\"" + plain + e.text + "]"}) {
        json::PullReader r(doc);
        if (doc[0] == '[') {
          ASSERT_TRUE(r.begin_array().has_value());
          ASSERT_TRUE(*r.next_element());
        }
        auto s = r.read_string();
        ASSERT_EQ(s.has_value(), !e.fault) << k << " " << doc;
        if (s) {
          EXPECT_EQ(*s, plain + e.value) << k;
        } else if (doc[0] == '"') {
          // The fault's place moves with the run.
          if (k == 0) first_column = s.error().column;
          EXPECT_EQ(s.error().column, first_column + k) << k << " " << s.error().message();
        }
      }
    }
  }
}

}  // namespace
