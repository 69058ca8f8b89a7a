/*
 * Tests round_sig4, which rounds a double to four significant digits and passes through zero,
 * infinities, NaN with its payload and values too large or too small to scale. Fixed vectors cover
 * halves and the edges of the scaled range, a second test shows a df stored as f32 comes back
 * exact after rounding, and a third compares bit for bit with a plain reference form over about
 * nineteen million inputs.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ql_geo/binary_result/daylight/round.hpp"

namespace {

using ql_geo::binary_result::daylight::round::round_sig4;

// Compares bit patterns so -0.0 against 0.0 and NaN payloads count as different.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(DaylightRound, Vectors) {
  struct Case {
    double x;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {0.123456, 0.1235},   {12345.6, 12350.0},  {12345.0, 12350.0},   {-12345.0, -12350.0},
      {0.1235, 0.1235},     {1.0, 1.0},          {9999.5, 10000.0},    {99.99, 99.99},
      {2.5, 2.5},           {123456789.0, 123500000.0}, {1.23456e-19, 1.235e-19}, {1e-20, 1e-20},
      {1.23456e-20, 1.23456e-20}, {1e30, 1e30},  {1.23456e25, 1.235e25}, {1.23456e26, 1.23456e26},
      {inf, inf},           {-inf, -inf},        {5e-324, 5e-324},     {1.7976931348623157e308, 1.7976931348623157e308},
  };
  // 12345.0 rounds half away from zero to 12350; 1.23456e-19 still rounds but 1.23456e-20 needs a
  // scale of 10^23 and is returned unchanged, as is 1.23456e26 for the same reason, while
  // 1.23456e25 rounds.
  for (const auto& c : cases) EXPECT_EQ(bits(round_sig4(c.x)), bits(c.expected)) << c.x;
  EXPECT_EQ(bits(round_sig4(-0.0)), bits(-0.0));
  EXPECT_EQ(bits(round_sig4(0.0)), bits(0.0));
  const double nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000123});
  EXPECT_EQ(bits(round_sig4(nan)), bits(nan));
}

TEST(DaylightRound, StoredF32ComesBackExact) {
  // The f32 nearest 0.1235 is 0.12349999696...; widened and rounded it is the double 0.1235.
  const float stored = 0.1235f;
  EXPECT_NE(static_cast<double>(stored), 0.1235);
  EXPECT_EQ(round_sig4(static_cast<double>(stored)), 0.1235);
  for (double df : {0.0001, 0.5, 1.25, 2.345, 9.999, 99.87, 100.0, 4321.0})
    EXPECT_EQ(round_sig4(static_cast<double>(static_cast<float>(df))), df) << df;
}

// The rounding step in its plain form: the truncated integer, then one up or down by the rest.
double round_sig4_plain(double x) {
  namespace r = ql_geo::binary_result::daylight::round::detail;
  if (x == 0.0 || !std::isfinite(x)) return x;
  const double a = std::fabs(x);
  const int biased = static_cast<int>((std::bit_cast<std::uint64_t>(x) >> 52) & 0x7FF);
  // Estimates floor(log10|x|) from the binary exponent, 1233/4096 being close to log10(2); the
  // next two lines correct it by one down, then up.
  const int k = r::floor_div((biased - 1023) * 1233, 4096);
  const int d1 = r::testable(k) && !r::reaches(a, k) ? k - 1 : k;
  const int d = r::testable(d1 + 1) && r::reaches(a, d1 + 1) ? d1 + 1 : d1;
  // d is the decimal exponent: 12345 gives d = 4, so p = 1 and q = 1234.5, rounded to 1235 and
  // scaled back to 12350.
  const int p = d >= 4 ? d - 3 : 0, s = d >= 4 ? 0 : 3 - d;
  // Scales beyond the table's 10^22 leave the value as is.
  if (p > 22 || s > 22) return x;
  const double q = d >= 4 ? x / r::kPow10[p] : x * r::kPow10[s];
  // Beyond 2^53 the truncation to an integer is no longer exact, so such values are returned
  // unchanged.
  if (!std::isfinite(q) || std::fabs(q) >= 9007199254740992.0) return x;
  double n = static_cast<double>(static_cast<std::int64_t>(q));
  const double rest = q - n;
  // Halves round away from zero in both signs.
  if (rest >= 0.5) n += 1.0;
  else if (rest <= -0.5) n -= 1.0;
  n = std::copysign(n, q);
  return d >= 4 ? n * r::kPow10[p] : n / r::kPow10[s];
}

TEST(DaylightRound, AgreesWithThePlainRoundingStep) {
  // Every 251st f32 (all exponents, both signs, NaN and infinities), halves at four digits over
  // the decades, and random doubles: the same bits as the plain form.
  std::uint64_t checked = 0;
  // About 17.1 million float patterns, widened to double.
  for (std::uint64_t u = 0; u < (std::uint64_t{1} << 32); u += 251, ++checked) {
    const double x = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(u)));
    ASSERT_EQ(bits(round_sig4(x)), bits(round_sig4_plain(x))) << x;
  }
  std::uint64_t state = 88172645463325252ull;
  // Xorshift generator with a fixed seed, so the same inputs come up on every run.
  auto next = [&] { return state ^= state << 13, state ^= state >> 7, state ^= state << 17; };
  for (int i = 0; i < 2000000; ++i, ++checked) {
    const std::uint64_t r = next();
    // Odd steps use random bit patterns; even steps use values ending in .5 scaled by powers of
    // ten from 10^-24 to 10^15.
    const double x = i % 2 ? std::bit_cast<double>(r)
                           : (static_cast<double>(r % 200000) + 0.5) * std::pow(10.0, static_cast<int>((r >> 40) % 40) - 24);
    ASSERT_EQ(bits(round_sig4(x)), bits(round_sig4_plain(x))) << x;
    ASSERT_EQ(bits(round_sig4(-x)), bits(round_sig4_plain(-x))) << -x;
  }
  // Roughly 17.1 million floats plus two million random steps.
  EXPECT_GT(checked, 19000000u);
}

}  // namespace
