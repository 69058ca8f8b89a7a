/*
 * Checks the numtext writers. push_js_number, push_rendered, push_plain_decimal and
 * push_scientific each format a double differently, and shortest_digits supplies the shortest
 * digits as a string plus a point position. The golden table fixes three of the forms side by
 * side. Randomised tests compare shortest_digits with std::to_chars, and compare the fast double
 * renderer with rendering from digits.
 */
#include "ql_base/numtext/numtext.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ql_base::numtext;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMin = std::numeric_limits<double>::denorm_min();
constexpr double kMax = std::numeric_limits<double>::max();

// plain is nullptr where the positional text is too long to list; those rows skip the plain check.
struct Row {
  double x;
  const char* js;        // ECMAScript Number-to-String
  const char* rendered;  // ".0" kept, exponent below 1e-5 and from 1e16
  const char* plain;     // positional, never an exponent
};

std::string zeros(std::size_t n) { return std::string(n, '0'); }

// One table for the three texts: where they agree and where they part.
const Row kRows[] = {
    {0.0, "0", "0.0", "0"},
    {-0.0, "0", "-0.0", "-0"},
    {1.0, "1", "1.0", "1"},
    {2.0, "2", "2.0", "2"},
    {100.0, "100", "100.0", "100"},
    {1.5, "1.5", "1.5", "1.5"},
    {-2.5, "-2.5", "-2.5", "-2.5"},
    {123.456, "123.456", "123.456", "123.456"},
    {0.1, "0.1", "0.1", "0.1"},
    {0.5, "0.5", "0.5", "0.5"},
    {0.00123, "0.00123", "0.00123", "0.00123"},
    {0.00001, "0.00001", "0.00001", "0.00001"},
    {0.000015, "0.000015", "0.000015", "0.000015"},
    {0.000001, "0.000001", "1e-6", "0.000001"},
    {0.0000015, "0.0000015", "1.5e-6", "0.0000015"},
    {1e-7, "1e-7", "1e-7", "0.0000001"},
    {1.5e-7, "1.5e-7", "1.5e-7", "0.00000015"},
    {9999999999999998.0, "9999999999999998", "9999999999999998.0", "9999999999999998"},
    {9007199254740991.0, "9007199254740991", "9007199254740991.0", "9007199254740991"},
    {9007199254740992.0, "9007199254740992", "9007199254740992.0", "9007199254740992"},
    {9007199254740994.0, "9007199254740994", "9007199254740994.0", "9007199254740994"},
    {1e16, "10000000000000000", "1e+16", "10000000000000000"},
    {1.5e17, "150000000000000000", "1.5e+17", "150000000000000000"},
    {1e20, "100000000000000000000", "1e+20", "100000000000000000000"},
    {123456789012345678901.0, "123456789012345680000", "1.2345678901234568e+20",
     "123456789012345680000"},
    {1e21, "1e+21", "1e+21", "1000000000000000000000"},
    {18446744073709551615.0, "18446744073709552000", "1.8446744073709552e+19",
     "18446744073709552000"},
    {-9223372036854775808.0, "-9223372036854776000", "-9.223372036854776e+18",
     "-9223372036854776000"},
    {5e-324, "5e-324", "5e-324", nullptr},
    {kMax, "1.7976931348623157e+308", "1.7976931348623157e+308", nullptr},
    {0.30000000000000004, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
    {2.2250738585072014e-308, "2.2250738585072014e-308", "2.2250738585072014e-308", nullptr},
    {-1e-300, "-1e-300", "-1e-300", nullptr},
};

// The forms differ at their thresholds. The JS text is positional from 1e-6 up to below 1e21. The
// rendered text is positional only from 1e-5 up to below 1e16, and it adds ".0" to whole numbers
// and a plus sign to positive exponents.
TEST(NumText, GoldenTable) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.js);
    std::string js, rendered, plain;
    push_js_number(js, r.x);
    push_rendered(rendered, r.x);
    push_plain_decimal(plain, r.x);
    EXPECT_EQ(js, r.js);
    EXPECT_EQ(rendered, r.rendered);
    if (r.plain) {
      EXPECT_EQ(plain, r.plain);
    }
  }
}

TEST(NumText, PlainDecimalNeverUsesExponent) {
  // denorm_min needs 323 zeros after the point before its single digit 5.
  EXPECT_EQ(plain_decimal(1e300), "1" + zeros(300));
  EXPECT_EQ(plain_decimal(kMin), "0." + zeros(323) + "5");
  EXPECT_EQ(plain_decimal(-kMax), "-17976931348623157" + zeros(292));
  EXPECT_EQ(plain_decimal(kNaN), "NaN");
  EXPECT_EQ(plain_decimal(kInfinity), "inf");
  EXPECT_EQ(plain_decimal(-kInfinity), "-inf");
}

TEST(NumText, ShortestDigitsAndPointPosition) {
  struct D {
    double x;
    const char* digits;
    int n;
  };
  // n is the point position, so the value is 0.digits × 10^n: 123.45 gives "12345" with n 3, and
  // 0.00123 gives "123" with n -2. Zero gives "0" with n 1, and the sign is dropped.
  const D rows[] = {
      {0.0, "0", 1},          {-0.0, "0", 1},       {1.0, "1", 1},
      {100.0, "1", 3},        {123.45, "12345", 3}, {0.00123, "123", -2},
      {5e-324, "5", -323},    {kMax, "17976931348623157", 309},
      {-2.5, "25", 1},        {1e21, "1", 22},
  };
  for (const D& r : rows) {
    Digits d = shortest_digits(r.x);
    EXPECT_EQ(d.view(), r.digits) << r.digits;
    EXPECT_EQ(d.n, r.n) << r.digits;
  }
}

// The digits and point position read back from the standard library's shortest scientific text.
std::pair<std::string, int> reference_digits(double ax) {
  // std::to_chars in scientific form gives the shortest round-trip text, such as "1.2345e+02"; its
  // digits without the point are "12345", and the exponent plus one gives the point position 3.
  char buf[40];
  char* end = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific).ptr;
  std::string text(buf, end);
  const std::size_t e = text.find('e');
  // A single-digit mantissa such as "5e-324" has no point, so the fraction substring is taken only
  // when 'e' is past index 1.
  std::string digits = text.substr(0, 1) + (e > 1 ? text.substr(2, e - 2) : "");
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {digits, std::stoi(text.substr(e + 1)) + 1};
}

// Values with few decimals take a separate exact path; it must agree with the general one
// everywhere, including near halfway points and at the edges of its range.
TEST(NumText, ShortestDigitsAgreeWithStandardLibrary) {
  // A fixed seed makes any reported mismatch reproducible.
  std::mt19937_64 rng(42);
  std::vector<double> xs;
  std::uniform_real_distribution<double> mag(-6.0, 16.0);
  for (int i = 0; i < 600000; ++i) {
    const int decimals = static_cast<int>(rng() % 11);
    const double scale = std::pow(10.0, decimals);
    // Rounding to 0 to 10 decimals gives values with short decimal forms. Their neighbours one ulp
    // away each way have long forms and lie near halfway points.
    const double x = std::round(std::pow(10.0, mag(rng)) * scale) / scale;
    xs.push_back(x);
    xs.push_back(std::nextafter(x, 0.0));
    xs.push_back(std::nextafter(x, INFINITY));
  }
  for (int i = 0; i < 600000; ++i) {  // random mantissas across the exact path's exponent range
    // A biased exponent from 1005 to 1079 puts the unit in the last place between 2^-70 and 2^4.
    const std::uint64_t e = 1075 - 70 + rng() % 75;
    xs.push_back(std::bit_cast<double>((e << 52) | (rng() & ((std::uint64_t{1} << 52) - 1))));
  }
  for (int i = 0; i < 200000; ++i) {  // short mantissas: many candidates of equal length
    const std::uint64_t e = 1075 - 70 + rng() % 75;
    // Only the top eight mantissa bits vary, so many candidate digit strings have the same length.
    xs.push_back(std::bit_cast<double>((e << 52) | ((rng() & 0xFF) << 44)));
  }
  for (int i = 0; i < 300000; ++i) {  // coordinates moved by a tile offset: mostly 16 or 17 digits
    const double x = std::round(std::uniform_real_distribution<double>(0, 6000)(rng) * 1000) / 1000;
    xs.push_back(x - 512.0 * static_cast<double>(rng() % 12) - (i % 2 ? 128.0 : 0.0));
  }
  for (const char* t : {"0.3", "0.1", "0.2", "1e-5", "6.103515625e-05", "6.1035156250000001e-05", "0.000061",
                        "4503599627370495.5", "4503599627370495", "2251799813685247.75", "9007199254740991",
                        "0.000123456789", "123456.123456789", "5e-5", "1.0000000000000002", "0.9999999999999999"})
    xs.push_back(std::strtod(t, nullptr));
  int mismatches = 0;
  for (double x : xs) {
    const double ax = std::fabs(x);
    // Only positive finite magnitudes are compared; zero and non-finite values are left out.
    if (ax == 0.0 || !std::isfinite(ax)) continue;
    const auto [digits, n] = reference_digits(ax);
    const Digits d = shortest_digits(ax);
    if (d.view() != digits || d.n != n) {
      ADD_FAILURE() << std::hexfloat << ax << ": got " << d.view() << " n=" << d.n << ", want " << digits
                    << " n=" << n;
      // Stops after ten reported mismatches to keep the output bounded.
      if (++mismatches == 10) break;
    }
  }
}

TEST(NumText, RenderedValueEqualsRenderedDigits) {
  // The double overload writes its common forms from fixed-length copies; it must equal the text
  // of the same shortest digits through the general form, and stay within kMaxText bytes.
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> mag(-7.0, 17.0);
  for (int i = 0; i < 400000; ++i) {
    double x = std::pow(10.0, mag(rng));
    // Every third value is rounded to three decimals and shifted down by a multiple of 512, so
    // small and negative values appear alongside the powers of ten.
    if (i % 3 == 0) x = std::round(x * 1000) / 1000 - 512.0 * static_cast<double>(rng() % 9);
    if (i % 2) x = -x;
    if (!std::isfinite(x)) continue;
    char buf[kMaxText + 8];
    std::memset(buf, '#', sizeof buf);
    const char* end = write_rendered(buf, x);
    // The buffer is pre-filled with '#'; the byte at kMaxText must still be '#', which shows the
    // writer stayed within kMaxText bytes.
    ASSERT_EQ(buf[kMaxText], '#');
    std::string want;
    const Digits d = shortest_digits(x);
    push_rendered(want, std::signbit(x), d.view(), d.n);
    ASSERT_EQ(std::string(static_cast<const char*>(buf), end), want) << x;
  }
}

TEST(NumText, RenderedFromGivenDigits) {
  struct R {
    bool neg;
    const char* digits;
    int n;
    const char* text;
  };
  // The form is positional when n is from -4 to 16, and exponential otherwise with exponent n - 1:
  // "1" with n 17 gives 1e+16, and "15" with n -5 gives 1.5e-6.
  const R rows[] = {
      {false, "2", 1, "2.0"},        {false, "1", 16, "1000000000000000.0"},
      {false, "1", 17, "1e+16"},     {false, "15", -5, "1.5e-6"},
      {false, "15", -4, "0.000015"}, {true, "123456", 3, "-123.456"},
      {false, "5", -323, "5e-324"},  {true, "0", 1, "-0.0"},
      // More digits than a double needs still follow the same rules.
      {false, "123456789012345678", 3, "123.456789012345678"},
      {true, "123456789012345678", 20, "-1.23456789012345678e+19"},
      {false, "123456789012345678", -2, "0.00123456789012345678"},
  };
  for (const R& r : rows) {
    std::string s;
    push_rendered(s, r.neg, r.digits, r.n);
    EXPECT_EQ(s, r.text);
  }
}

TEST(NumText, JsNonFinite) {
  std::string s;
  push_js_number(s, kNaN);
  s += ',';
  push_js_number(s, -kInfinity);
  EXPECT_EQ(s, "NaN,-Infinity");
}

TEST(NumText, Integers) {
  std::string s;
  // Both integer writers are checked at their extreme values, including INT64_MIN, whose magnitude
  // does not fit in int64.
  push_u64(s, 18446744073709551615ull);
  s += ',';
  push_i64(s, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s, "18446744073709551615,-9223372036854775808");
}

TEST(NumText, ScientificGoldenTable) {
  struct Case {
    double x;
    const char* text;
  };
  // The scientific form always has an exponent, written without a plus sign or zero padding; zero
  // becomes 0e0 with its sign kept.
  const Case cases[] = {
      {0.12345, "1.2345e-1"}, {1.2345, "1.2345e0"},  {1e30, "1e30"},        {-2.5e-7, "-2.5e-7"},
      {0.0, "0e0"},           {-0.0, "-0e0"},        {100.0, "1e2"},        {123456.789, "1.23456789e5"},
      {5e-324, "5e-324"},     {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    // Starting from "x" checks that push_scientific appends to the string rather than replacing
    // it.
    std::string out = "x";
    ql_base::numtext::push_scientific(out, c.x);
    EXPECT_EQ(out, std::string("x") + c.text) << c.text;
  }
}

}  // namespace
