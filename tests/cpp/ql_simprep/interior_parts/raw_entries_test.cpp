/*
 * Checks that plan::raw_entries splits a JSON object text into its key/value pairs in document
 * order, decoding the keys but keeping each value as its exact source text. It also checks that
 * refusals put the caller's label before the reader's message, and that plan::write_object and
 * plan::json_string write pairs back as compact JSON.
 */
#include "ql_simprep/interior_parts/raw_entries.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace plan = ql_simprep::interior_parts::plan;

// Folds both outcomes into one string, the refusal prefixed "error: " or the rewritten object, so
// each case below is a single comparison.
std::string rewritten(std::string_view text) {
  auto e = plan::raw_entries(text, "the request");
  if (!e) return "error: " + e.error().message();
  std::string out;
  plan::write_object(out, *e);
  return out;
}

TEST(RawEntries, KeepsValuesExactlyAndKeysDecoded) {
  auto e = plan::raw_entries(" {\"a\" : [1, 2 ] ,\n\"fl\\u006fors\":{\"x\": null},\"a\":\"s\\n\"} ", "doc");
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_EQ(e->size(), 3u);
  EXPECT_EQ((*e)[0].key, "a");
  EXPECT_EQ((*e)[0].value, "[1, 2 ]");
  EXPECT_EQ((*e)[1].key, "floors");
  EXPECT_EQ((*e)[1].value, "{\"x\": null}");
  EXPECT_EQ((*e)[2].key, "a");
  EXPECT_EQ((*e)[2].value, "\"s\\n\"");
}

TEST(RawEntries, RefusalsCarryTheLabelAndTheReaderText) {
  struct Case {
    std::string_view text, message;
  };
  const Case cases[] = {
      {"", "doc is not a JSON object: EOF while parsing a value at line 1 column 0"},
      {"[1]", "doc is not a JSON object: invalid type: sequence, expected a JSON object at line 1 column 0"},
      {"{} x", "doc is not a JSON object: trailing characters at line 1 column 4"},
      {"{\"a\":[1,}", "doc is not a JSON object: expected value at line 1 column 9"},
      {"{\"a\":tru}", "doc is not a JSON object: expected ident at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto e = plan::raw_entries(c.text, "doc");
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().message(), c.message) << c.text;
    // The context word stays "request" whatever label is passed, here "doc".
    EXPECT_EQ(e.error().context_word(), "request");
  }
}

TEST(RawEntries, WritesBackCompactWithEscapedKeys) {
  EXPECT_EQ(rewritten("{ }"), "{}");
  EXPECT_EQ(rewritten("{\"a\":1 , \"a\" : 2}"), "{\"a\":1,\"a\":2}");
  EXPECT_EQ(rewritten("{\"k\\u0001\\t\\\"/\":1e400}"), "{\"k\\u0001\\t\\\"/\":1e400}");
  EXPECT_EQ(plan::json_string("\b\f\n\r\x1f\x7f\xc3\xa9"), "\"\\b\\f\\n\\r\\u001f\x7f\xc3\xa9\"");
  std::string out;
  plan::write_object(out, std::span<const plan::OwnedPair>{});
  EXPECT_EQ(out, "{}");
  const plan::OwnedPair owned[] = {{"x", "1"}, {"x", "[]"}};
  // write_object appends to out without clearing it, so the second object follows the earlier
  // "{}".
  plan::write_object(out, owned);
  EXPECT_EQ(out, "{}{\"x\":1,\"x\":[]}");
}

}  // namespace
