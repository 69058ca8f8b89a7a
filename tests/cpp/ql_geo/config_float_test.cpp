// The configuration number text: correctly rounded widths, the width search, the float rounding
// rule and the memo.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>

#include "ql_base/json/reader.hpp"
#include "ql_geo/geo_hash_config/geo_hash_config.hpp"
#include "ql_geo/geo_hash_config_float/float_text.hpp"

namespace {

namespace gf = ql_geo::geo_hash_config_float;
namespace gc = ql_geo::geo_hash_config;

TEST(ConfigFloatText, CorrectlyRoundedWidths) {
  // correctly_rounded(n, x) gives n significant digits and the power of ten of the last digit:
  // 1234.5 to three digits is 123 × 10^1.
  EXPECT_EQ(gf::correctly_rounded(3, 1234.5), (gf::Rounded{123, 1}));
  EXPECT_EQ(gf::correctly_rounded(2, 0.125), (gf::Rounded{12, -2}));  // exact tie to even
  EXPECT_EQ(gf::correctly_rounded(2, 0.375), (gf::Rounded{38, -2}));
  EXPECT_EQ(gf::correctly_rounded(1, 9.5), (gf::Rounded{1, 1}));      // 9.5 → 1e1 (ties to even)
  // For zero with four digits, the exponent comes back as -3.
  EXPECT_EQ(gf::correctly_rounded(4, 0.0), (gf::Rounded{0, -3}));
  // The smallest subnormal and the largest finite double, each at 17 digits.
  EXPECT_EQ(gf::correctly_rounded(17, 5e-324), (gf::Rounded{49406564584124654ull, -340}));
  EXPECT_EQ(gf::correctly_rounded(17, 1.7976931348623157e308), (gf::Rounded{17976931348623157ull, 292}));
}

TEST(ConfigFloatText, Texts) {
  // Small magnitudes such as 1e-6 take exponent form while 0.1 stays plain, and exponents of large
  // magnitudes carry a plus sign; 123456789012.5 stays plain.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},       {1.234568, "1.234568"}, {-2.5e-6, "-2.5e-6"}, {1e-6, "1e-6"},
      {9e-6, "9e-6"}, {1e20, "1e+20"},        {-1e19, "-1e+19"},       {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"}, {123456789012.5, "123456789012.5"}, {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(gf::canonical_float_text(x), text) << x;
  // Infinity and NaN have no text at all.
  EXPECT_FALSE(gf::canonical_float_text(INFINITY));
  EXPECT_FALSE(gf::canonical_float_text(std::nan("")));
}

TEST(ConfigFloatText, SearchFromTheShortestWidthEqualsTheSearchFromOneDigit) {
  std::mt19937_64 rng(77);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns cover every exponent; nonfinite ones are skipped.
    double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    // Every third value is replaced by a six-decimal number in ±1000.
    if (i % 3 == 0) x = static_cast<double>(static_cast<std::int64_t>(rng() % 2000000001) - 1000000000) / 1000000.0;
    // The other replaced values are powers of two, where the gap to the next double below is half
    // the gap above.
    if (i % 3 == 1) x = std::ldexp(1.0, static_cast<int>(rng() % 2000) - 1074);  // powers of two: uneven gaps
    // The search that starts at the shortest width must give exactly what trying every width from
    // one digit gives.
    ASSERT_EQ(gf::canonical_float_text(x), gf::detail::canonical_float_text_every_width(x)) << x;
  }
}

TEST(ConfigFloatText, RoundingToSixDecimals) {
  // push_float_text rounds to six decimals before writing: 5e-7 becomes 1e-6, 4.999e-7 becomes 0
  // and -0.0 becomes 0. Whole values are written in full up to 18446744073709549568, while 2^64
  // falls back to exponent form.
  const std::pair<double, const char*> cases[] = {
      {0.0000005, "1e-6"}, {-0.0000005, "-1e-6"}, {0.0000004999, "0"},     {-0.0, "0"},
      {2.0000001, "2"},         {9.3e18, "9300000000000000000"}, {9223372036854775808.0, "9223372036854775808"},
      {-9223372036854775808.0, "-9223372036854775808"}, {18446744073709549568.0, "18446744073709549568"},
      {18446744073709551616.0, "1.8446744073709552e+19"}, {-1e300, "-1e+300"}, {1e303, "1e+303"},
  };
  for (const auto& [x, text] : cases) {
    std::string out;
    gc::push_float_text(out, x);
    EXPECT_EQ(out, text) << x;
  }
}

TEST(ConfigHashMemo, StopsGrowingAtItsLimitAndNeverChangesTheText) {
  gc::NumberMemo memo;
  std::string with_memo, without;
  // The second round repeats all 70000 values, so memo hits and misses both occur and both must
  // write the same text as the direct call.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 70000; ++i) {
      const double x = i * 1.25e-3 + 0.5e-7;
      memo.push(with_memo, x);
      gc::push_float_text(without, x);
      with_memo += ',';
      without += ',';
    }
  // Seventy thousand distinct values reach the cap, and the memo ends exactly at kMaxEntries.
  EXPECT_EQ(memo.size(), gc::NumberMemo::kMaxEntries);
  EXPECT_EQ(with_memo, without);
}

TEST(ConfigHashValue, AnyKindHashesAndKeysSortByUtf8Bytes) {
  auto canonical = [](const char* text) {
    auto v = ql_base::json::parse(text);
    std::string out;
    gc::NumberMemo memo;
    gc::write_canonical(*v, out, memo);
    return out;
  };
  EXPECT_EQ(canonical("[1, 2.50, \"\\u007f\"]"), "[1,2.5,\"\x7f\"]");
  // U+FF5E (EF BD 9E) before U+1F600 (F0 9F 98 80): the reverse of UTF-16 order.
  EXPECT_EQ(canonical("{\"\\ud83d\\ude00\":1,\"\\uff5e\":2}"), "{\"\xef\xbd\x9e\":2,\"\xf0\x9f\x98\x80\":1}");
  // Even null hashes to a 64-character result.
  EXPECT_EQ(gc::config_hash_value(*ql_base::json::parse("null"), 0).size(), 64u);
}

}  // namespace

namespace {

// The literal fast path gives what the rounding rule gives for the literal's value.
TEST(ConfigHashText, ShortLiteralsMatchTheRoundingRule) {
  std::mt19937_64 rng(5);
  // check returns false when the fast path declines the literal; otherwise the fast text must
  // equal the tree route's text.
  auto check = [](const std::string& literal) {
    std::string fast;
    if (!gc::push_short_literal(fast, literal)) return false;
    auto value = ql_base::json::parse(literal);
    EXPECT_TRUE(value) << literal;
    std::string slow;
    gc::NumberMemo memo;
    gc::write_canonical(*value, slow, memo);
    EXPECT_EQ(fast, slow) << literal;
    return true;
  };
  for (const char* literal : {"0", "-0", "0.0", "-0.0", "5.000000", "-5.10", "0.000001", "0.000009", "0.00001",
                              "123456789.123456", "999999999999999", "-999999999.999999", "0.05", "100.5",
                              "123456789012345678", "-123456789012345678", "1.0000005", "12345.1234567"}) {
    check(literal);
  }
  // Exponent form, a seventh decimal, sixteen digits in all and a nineteen-digit integer are all
  // declined.
  EXPECT_FALSE(check("1e5"));
  EXPECT_FALSE(check("1.2345678"));          // seven decimals: the general rule
  EXPECT_FALSE(check("1234567890.123456"));  // sixteen digits
  EXPECT_FALSE(check("1234567890123456789"));
  for (int i = 0; i < 20000; ++i) {
    // Up to fifteen integer digits and six decimals, with leading zeros stripped so that an
    // integer part never starts with 0 unless it is 0.
    const int int_digits = static_cast<int>(rng() % 16), frac_digits = static_cast<int>(rng() % 7);
    std::string literal = rng() % 2 ? "-" : "";
    std::string digits;
    for (int k = 0; k < int_digits; ++k) digits += static_cast<char>('0' + rng() % 10);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    literal += digits.empty() ? "0" : digits;
    if (frac_digits) {
      literal += '.';
      for (int k = 0; k < frac_digits; ++k) literal += static_cast<char>('0' + rng() % 10);
    }
    // Fifteen digits at most, below 2^32: the literal itself; beyond, the rounding rule.
    const std::size_t int_part = literal.find('.') == std::string::npos ? literal.size() : literal.find('.');
    // A literal with at most nine integer digits and fifteen digits in all must take the fast
    // path, and so must any integer. Other literals only need to agree if the fast path takes
    // them.
    const bool short_form = int_part - (literal[0] == '-') <= 9 && int_digits + frac_digits <= 15;
    if (short_form || frac_digits == 0) ASSERT_TRUE(check(literal)) << literal;
    else check(literal);
  }
}

// One double, however its literal is written, has one text; from 2^32 up the rounding to six
// decimals moves a literal's double, so the literal cannot be copied.
TEST(ConfigHashText, OneValueOneTextAtEveryMagnitude) {
  auto text_route = [](const std::string& doc) {
    std::string out;
    gc::NumberMemo memo;
    EXPECT_TRUE(gc::write_canonical_text(doc, out, memo)) << doc;
    return out;
  };
  auto tree_route = [](const std::string& doc) {
    std::string out;
    gc::NumberMemo memo;
    gc::write_canonical(*ql_base::json::parse(doc), out, memo);
    return out;
  };
  const std::pair<const char*, const char*> same[] = {
      {"1294567890122.0", "1.294567890122e12"}, {"999999999999.0", "9.99999999999e11"},
      {"4294967296.000011", "4.294967296000011e9"}, {"6233518796.493775", "6.233518796493775e9"},
      {"4294967295.999999", "4.294967295999999e9"}, {"-1294567890122.0", "-1.294567890122e+12"},
  };
  for (const auto& [plain, exponent] : same) {
    const std::string a = std::string("{\"a\":") + plain + "}", b = std::string("{\"a\":") + exponent + "}";
    EXPECT_EQ(text_route(a), tree_route(a)) << plain;
    EXPECT_EQ(text_route(a), text_route(b)) << plain;
  }
  // Rounding to six decimals moves this double to the neighbour 1294567890121.9998, so copying the
  // literal 1294567890122.0 would give the wrong text.
  EXPECT_EQ(text_route("{\"a\":1294567890122.0}"), "{\"a\":1294567890121.9998}");
  EXPECT_EQ(text_route("{\"a\":999999999999.0}"), "{\"a\":999999999999.0001}");

  // Random literals from 1e-7 to 1e300, written plainly (with and without a fraction, with
  // trailing zeros) and in exponent form.
  std::mt19937_64 rng(2026);
  for (int i = 0; i < 60000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 17);
    std::string mantissa;
    for (int k = 0; k < digits; ++k) mantissa += static_cast<char>('0' + (k == 0 ? 1 + rng() % 9 : rng() % 10));
    // The exponent of the first digit runs from -7 to 300.
    const int exponent = -7 + static_cast<int>(rng() % 308);  // of the first digit
    std::string literal = rng() % 4 == 0 ? "-" : "";
    // Above 1e40, and for one literal in five, exponent form is used; otherwise the number is
    // written plainly.
    if (exponent > 40 || rng() % 5 == 0) {
      literal += mantissa.substr(0, 1) + (digits > 1 ? "." + mantissa.substr(1) : "") + "e" + std::to_string(exponent);
    } else if (exponent >= 0) {
      // For mantissa 12345 and exponent 2, whole is 123 and frac is 45, giving 123.45; for
      // mantissa 1, whole is padded to 100 and may get a fraction of zeros.
      std::string whole = mantissa.substr(0, std::min<std::size_t>(mantissa.size(), exponent + 1));
      whole.resize(exponent + 1, '0');
      std::string frac = digits > exponent + 1 ? mantissa.substr(exponent + 1) : "";
      if (frac.empty() && rng() % 2) frac = std::string(1 + rng() % 3, '0');
      literal += whole + (frac.empty() ? "" : "." + frac);
    } else {
      // For exponent -3 and mantissa 25, this gives 0.0025.
      literal += "0." + std::string(-exponent - 1, '0') + mantissa;
    }
    const std::string doc = "{\"v\":[" + literal + "]}";
    ASSERT_EQ(text_route(doc), tree_route(doc)) << literal;
  }
}

TEST(ConfigHashText, TextRouteEqualsTreeRoute) {
  // The texts repeat keys at several depths, hold escapes that sort differently as UTF-16 and
  // UTF-8, and hold large numbers at the edge of the rounding rule.
  const char* texts[] = {
      R"({"b":1,"a":[true,null,"x"],"c":{"z":1.23456789,"y":-0,"y":2.5e-7}})",
      R"({"a":1,"a":2,"a":{"q":1,"p":[{"b":1,"a":0}]}})",
      R"({"\ud83d\ude00":1,"\uff5e":2,"k\n":"\u0001\/é","":[1e20,-1e19,9.3e18,18446744073709551616]})",
      R"({"x":{"b":{"d":4,"c":3},"a":[{"z":0,"y":1,"z":2}]}, "w":0.1})",
      R"({})",
  };
  for (const char* text : texts) {
    std::string a, b;
    gc::NumberMemo m1, m2;
    ASSERT_TRUE(gc::write_canonical_text(text, a, m1)) << text;
    gc::write_canonical(*ql_base::json::parse(text), b, m2);
    EXPECT_EQ(a, b) << text;
  }
  // Reading faults are the reader's, positions included.
  std::string out;
  gc::NumberMemo memo;
  // The same buffer and memo are reused across failing calls; only the messages are compared,
  // positions included.
  for (const char* bad : {R"({"a":1,"b":[1,2}})", R"({"a":1e400})", R"({"a" 1})", "{} x"}) {
    auto r = gc::write_canonical_text(bad, out, memo);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), ql_base::json::parse(bad).error().message()) << bad;
  }
}

}  // namespace
