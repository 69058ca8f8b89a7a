#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ql_geo/binary_result/daylight/round.hpp"

namespace {

using ql_geo::binary_result::daylight::round::round_sig4;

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

}  // namespace
