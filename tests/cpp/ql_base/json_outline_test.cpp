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
    // Cut in pieces of any size, the document is placed alike.
    for (std::size_t piece : {1, 2, 3, 7})
      ASSERT_EQ(json::detail::array_outline_in_pieces(doc, piece).has_value(), outline.has_value()) << doc;
    if (!outline) continue;
    for (std::size_t piece : {1, 2, 3, 7}) {
      const auto cut = json::detail::array_outline_in_pieces(doc, piece);
      ASSERT_EQ(cut->size(), outline->size()) << doc;
      for (std::size_t k = 0; k < cut->size(); ++k)
        ASSERT_TRUE((*cut)[k].begin == (*outline)[k].begin && (*cut)[k].end == (*outline)[k].end) << doc;
    }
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

// Documents of megabytes are placed in pieces on the pool; the elements come out as the one walk
// over the text places them, whatever stands at the pieces' edges (strings full of brackets,
// quotes and backslashes, an element longer than many pieces), and a fault anywhere declines.
TEST(JsonOutline, PlacesTheElementsOfLargeArrays) {
  std::mt19937 rng(5);
  const std::vector<std::string> strings = {R"("],[{\"a\":[1,2]},")", R"("\\\\\\")", R"("x\\\",[")",
                                            R"("{}{}[[[")", R"("\u005d,\u005b")"};
  auto element = [&](int i) {
    switch (i % 5) {
      case 0: return "{\"s\":" + strings[rng() % strings.size()] + ",\"v\":[[1.5,2],[3,4]],\"n\":null}";
      case 1: return strings[rng() % strings.size()];
      case 2: return std::string("-12.5e3");
      case 3: return "[" + strings[rng() % strings.size()] + ",{\"k\":[]}]";
      default: return std::string("true");
    }
  };
  // The text, the elements' texts in order, and where each element starts.
  struct Doc {
    std::string text;
    std::vector<std::string> elements;
    std::vector<std::size_t> starts;
  };
  auto make = [&](std::size_t bytes, const std::string& giant) {
    Doc d;
    d.text = " [\n";
    for (int i = 0; d.text.size() < bytes; ++i) {
      if (i) d.text += std::string(rng() % 3, ' ') + "," + std::string(rng() % 2, '\n');
      d.elements.push_back(i == 40 ? giant : element(i));
      d.starts.push_back(d.text.size());
      d.text += d.elements.back();
    }
    d.text += " ]\t";
    return d;
  };
  auto placed = [](const std::string& doc) {
    std::vector<std::string> out;
    auto outline = json::array_outline(doc);
    if (!outline) return std::vector<std::string>{"declined"};
    for (const auto& e : *outline) out.emplace_back(doc.substr(e.begin, e.end - e.begin));
    return out;
  };
  std::string giant = "[";
  while (giant.size() < (std::size_t{3} << 20)) giant += R"({"q":"\"]]]\\","r":[[0,1]]},)";
  giant += "0]";
  for (const std::string& g : {std::string("1"), giant, std::string("\"") + std::string(700000, '\\') + "\""}) {
    const Doc d = make(std::size_t{3} << 20, g);
    EXPECT_EQ(placed(d.text), d.elements);
  }
  // Faults: a closing bracket short, a stray byte between elements, a string left open in the
  // last element, an element nested too deeply, text after the array.
  const Doc d = make(std::size_t{2} << 20, "1");
  const std::size_t mid = d.starts[d.starts.size() / 2];
  const std::string too_deep = std::string(101, '[') + std::string(101, ']');
  for (const std::string& bad :
       {d.text.substr(0, d.text.rfind(']')), d.text.substr(0, mid) + "x " + d.text.substr(mid),
        d.text.substr(0, d.text.rfind(']')) + ",\"open]", d.text.substr(0, mid) + too_deep + "," + d.text.substr(mid),
        d.text + "[]"})
    EXPECT_EQ(placed(bad), std::vector<std::string>{"declined"});
  const std::string deep_ok =
      d.text.substr(0, mid) + std::string(100, '[') + std::string(100, ']') + "," + d.text.substr(mid);
  EXPECT_EQ(placed(deep_ok).size(), d.elements.size() + 1);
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
  for (const json::Value& v : {json::Value(std::move(doc)), json::Value(json::Array(3000, json::Value(-0.25))),
                               json::Value(json::Array{}), json::Value(2.0)}) {
    // A short prefix, and one whose buffer grows to less than twice its size: the written length
    // is the text's, never the grown capacity.
    for (const std::string& prefix : {std::string("prefix"), std::string(20, 'p')}) {
      std::string parallel = prefix;
      json::write_plain_parallel(parallel, v);
      EXPECT_EQ(parallel, prefix + json::to_plain(v));
    }
  }
}

}  // namespace
