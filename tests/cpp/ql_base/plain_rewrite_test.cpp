/*
 * Compares three ways of making the plain JSON text of a document, which must give the same bytes.
 * The first parses a tree and writes it with to_plain. The second is rewrite_plain, working from
 * the text. The third is write_plain_checked. through_tree is the reference route; an error
 * message counts as its output, so a faulty input must fail alike on every route. already_plain is
 * also tested: it must say yes only where the tree route would copy the text unchanged. Seeded
 * random generators widen each set of fixed cases, and a failing document is printed with its
 * assertion.
 */
#include "ql_base/json/plain_rewrite.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <random>
#include <cmath>
#include <cstring>
#include <string>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"

namespace {

namespace json = ql_base::json;

// A parse failure becomes "error: " plus the reader's message, so faults compare as plain strings
// like any output.
std::string through_tree(std::string_view text) {
  auto v = json::parse(text);
  return v ? json::to_plain(*v) : "error: " + v.error().message();
}

// The output starts as "prefix" to check that rewrite_plain appends. The prefix must still sit at
// position 0, and its 6 characters are cut before the result is compared.
std::string rewritten(std::string_view text) {
  std::string out = "prefix";
  auto ok = json::rewrite_plain(out, text);
  if (!ok) return "error: " + ok.error().message();
  EXPECT_EQ(out.rfind("prefix", 0), 0u);
  return out.substr(6);
}

// The cases include integers on both sides of the u64 maximum and just below the i64 minimum,
// escapes that decode to plain characters, and nesting. The long object repeats k3 after seventeen
// other keys, so a repeat far from its first place is compared too.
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
  // The failing text is printed with the assertion so a mismatch names its case.
  for (const char* c : cases) EXPECT_EQ(rewritten(c), through_tree(c)) << c;
}

// With the fixed seed 12, the same 2000 documents come out on every run.
TEST(PlainRewrite, RandomDocuments) {
  std::mt19937_64 rng(12);
  const char* keys[] = {"a", "b", "c", "\\u0041", "d\\n"};
  const char* scalars[] = {"null", "true", "false", "0", "-1", "2.50", "1e300", "-3.25e-8", "\"s\"", "\"\\ud83d\\ude00\""};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // Kinds: 0 is an array, 1 an object, 2 a scalar, each a third of the time. Past depth 4 only
    // scalars are made, so nesting stops at five containers.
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

// Texts meant to be refused: empty input, a trailing comma, a missing colon, an exponent beyond
// double range, text after the value, and an unknown escape. Each must give the same error text as
// the reader.
TEST(PlainRewrite, Faults) {
  for (const char* c : {"", "[1,]", "{\"a\" 1}", "1e400", "[1] x", "\"\\x\""}) EXPECT_EQ(rewritten(c), through_tree(c)) << c;
}

// A text judged already plain must be exactly what the writer makes of it; the usual plain
// texts (compact, no escapes, numbers as the writer writes them) must be judged so.
TEST(PlainRewrite, AlreadyPlainOnlyWhereTheWriterCopies) {
  // Each text is paired with the answer already_plain must give. For example, "-0" is false
  // because the writer makes it "-0.0", "5.00" and "1e2" are rewritten, and escaped strings are
  // false while raw UTF-8 is true. A repeated key makes the text false only within one object; the
  // same key at different depths is still plain.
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
  // The check runs one way: a text judged plain must come back from the tree route byte for byte
  // unchanged.
  for (const auto& [text, plain] : cases) {
    EXPECT_EQ(json::already_plain(text), plain) << text;
    if (json::already_plain(text)) {
      EXPECT_EQ(through_tree(text), text) << text;
    }
  }
  // This generator, with seed 33, leans towards plain text. Keys have no blanks around the colon,
  // and commas get a space only one time in eight. That leaves enough plain documents for the
  // count checked below.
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
          // A random bit pattern is read as a double of any magnitude. Infinities and NaN, which
          // the writer would turn into null, are replaced by 0.5.
          if (!std::isfinite(x)) x = 0.5;
          // Half the time the value is (n + 0.5) * 2^-k instead, with n below 10^6 and k below 40,
          // which gives short binary fractions.
          if (rng() % 2) x = std::ldexp(static_cast<double>(rng() % 1000000) + 0.5, -static_cast<int>(rng() % 40));
          std::string t = json::to_plain(json::Value(x));
          // The last digit is dropped only from positional texts whose fraction has more than one
          // digit. For example, "1.25" becomes "1.2", while "1.5" stays unchanged.
          if (rng() % 4 == 0 && t.size() > 3 && t.find('e') == std::string::npos && t[t.size() - 2] != '.') t.pop_back();
          // Appending a zero gives a padded form such as "1.50", which already_plain must refuse.
          if (rng() % 4 == 0 && t.find('e') == std::string::npos) t += "0";
          return t;
        }
        // The shift of 0 to 63 bits gives signed integers of every width.
        case 1: return std::to_string(static_cast<std::int64_t>(rng() >> (rng() % 64)) * (rng() % 2 ? 1 : -1));
        // The fraction digits here can end in zero or be missing leading zeros, so the text may or
        // may not match the writer's form.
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
    // Every generated document must parse, so a plain judgement is never made about a faulty text.
    ASSERT_EQ(tree.rfind("error", 0), std::string::npos) << doc;
    if (json::already_plain(doc)) {
      ++plain;
      ASSERT_EQ(tree, doc) << doc;
    }
  }
  // This keeps the test from passing because already_plain answers false almost everywhere.
  EXPECT_GT(plain, 1000);
  // The writer's own numbers, positional ones of every length and integers, are recognised.
  for (int i = 0; i < 2000; ++i) {
    json::Array a;
    for (int k = 0; k < 8; ++k) {
      // rng() >> 11 leaves 53 random bits, and ldexp by -53 maps them into [0, 1), so u lies in
      // [0.1, 1). The power of ten, from 10^-3 to 10^15, then spreads x over [1e-4, 1e15).
      const double u = 0.1 + 0.9 * std::ldexp(static_cast<double>(rng() >> 11), -53);
      const double x = u * std::pow(10.0, static_cast<int>(rng() % 19) - 3);
      a.emplace_back(k % 2 ? x : -x);
    }
    // An unsigned integer below 10^17, so it has at most 17 digits.
    a.emplace_back(static_cast<std::uint64_t>(rng() % 100000000000000000ull));
    const std::string text = json::to_plain(json::Value(std::move(a)));
    EXPECT_TRUE(json::already_plain(text)) << text;
  }
}

// The same prefix check as in rewritten, applied to write_plain_checked.
std::string checked(std::string_view text) {
  std::string out = "prefix";
  auto ok = json::write_plain_checked(out, text);
  if (!ok) return "error: " + ok.error().message();
  EXPECT_EQ(out.rfind("prefix", 0), 0u);
  return out.substr(6);
}

// Each case must first parse (see below), so the comparison never matches two error texts against
// each other.
TEST(PlainChecked, EqualsTheTreeWriter) {
  const char* cases[] = {
      // Scalars: literals, integers at the edges of their kinds, decimals the writer keeps or
      // rewrites, exponents, strings with and without escapes.
      "null", "true", "false", "0", "-0", "7", "-7", "123456789012345678", "1234567890123456789",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "1.5", "1.50",
      "2.0", "-0.0", "0.00001", "0.000001", "1e2", "1E+2", "-3.25e-8", "1e21", "123456789012345.0", "1234567890123456.0",
      "0.30000000000000004", "0.30000000000000001", "13.070298661145117", "9007199254740993.0", "\"\"", "\"plain é\"",
      "\"a\\u00e9\\n\\\"\\/\"", "\"\\ud83d\\ude00\\t\\u0001\"", "\"/\x7f\"",
      // Containers with whitespace everywhere the grammar allows it.
      "[]", "[ ]", "{ }", " [ 1 , [ 2 , [ 3 , { } ] ] , \"x\" ] ", "{ \"a\" : 1 ,\n\t\"b\"\r: { \"c\" : [ 1.0 , 2.5e10 ] } }",
      "{\"area\": 1.5, \"mean\": 2}", "[[[[[]]]]]", "{\"\":{\"\":[]}}",
      // Escaped keys, equal to plain ones once decoded.
      "{\"\\u0041\":1,\"b\\n\":2}", "{\"\\u0041\":1,\"A\":2}", "{\"A\":1,\"\\u0041\":[3]}",
      // Repeated keys: first place, last value, at any depth, in small and large objects.
      "{\"a\":1,\"b\":2,\"a\":3}", "[{\"x\":{\"y\":1,\"y\":[2]}}]", "{\"x\":{\"y\":1},\"y\":{\"y\":2}}",
      "{\"k0\":0,\"k1\":1,\"k2\":2,\"k3\":3,\"k4\":4,\"k5\":5,\"k6\":6,\"k7\":7,\"k8\":8,\"k9\":9,\"k10\":10,"
      "\"k11\":11,\"k12\":12,\"k13\":13,\"k14\":14,\"k15\":15,\"k16\":16,\"k17\":17,\"k3\":33}",
      "{\"k0\":0,\"k1\":1,\"k2\":2,\"k3\":3,\"k4\":4,\"k5\":5,\"k6\":6,\"k7\":7,\"k8\":8,\"k9\":9,\"k10\":10,"
      "\"k11\":11,\"k12\":12,\"k13\":13,\"k14\":14,\"k15\":15,\"k16\":16,\"k17\":17,\"k18\":33}",
  };
  for (const char* c : cases) {
    // This assertion stops any case the reader refuses, since a refused case would only compare
    // error messages.
    ASSERT_EQ(through_tree(c).rfind("error", 0), std::string::npos) << c;
    EXPECT_EQ(checked(c), through_tree(c)) << c;
  }
}

// Random documents of every shape the reader accepts (blanks, escapes, repeated keys, numbers of
// every form, deep nesting), each written alike by both routes.
TEST(PlainChecked, RandomDocumentsSameBytesAsTheTreeWriter) {
  std::mt19937_64 rng(74);
  const char* keys[] = {"a", "b", "A", "\\u0041", "d\\n", "\\ud83d\\ude00", "é", "k\\\"q", ""};
  // Three of the six entries are empty, so half the places that allow whitespace get none.
  const char* blanks[] = {"", "", "", " ", "\n\t", " \r "};
  auto blank = [&] { return std::string(blanks[rng() % std::size(blanks)]); };
  auto number = [&]() -> std::string {
    switch (rng() % 8) {
      case 0: return std::to_string(static_cast<std::int64_t>(rng() >> (rng() % 64)) * (rng() % 2 ? 1 : -1));
      // Joining two decimal strings gives up to 22 digits, which now and then goes beyond the u64
      // range.
      case 1: return std::to_string(rng()) + std::to_string(rng() % 100);  // beyond u64 now and then
      case 2: {
        double x;
        const std::uint64_t bits = rng();
        std::memcpy(&x, &bits, 8);
        if (!std::isfinite(x)) x = 0.25;
        return json::to_plain(json::Value(x));
      }
      case 3: return std::to_string(rng() % 100000) + "." + std::to_string(rng() % 1000) + std::string(rng() % 3, '0');
      case 4: return (rng() % 2 ? "-" : "") + std::to_string(rng() % 1000) + (rng() % 2 ? "e" : "E+") + std::to_string(rng() % 40);
      case 5: return "0.0" + std::to_string(rng() % 100000) + "e-" + std::to_string(rng() % 300);
      case 6: return rng() % 2 ? "-0" : "-0.0";
      // A single digit followed by up to 20 fraction digits, more than a double can hold.
      default: return std::to_string(rng() % 10) + "." + std::to_string(rng());
    }
  };
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const int kind = depth > 6 ? 2 : static_cast<int>(rng() % 3);
    if (kind == 2) {
      switch (rng() % 5) {
        case 0: return number();
        case 1: return number();
        case 2: return std::string("\"") + keys[rng() % std::size(keys)] + "\"";
        case 3: return rng() % 2 ? "null" : "true";
        default: return "false";
      }
    }
    std::string s = kind == 0 ? "[" : "{";
    // At depths 0 and 1, one time in eight a container gets up to 39 members; otherwise it gets at
    // most 4.
    const int n = static_cast<int>(rng() % (depth < 2 && rng() % 8 == 0 ? 40 : 5));
    for (int i = 0; i < n; ++i) {
      s += blank();
      if (i) s += "," + blank();
      if (kind == 1) {
        const std::size_t k = rng() % (std::size(keys) + 24);
        // Indexes past the key table give the names "m9" to "m32", so objects draw from 33 names
        // and large objects repeat keys often.
        s += k < std::size(keys) ? "\"" + std::string(keys[k]) + "\"" : "\"m" + std::to_string(k) + "\"";
        s += blank() + ":" + blank();
      }
      s += gen(depth + 1);
    }
    return s + blank() + (kind == 0 ? "]" : "}");
  };
  int repeated = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string doc = gen(0);
    const std::string tree = through_tree(doc);
    ASSERT_EQ(tree.rfind("error", 0), std::string::npos) << doc;
    ASSERT_EQ(checked(doc), tree) << doc;
    // A document the reader refuses under DuplicateKeys::Refuse has a repeated key somewhere, so
    // this counts documents with repeats.
    repeated += json::parse(doc, {json::DuplicateKeys::Refuse}).has_value() ? 0 : 1;
  }
  EXPECT_GT(repeated, 500);  // the tree route is taken often enough to be compared too
}

// The raw values a pull reader hands over are written as the tree of the whole document holds
// them, member by member.
TEST(PlainChecked, RawValuesOfAPullReader) {
  // Members hold numbers in forms the writer changes (1.50, 1e2, -0) and an escaped string. There
  // is a blank before one colon, and b1 appears twice, the second time with a repeated x inside.
  const std::string doc = R"({"b1": {"area": 1.50, "mean": 2}, "b2" : [1e2, "\u00e9"], "b3": -0, "b1": {"x": 1, "x": 2}})";
  json::PullReader r(doc);
  ASSERT_TRUE(r.begin_object());
  std::string out;
  for (;;) {
    auto key = r.next_key();
    ASSERT_TRUE(key);
    // next_key yields an error or an optional key; an empty optional means the object has ended.
    if (!*key) break;
    out += std::string(**key) + "=";
    auto raw = r.raw_value();
    ASSERT_TRUE(raw);
    // Each member's raw text is written on its own. The outer repeat of b1 therefore shows twice,
    // while the repeat inside the second b1 collapses to its last value.
    ASSERT_TRUE(json::write_plain_checked(out, *raw));
    out += ";";
  }
  // 1.50 becomes 1.5, 1e2 becomes 100.0, the escape decodes to é, and -0 becomes -0.0.
  EXPECT_EQ(out, R"(b1={"area":1.5,"mean":2};b2=[100.0,"é"];b3=-0.0;b1={"x":2};)");
}

}  // namespace
