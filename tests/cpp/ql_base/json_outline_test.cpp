#include "ql_base/json/outline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"

namespace {

namespace json = ql_base::json;

// (key text, value text) of each member as the outline places them.
std::vector<std::pair<std::string, std::string>> spans(std::string_view doc) {
  std::vector<std::pair<std::string, std::string>> out;
  auto outline = json::object_outline(doc);
  if (!outline) return {{"declined", ""}};
  for (const auto& m : *outline)
    out.emplace_back(doc.substr(m.key_begin, m.key_end - m.key_begin),
                     doc.substr(m.value_begin, m.value_end - m.value_begin));
  return out;
}

TEST(JsonOutline, PlacesKeysAndValues) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(spans(" {} \n"), P{});
  EXPECT_EQ(spans(R"( { "a" : 1 , "b":[1,{"c":"]}"}] ,"d\"e":"x\\" , "f":{"g":[[]]},"h":true} )"),
            (P{{R"("a")", "1"},
               {R"("b")", R"([1,{"c":"]}"}])"},
               {R"("d\"e")", R"("x\\")"},
               {R"("f")", R"({"g":[[]]})"},
               {R"("h")", "true"}}));
  // Scalars run to the next separator; whether they read is the reader's to say.
  EXPECT_EQ(spans(R"({"a":tru e})"), (P{{"declined", ""}}));
  EXPECT_EQ(spans(R"({"a":-1.5e3,"b":nul})"), (P{{R"("a")", "-1.5e3"}, {R"("b")", "nul"}}));
}

TEST(JsonOutline, DeclinesWhatIsNotAPlainObject) {
  for (const char* doc : {"", "[]", "1", R"({"a":1)", R"({"a":1,})", R"({"a" 1})", R"({a:1})", R"({"a":})",
                          R"({"a":1}x)", R"({"a":1}})", R"({"a":[1})", R"({"a":"x)", R"({"a\"}:1})", "{\"a\":1,}"}) {
    EXPECT_FALSE(json::object_outline(doc).has_value()) << doc;
  }
  // Nesting beyond the bound is left to the reader, whose depth limit then decides.
  const std::string deep = "{\"a\":" + std::string(json::kMaxOutlineNesting + 1, '[') +
                           std::string(json::kMaxOutlineNesting + 1, ']') + "}";
  EXPECT_FALSE(json::object_outline(deep).has_value());
  const std::string fits = "{\"a\":" + std::string(json::kMaxOutlineNesting, '[') +
                           std::string(json::kMaxOutlineNesting, ']') + "}";
  EXPECT_TRUE(json::object_outline(fits).has_value());
}

TEST(JsonOutline, ManyEscapesStayLinear) {
  // A long string of escapes before its closing quote: every byte is looked at a bounded number
  // of times (a rescan per escape would take minutes here).
  std::string doc = "{\"a\":\"";
  for (int i = 0; i < 2000000; ++i) doc += "\\n";
  doc += "\"}";
  auto outline = json::object_outline(doc);
  ASSERT_TRUE(outline.has_value());
  EXPECT_EQ(outline->at(0).value_end, doc.size() - 1);
}

// When the outline is given and every span reads, the document reads, and its members are the
// spans' (a repeated key keeping its first place and last value).
TEST(JsonOutline, SpansThatReadMeanTheDocumentReads) {
  std::mt19937 rng(5);
  const std::vector<std::string> pieces = {"{", "}", "[", "]", ",", ":", "\"k\"", "\"a\\\"b\"", "1", "-2.5", "true",
                                           " ", "\"x\"", "null", "\\", "\"", "{\"g\":[1,2]}", "1e999"};
  int agreed = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::string doc = "{";
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) doc += pieces[rng() % pieces.size()];
    if (rng() % 2) doc = "{\"k\":" + doc.substr(1) + "}";
    auto outline = json::object_outline(doc);
    if (!outline) continue;
    json::Object members;
    bool read = true;
    for (const auto& m : *outline) {
      json::PullReader k(std::string_view(doc).substr(m.key_begin, m.key_end - m.key_begin));
      auto key = k.read_string();
      if (!key || !k.finish()) {
        read = false;
        break;
      }
      std::string name(*key);
      auto value = json::parse(std::string_view(doc).substr(m.value_begin, m.value_end - m.value_begin));
      if (!value) {
        read = false;
        break;
      }
      bool found = false;
      for (auto& old : members)
        if (old.key == name) {
          old.value = std::move(*value);
          found = true;
        }
      if (!found) members.push_back({std::move(name), std::move(*value)});
    }
    auto whole = json::parse(doc);
    if (!read) continue;
    ASSERT_TRUE(whole.has_value()) << doc;
    EXPECT_EQ(json::to_plain(*whole), json::to_plain(json::Value(std::move(members)))) << doc;
    ++agreed;
  }
  EXPECT_GT(agreed, 100);
}

// Arrays: each element's span, then the same declines and the same guarantee as for objects.
TEST(JsonOutline, PlacesArrayElements) {
  auto elements = [](std::string_view doc) {
    std::vector<std::string> out;
    auto outline = json::array_outline(doc);
    if (!outline) return std::vector<std::string>{"declined"};
    for (const auto& e : *outline) out.emplace_back(doc.substr(e.begin, e.end - e.begin));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(elements(" [ ] "), V{});
  EXPECT_EQ(elements(R"([ {"a":"]"} , null,[1,[2]],"x\\",2])"), (V{R"({"a":"]"})", "null", "[1,[2]]", R"("x\\")", "2"}));
  for (const char* doc : {"", "{}", "[", "[1,]", "[,1]", "[1 2]", "[1]]", "[1]x", "[\"a]", "[[1]"})
    EXPECT_EQ(elements(doc), V{"declined"}) << doc;
  std::mt19937 rng(9);
  const std::vector<std::string> pieces = {"{", "}", "[", "]", ",", ":", "\"k\"", "1", "true", " ", "\\", "\"",
                                           "{\"g\":[1,2]}", "1e999", "nul"};
  int agreed = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::string doc = "[";
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) doc += pieces[rng() % pieces.size()];
    auto outline = json::array_outline(doc);
    if (!outline) continue;
    json::Array items;
    bool read = true;
    for (const auto& e : *outline) {
      auto value = json::parse(std::string_view(doc).substr(e.begin, e.end - e.begin));
      if (!value) {
        read = false;
        break;
      }
      items.push_back(std::move(*value));
    }
    auto whole = json::parse(doc);
    if (!read) continue;
    ASSERT_TRUE(whole.has_value()) << doc;
    EXPECT_EQ(json::to_plain(*whole), json::to_plain(json::Value(std::move(items)))) << doc;
    ++agreed;
  }
  EXPECT_GT(agreed, 100);
}

// The writer on the pool writes the serial writer's bytes, long arrays at any depth included.
TEST(JsonPlainParallel, SameBytesAsTheSerialWriter) {
  json::Array big;
  for (int i = 0; i < 5000; ++i) {
    json::Object o;
    o.push_back({"i", json::Value(static_cast<std::uint64_t>(i))});
    o.push_back({"x", json::Value(i * 0.1)});
    o.push_back({"s", json::Value(std::string(i % 3, '"'))});
    big.push_back(json::Value(std::move(o)));
  }
  json::Array nested(1200, json::Value(json::Array{json::Value(1.5), json::Value()}));
  json::Object doc;
  doc.push_back({"big", json::Value(std::move(big))});
  doc.push_back({"nested", json::Value(std::move(nested))});
  doc.push_back({"small", json::Value(json::Array{json::Value(true)})});
  doc.push_back({"list", json::Value(json::Array(1024, json::Value(std::string("a\\n"))))});
  for (const json::Value& v : {json::Value(std::move(doc)), json::Value(json::Array{}), json::Value(2.0)}) {
    std::string parallel = "prefix";
    json::write_plain_parallel(parallel, v);
    EXPECT_EQ(parallel, "prefix" + json::to_plain(v));
  }
}

}  // namespace
