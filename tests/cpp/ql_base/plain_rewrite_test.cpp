#include "ql_base/json/plain_rewrite.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <random>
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

}  // namespace
