#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ql_base/numtext/numtext.hpp"

namespace {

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
