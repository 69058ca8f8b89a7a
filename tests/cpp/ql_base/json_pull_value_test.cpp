/*
 * Checks that read_value, which pulls one value from a PullReader, builds the same tree as parse.
 * Both results are written with write_plain and compared as text, so any difference in member
 * order, repeated-key handling or number kind shows up. Documents that fail must fail in both
 * readers with the same message.
 */
#include "ql_base/json/pull_value.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"

namespace {

namespace json = ql_base::json;

// Serialises a value to plain JSON text so that two trees can be compared by string equality.
std::string plain(const json::Value& v) {
  std::string out;
  json::write_plain(out, v);
  return out;
}

// The value read at the reader's position is what the reader's own tree holds, member order and
// repeated keys included, with number runs and mixed arrays alike.
TEST(JsonPullValue, MatchesTheTreeReader) {
  const char* docs[] = {
      R"({"a": 1, "b": [1, -2, 2.5, {"c": null}, 3, [true, false]], "a": "x"})",
      R"([0, 18446744073709551615, -9223372036854775808, 1e300, [], {}, "s\u00e9"])",
      R"({"k": {"z": 1, "y": 2, "z": [1, 2, 3]}, "k2": -0.0})",
  };
  for (const char* doc : docs) {
    json::PullReader r(doc);
    auto v = json::read_value(r);
    ASSERT_TRUE(v) << doc;
    auto tree = json::parse(doc);
    ASSERT_TRUE(tree) << doc;
    EXPECT_EQ(plain(*v), plain(*tree)) << doc;
  }
}

TEST(JsonPullValue, RepeatedKeysKeepFirstPlaceLastValueAtScale) {
  std::string doc = "{";
  // k takes 20000 values, but k % 40 names only 40 keys, each repeated 500 times. k0 is last given
  // 19960, the largest multiple of 40 below 20000, and "end" becomes the 41st member.
  for (int k = 0; k < 20000; ++k) doc += "\"k" + std::to_string(k % 40) + "\": " + std::to_string(k) + ",";
  doc += "\"end\": 0}";
  json::PullReader r(doc);
  auto v = json::read_value(r);
  ASSERT_TRUE(v);
  const auto& members = v->as_object();
  ASSERT_EQ(members.size(), 41U);
  EXPECT_EQ(members[0].key, "k0");
  EXPECT_EQ(plain(members[0].value), "19960");
  EXPECT_EQ(members[40].key, "end");
}

TEST(JsonPullValue, ErrorsAreTheReadersOwn) {
  for (const char* doc : {"[1, 2,", "[1e400]", "{\"a\" 1}", "[1, x]"}) {
    json::PullReader r(doc);
    auto v = json::read_value(r);
    ASSERT_FALSE(v) << doc;
    auto tree = json::parse(doc);
    ASSERT_FALSE(tree) << doc;
    EXPECT_EQ(v.error().message(), tree.error().message()) << doc;
  }
}

}  // namespace
