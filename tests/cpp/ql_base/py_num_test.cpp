/*
 * Checks two double-to-text functions against fixed tables. In these cases py_num writes plain
 * positional digits, always with a fraction digit, and writes nan and inf in lower case.
 * short_float switches to an exponent with no plus sign or padding for 1e-5 and below and for 1e16
 * and above, and writes NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ql_base/numtext/numtext.hpp"

namespace {

// 1e16 and 1e-7 are written in full positional digits.
TEST(PyNum, HostFloatTexts) {
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {200.0, "200.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.5, "0.5"},
      {1e16, "10000000000000000.0"},
      {1e-7, "0.0000001"},
      {-1.25, "-1.25"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(ql_base::numtext::py_num(c.x), c.text) << c.text;
}

}  // namespace

namespace {

// The expected text for 1.2345678901234567e17 ends in 6 rather than the literal's 7, so the digits
// come from the stored double, not from the source text.
TEST(ShortFloat, MessageNumberTexts) {
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {90.0, "90.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-300, "-2.5e-300"},
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.2345678901234567e17, "1.2345678901234566e17"},
      {255.71237173021052, "255.71237173021052"},
      {13.4, "13.4"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(ql_base::numtext::short_float(c.x), c.text) << c.text;
}

}  // namespace
