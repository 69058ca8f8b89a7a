#include "ql_base/json/plain_rewrite.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <random>
#include <cmath>
#include <cstring>
#include <string>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"

namespace {

namespace json = ql_base::json;

std::string through_tree(std::string_view text) {
  auto v = json::parse(text);
  return v ? json::to_plain(*v) : "error: " + v.error().message();
}

std::string rewritten(std::string_view text) {
  std::string out = "prefix";
  auto ok = json::rewrite_plain(out, text);
  if (!ok) return "error: " + ok.error().message();
  EXPECT_EQ(out.rfind("prefix", 0), 0u);
  return out.substr(6);
}

TEST(PlainRewrite, EqualsTheTreeWriter) {
  const char* cases[] = {
      "null", " true ", "false", "0", "-0", "1.50", "1e2", "-12", "18446744073709551615", "18446744073709551616",
      "-9223372036854775809", "1e-7", "123456789012345678", "\"a\\u00e9\\n\\\"\\/\"", "[]", "{}", "[1,[2,[3,{}]],\"x\"]",
      "{\"a\":1,\"b\":{\"c\":[1.0,2.5e10]}}",
      // Repeated keys: first place, last value, at any depth.
      "{\"a\":1,\"b\":2,\"a\":3}", "[{\"x\":{\"y\":1,\"y\":[2]}}]",
      "{\"k0\":0,\"k1\":1,\"k2\":2,\"k3\":3,\"k4\":4,\"k5\":5,\"k6\":6,\"k7\":7,\"k8\":8,\"k9\":9,\"k10\":10,"
      "\"k11\":11,\"k12\":12,\"k13\":13,\"k14\":14,\"k15\":15,\"k16\":16,\"k17\":17,\"k3\":33}",
  };
  for (const char* c : cases) EXPECT_EQ(rewritten(c), through_tree(c)) << c;
}

TEST(PlainRewrite, RandomDocuments) {
  std::mt19937_64 rng(12);
  const char* keys[] = {"a", "b", "c", "\\u0041", "d\\n"};
  const char* scalars[] = {"null", "true", "false", "0", "-1", "2.50", "1e300", "-3.25e-8", "\"s\"", "\"\\ud83d\\ude00\""};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const int kind = depth > 4 ? 2 : static_cast<int>(rng() % 3);
    if (kind == 2) return scalars[rng() % std::size(scalars)];
    std::string s = kind == 0 ? "[" : "{";
    const int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      if (i) s += rng() % 2 ? ", " : ",";
      if (kind == 1) s += std::string("\"") + keys[rng() % std::size(keys)] + "\" : ";
      s += gen(depth + 1);
    }
    return s + (kind == 0 ? "]" : "}");
  };
  for (int i = 0; i < 2000; ++i) {
    const std::string doc = gen(0);
    ASSERT_EQ(rewritten(doc), through_tree(doc)) << doc;
  }
}

TEST(PlainRewrite, Faults) {
  for (const char* c : {"", "[1,]", "{\"a\" 1}", "1e400", "[1] x", "\"\\x\""}) EXPECT_EQ(rewritten(c), through_tree(c)) << c;
}

// A text judged already plain must be exactly what the writer makes of it; the usual plain
// texts (compact, no escapes, numbers as the writer writes them) must be judged so.
TEST(PlainRewrite, AlreadyPlainOnlyWhereTheWriterCopies) {
  const std::pair<const char*, bool> cases[] = {
      {"0", true}, {"-0", false}, {"-7", true}, {"123456789012345678", true}, {"1234567890123456789", false},
      {"0.0", true}, {"-0.0", true}, {"5.0", true}, {"5.00", false}, {"5.10", false}, {"1.5", true},
      {"123456789012345.0", true}, {"1234567890123456.0", false}, {"0.00001", true}, {"0.000001", false},
      {"1e2", false}, {"1.5E3", false}, {"13.070298661145117", true}, {"52.32051601209207", true},
      {"0.1", true}, {"0.30000000000000004", true}, {"0.3000000000000000", false}, {"0.30000000000000001", false},
      {"9007199254740993.0", false}, {"12345678901234567.8", false},
      {"\"a\"", true}, {"\"a\\n\"", false}, {"\"\\u00e9\"", false}, {"\"\xc3\xa9\"", true},
      {"[1,2]", true}, {"[1, 2]", false}, {" 1", false}, {"{\"a\":1}", true}, {"{\"a\": 1}", false},
      {"{\"a\":1,\"a\":2}", false}, {"{\"a\":{\"a\":1},\"b\":[{\"a\":2}]}", true},
      {"{\"a\":{\"b\":1},\"b\":2}", true}, {"{\"a\":{\"b\":1,\"b\":2}}", false},
      {"[true,false,null,\"\"]", true}, {"{\"\":\"x\",\"x\":\"\"}", true},
  };
  for (const auto& [text, plain] : cases) {
    EXPECT_EQ(json::already_plain(text), plain) << text;
    if (json::already_plain(text)) EXPECT_EQ(through_tree(text), text) << text;
  }
  std::mt19937_64 rng(33);
  const char* keys[] = {"a", "b", "c", "\\u0041", "d e"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const int kind = depth > 4 ? 2 : static_cast<int>(rng() % 3);
    if (kind == 2) {
      switch (rng() % 6) {
        case 0: {  // a double of any magnitude, as the writer writes it, or trimmed, or padded
          double x;
          const std::uint64_t bits = rng();
          std::memcpy(&x, &bits, 8);
          if (!std::isfinite(x)) x = 0.5;
          if (rng() % 2) x = std::ldexp(static_cast<double>(rng() % 1000000) + 0.5, -static_cast<int>(rng() % 40));
          std::string t = json::to_plain(json::Value(x));
          if (rng() % 4 == 0 && t.size() > 3 && t.find('e') == std::string::npos && t[t.size() - 2] != '.') t.pop_back();
          if (rng() % 4 == 0 && t.find('e') == std::string::npos) t += "0";
          return t;
        }
        case 1: return std::to_string(static_cast<std::int64_t>(rng() >> (rng() % 64)) * (rng() % 2 ? 1 : -1));
        case 2: return std::to_string(rng() % 100000) + "." + std::to_string(rng() % 1000);
        case 3: return "0.0" + std::to_string(rng() % 10000);
        case 4: return "\"" + std::string(keys[rng() % std::size(keys)]) + "\"";
        default: return rng() % 2 ? "null" : "true";
      }
    }
    std::string s = kind == 0 ? "[" : "{";
    const int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      if (i) s += rng() % 8 ? "," : ", ";
      if (kind == 1) s += std::string("\"") + keys[rng() % std::size(keys)] + "\":";
      s += gen(depth + 1);
    }
    return s + (kind == 0 ? "]" : "}");
  };
  int plain = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string doc = gen(0);
    const std::string tree = through_tree(doc);
    ASSERT_EQ(tree.rfind("error", 0), std::string::npos) << doc;
    if (json::already_plain(doc)) {
      ++plain;
      ASSERT_EQ(tree, doc) << doc;
    }
  }
  EXPECT_GT(plain, 1000);
  // The writer's own numbers, positional ones of every length and integers, are recognised.
  for (int i = 0; i < 2000; ++i) {
    json::Array a;
    for (int k = 0; k < 8; ++k) {
      const double u = 0.1 + 0.9 * std::ldexp(static_cast<double>(rng() >> 11), -53);
      const double x = u * std::pow(10.0, static_cast<int>(rng() % 19) - 3);
      a.emplace_back(k % 2 ? x : -x);
    }
    a.emplace_back(static_cast<std::uint64_t>(rng() % 100000000000000000ull));
    const std::string text = json::to_plain(json::Value(std::move(a)));
    EXPECT_TRUE(json::already_plain(text)) << text;
  }
}

}  // namespace
