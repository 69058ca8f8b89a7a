/*
 * Pins what parse_decimal and parse_int64 accept. parse_decimal takes an optional sign, digits on
 * either side of an optional point, an optional exponent, and case-insensitive inf, infinity and
 * nan. Values too large saturate to infinity and values too small become zero with their sign
 * kept, however long the digits or exponent. parse_int64 takes only a signed run of digits within
 * int64 range.
 */
#include "ql_base/numtext/numtext.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace ql_base::numtext;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NumtextParseDecimal, Reads) {
  struct Row {
    const char* text;
    double value;
  } rows[] = {
      {"12", 12.0},       {"+12", 12.0},        {"-12", -12.0},          {"12.5", 12.5},
      {".5", 0.5},        {"5.", 5.0},          {"-.5", -0.5},           {"1e3", 1000.0},
      {"1E+3", 1000.0},   {"1.5e-7", 1.5e-7},   {"007", 7.0},            {"0.1", 0.1},
      {"1e400", kInf},    {"-1e400", -kInf},    {"1e-400", 0.0},         {"inf", kInf},
      {"-Infinity", -kInf}, {"+INF", kInf},     {"iNfInItY", kInf},
      {"179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174", 1.7976931348623158e+302},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1e99999999999999999999", kInf},
      {"0.000000000000000000000000000000000000000000000000000000000000000001e-99999999999999999999", 0.0},
  };
  for (const auto& r : rows) {
    auto v = parse_decimal(r.text);
    ASSERT_TRUE(v.has_value()) << r.text;
    // Bit patterns are compared, so the sign of zero and the exact rounding are both checked.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*v), std::bit_cast<std::uint64_t>(r.value)) << r.text;
  }
  EXPECT_EQ(*parse_decimal("1" + std::string(400, '0')), kInf);  // long digit runs saturate too
  EXPECT_EQ(*parse_decimal("0." + std::string(400, '0') + "1"), 0.0);
  EXPECT_TRUE(std::signbit(*parse_decimal("-0")));
  EXPECT_TRUE(std::signbit(*parse_decimal("-1e-400")));
  // NaN has no single bit pattern to compare, so these cases are checked with isnan.
  for (const char* t : {"nan", "NaN", "+nan", "-NAN"}) {
    auto v = parse_decimal(t);
    ASSERT_TRUE(v.has_value()) << t;
    EXPECT_TRUE(std::isnan(*v)) << t;
  }
}

TEST(NumtextParseDecimal, Refuses) {
  // Refused inputs include surrounding spaces, digit separators, hex, NaN payloads, partial or
  // extended infinity words, exponents without digits, and non-ASCII digits.
  for (const char* t : {"", "+", "-", ".", "+.", "e5", ".e5", "1e", "1e+", "1.2.3", "1..2", "--1", "+-1", " 1",
                        "1 ", "1_000", "12,5", "0x10", "nan(1)", "nan()", "infin", "infinit", "infinityy",
                        "inf1", "1inf", "1e5.0", "1d5", "\xD9\xA1"})
    EXPECT_FALSE(parse_decimal(t).has_value()) << t;
}

TEST(NumtextParseInt64, ReadsAndRefuses) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> value;
  } rows[] = {
      {"0", 0},
      {"+5", 5},
      {"-2", -2},
      {"0009", 9},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"3.0", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"--1", std::nullopt},
  };
  // Values one past either end of the int64 range are refused rather than clamped.
  for (const auto& r : rows) EXPECT_EQ(parse_int64(r.text), r.value) << r.text;
}

}  // namespace
