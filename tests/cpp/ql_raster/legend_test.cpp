/*
 * Tests legend range selection and the fast float scan beneath it. legend_range takes values and a
 * mode (exact extremes, trimmed percentiles or a fixed pair) and returns an optional pair, which
 * is empty when no finite value exists. shared_legend_range pools several value lists, and measure
 * reads cells through a column adapter. The last test checks f32_finite_keys against a plain
 * cell-by-cell loop; it returns a finite count plus signed integer keys for the lowest and highest
 * values.
 */
#include "ql_raster/legend/legend.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ql_raster/legend/cell_sources.hpp"
#include "ql_raster/legend/f32_keys.hpp"

namespace {

using namespace ql_raster::legend;

// Compares by bit pattern, so 0.0 and -0.0 are told apart.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(Legend, GoldenRanges) {
  std::vector<double> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  EXPECT_EQ(*legend_range(hundred, LegendMode::exact()), (Range{{1.0, 100.0}}));
  // Trimmed mode takes the 2nd and 98th percentiles: in 1..100, position 0.02 × 99 = 1.98 gives
  // 2.98.
  EXPECT_EQ(*legend_range(hundred, LegendMode::trimmed()), (Range{{2.98, 98.02}}));
  std::vector<double> fifty(50, 5.0);
  fifty.push_back(100.0);
  // Fifty fives and one 100 put both percentiles at 5. When the percentiles are equal but the
  // extremes differ, the extremes are used.
  EXPECT_EQ(*legend_range(fifty, LegendMode::trimmed()), (Range{{5.0, 100.0}}));
  EXPECT_EQ(*legend_range(std::vector<double>(100, 5.0), LegendMode::trimmed()), (Range{{5.0, 5.0}}));
  // Two values at the edges of the double range come back exactly as the extremes.
  EXPECT_EQ(*legend_range(std::vector<double>{-1e308, 1e308}, LegendMode::trimmed()), (Range{{-1e308, 1e308}}));
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(*legend_range(std::vector<double>{nan, inf, -inf}, LegendMode::exact()), Range{});
  EXPECT_EQ(*legend_range(std::vector<double>{}, LegendMode::trimmed()), Range{});
  // In exact mode, the low end of -0.0 and 1.0 comes out as +0.0, while a fixed range keeps -0.0
  // as given and ignores the data.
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
    // Every invalid pair fails with the same text. The numbers print as -0, NaN and inf, and 1e21
    // is written out in full.
    auto r = fixed_range(c.a, c.b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("fixed legend range must have finite min < max, got ") + c.text);
  }
}

TEST(Legend, ScaledCellsThroughTheColumnReader) {
  const std::int16_t cells[] = {15, -20};
  const std::string_view bytes(reinterpret_cast<const char*>(cells), sizeof cells);
  // Cells are 16-bit integers divided by 10 (15 gives 1.5, -20 gives -2). The last byte selects
  // which cells count: 0x03 keeps both, 0x01 only the first.
  auto both = ql_geo::surface_values::ValueBytes::make("i16", bytes, 10, std::string_view("\x03", 1));
  ASSERT_TRUE(both);
  EXPECT_EQ(*measure(ColumnCells{&*both}, LegendMode::exact()), (Range{{-2.0, 1.5}}));
  auto first = ql_geo::surface_values::ValueBytes::make("i16", bytes, 10, std::string_view("\x01", 1));
  EXPECT_EQ(*measure(ColumnCells{&*first}, LegendMode::trimmed()), (Range{{1.5, 1.5}}));
}

// The eight-wide pass against a cell-by-cell reading of the floats: lengths around its step and
// flush sizes, odd starts (unaligned loads), the extremes at the first and last cell, signed
// zeros, subnormals, infinities and NaNs of both signs.
TEST(Legend, F32FiniteKeysMatchACellByCellPass) {
  const std::uint32_t specials[] = {0x7FC00000, 0xFFC00001, 0x7F800001, 0x7F800000, 0xFF800000, 0x80000000,
                                    0x00000000, 0x00000001, 0x80000001, 0x7F7FFFFF, 0xFF7FFFFF};
  std::mt19937 rng(7);
  // Reference scan: counts the finite cells and finds the lowest and highest, breaking ties
  // between zeros by sign.
  auto reference = [](const std::vector<std::uint32_t>& v, std::size_t from, std::size_t n) {
    std::size_t count = 0;
    float lo = 0, hi = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      const float f = std::bit_cast<float>(v[i]);
      if (!std::isfinite(f)) continue;
      // Total order: -0.0 below +0.0.
      if (count == 0 || f < lo || (f == lo && std::signbit(f))) lo = f;
      if (count == 0 || f > hi || (f == hi && !std::signbit(f))) hi = f;
      ++count;
    }
    return std::tuple{count, lo, hi};
  };
  // Inverts the order key: a negative key has its low 31 bits flipped, and a non-negative key is
  // the float's bits unchanged. So -0.0 has key -1, +0.0 has key 0, and keys compare as signed
  // integers in float order.
  auto value = [](std::int32_t key) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(key ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 31) >> 1)));
  };
  for (std::size_t n : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 64u, 100u, 1000u, 4099u}) {
    for (int trial = 0; trial < 6; ++trial) {
      // One spare cell sits in front, so the scan starts at byte 4 and never reads cell 0; the
      // reference also starts at cell 1.
      std::vector<std::uint32_t> v(n + 1);
      for (auto& b : v) {
        // A quarter special patterns, a quarter random bit patterns, and half whole numbers in
        // -1000..1000.
        const unsigned pick = rng() % 4;
        b = pick == 0 ? specials[rng() % std::size(specials)] : pick == 1 ? static_cast<std::uint32_t>(rng()) : std::bit_cast<std::uint32_t>(static_cast<float>(rng() % 2001) - 1000.0f);
      }
      if (trial == 1 && n > 0) v[1] = 0xFF7FFFFF;  // the smallest at the first cell (of the run from 1)
      if (trial == 2 && n > 0) v[n] = 0x7F7FFFFF;   // the largest at the last
      // With only signed zeros present, the low key must be -0.0 and the high key +0.0 whenever
      // both occur.
      if (trial == 3)
        for (auto& b : v) b = (rng() % 2) ? 0x80000000 : 0x00000000;
      if (trial == 4)
        for (auto& b : v) b = specials[rng() % 5];  // nothing finite
      std::vector<std::uint8_t> bytes(v.size() * 4);
      std::memcpy(bytes.data(), v.data(), bytes.size());
      const F32Keys k = f32_finite_keys(bytes.data() + 4, n);
      const auto [count, lo, hi] = reference(v, 1, n);
      ASSERT_EQ(k.count, count) << n << " " << trial;
      // With nothing finite the keys carry no meaning, so only the count is checked.
      if (count == 0) continue;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(value(k.lo)), std::bit_cast<std::uint32_t>(lo)) << n << " " << trial;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(value(k.hi)), std::bit_cast<std::uint32_t>(hi)) << n << " " << trial;
    }
  }
}

}  // namespace
