#include "ql_raster/legend/legend.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <vector>

#include "ql_raster/legend/cell_sources.hpp"

namespace {

using namespace ql_raster::legend;

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(Legend, GoldenRanges) {
  std::vector<double> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  EXPECT_EQ(*legend_range(hundred, LegendMode::exact()), (Range{{1.0, 100.0}}));
  EXPECT_EQ(*legend_range(hundred, LegendMode::trimmed()), (Range{{2.98, 98.02}}));
  std::vector<double> fifty(50, 5.0);
  fifty.push_back(100.0);
  EXPECT_EQ(*legend_range(fifty, LegendMode::trimmed()), (Range{{5.0, 100.0}}));
  EXPECT_EQ(*legend_range(std::vector<double>(100, 5.0), LegendMode::trimmed()), (Range{{5.0, 5.0}}));
  EXPECT_EQ(*legend_range(std::vector<double>{-1e308, 1e308}, LegendMode::trimmed()), (Range{{-1e308, 1e308}}));
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(*legend_range(std::vector<double>{nan, inf, -inf}, LegendMode::exact()), Range{});
  EXPECT_EQ(*legend_range(std::vector<double>{}, LegendMode::trimmed()), Range{});
  auto zero = *legend_range(std::vector<double>{-0.0, 1.0}, LegendMode::exact());
  EXPECT_EQ(bits(zero->first), bits(0.0));
  auto fixed = *legend_range(std::vector<double>{}, LegendMode::fixed(-0.0, 1.0));
  EXPECT_EQ(bits(fixed->first), bits(-0.0));
  // Pooled trimmed is the trimmed range of the concatenation.
  std::vector<std::vector<double>> parts = {{1, 2, 3}, {}, std::vector<double>(hundred.begin() + 3, hundred.end())};
  EXPECT_EQ(*shared_legend_range(parts, LegendMode::trimmed()), (Range{{2.98, 98.02}}));
  EXPECT_EQ(*shared_legend_range({}, LegendMode::exact()), Range{});
}

TEST(Legend, FixedPairErrors) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    double a, b;
    const char* text;
  } cases[] = {{1, 1, "[1, 1]"}, {2, 1, "[2, 1]"}, {-0.0, 0.0, "[-0, 0]"}, {nan, 1, "[NaN, 1]"},
               {-inf, 1.5, "[-inf, 1.5]"}, {1e21, inf, "[1000000000000000000000, inf]"}};
  for (const Case& c : cases) {
    auto r = fixed_range(c.a, c.b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("fixed legend range must have finite min < max, got ") + c.text);
  }
}

TEST(Legend, ScaledCellsThroughTheColumnReader) {
  const std::int16_t cells[] = {15, -20};
  const std::string_view bytes(reinterpret_cast<const char*>(cells), sizeof cells);
  auto both = ql_geo::surface_values::ValueBytes::make("i16", bytes, 10, std::string_view("\x03", 1));
  ASSERT_TRUE(both);
  EXPECT_EQ(*measure(ColumnCells{&*both}, LegendMode::exact()), (Range{{-2.0, 1.5}}));
  auto first = ql_geo::surface_values::ValueBytes::make("i16", bytes, 10, std::string_view("\x01", 1));
  EXPECT_EQ(*measure(ColumnCells{&*first}, LegendMode::trimmed()), (Range{{1.5, 1.5}}));
}

}  // namespace
