/*
 * Tests the colour tables and lookup rules: the built-in reversed magma table, continuous and
 * categorical index selection, interpolated tables built from a few colours, and the percentile
 * helper. A lookup returns one packed 32-bit word. bytes_of splits it low byte first, so byte 0 is
 * red and byte 3 is alpha. ramp builds a table whose red channel equals the entry index, so a
 * pixel shows which entry was picked.
 */
#include "ql_raster/colormap/colormap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "ql_raster/registry_cmap/registry_cmap.hpp"
#include "ql_raster/registry_lut/registry_lut.hpp"

namespace {

using namespace ql_raster;
using colormap::Colormap;
using colormap::Rgb;

std::array<std::uint8_t, 4> bytes_of(std::uint32_t w) {
  return {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w >> 16),
          static_cast<std::uint8_t>(w >> 24)};
}

// Entry 0 is the lightest colour and 255 the darkest; no-data pixels come out opaque white.
TEST(Magma, GoldenEntries) {
  const Colormap& m = colormap::magma_r();
  EXPECT_EQ(m.count, 256u);
  EXPECT_EQ(m.table[0], (Rgb{251, 252, 191}));
  EXPECT_EQ(m.table[127], (Rgb{182, 54, 121}));
  EXPECT_EQ(m.table[254], (Rgb{0, 0, 4}));
  EXPECT_EQ(m.table[255], (Rgb{0, 0, 3}));
  EXPECT_EQ(m.alpha, 255);
  EXPECT_EQ(m.no_data, (colormap::Rgba{255, 255, 255, 255}));
}

// A map whose entry i is (i, 0, 0), so a pixel shows its index.
Colormap ramp(std::size_t n) {
  std::array<Rgb, 256> t{};
  for (std::size_t i = 0; i < 256; ++i) t[i] = {static_cast<std::uint8_t>(i), 0, 0};
  return colormap::continuous(t.data(), n, {1, 2, 3, 4}, 77);
}

TEST(Colormap, ContinuousIndexes) {
  const Colormap m = ramp(256);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    float v;
    double lo, hi;
    std::size_t index;
  } cases[] = {
      {1.0f, 0, 1, 255}, {0.5f, 0, 1, 128}, {2.0f, 0, 1, 255}, {-5.0f, 0, 1, 0}, {0.0f, 0, 1, 0},
      {3.0f, 3, 3, 0},   {-9.0f, 3, 3, 0},  {0.0f, 1, 0, 255},  // vmax below vmin reverses the scale
      {0.5f, 0, std::numeric_limits<double>::quiet_NaN(), 0},
  };
  // Expected indexes follow floor((v − lo) / (hi − lo) × 256), clamped to 0..255. So 0.5 in 0..1
  // gives 128, and 1.0 gives 256, which is clamped to 255. A zero-width or NaN range gives 0, and
  // finite values keep the map's alpha of 77.
  for (const Case& c : cases) {
    const auto px = bytes_of(m.rgba_for(c.v, c.lo, c.hi));
    EXPECT_EQ(px[0], c.index) << c.v << " in " << c.lo << ".." << c.hi;
    EXPECT_EQ(px[3], 77);
  }
  // Non-finite values bypass the table and return the no-data colour with its own alpha.
  for (float v : {nan, inf, -inf}) EXPECT_EQ(bytes_of(m.rgba_for(v, 0, 1)), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(Colormap, CategoricalSpread) {
  Colormap m = ramp(7);
  m.mapping = colormap::Mapping::Categorical;
  m.categories = 3;
  m.colours = 7;
  struct Case {
    float v;
    std::size_t index;
  } cases[] = {{0, 0}, {1, 3}, {2, 6}, {2.9f, 6}, {3, 6}, {40, 6}, {-0.5f, 0}};
  // Three categories spread over seven colours land at entries 0, 3 and 6 (k × 6 / 2). Fractional
  // values truncate (2.9 gives 6), and out-of-range values clamp.
  for (const Case& c : cases) EXPECT_EQ(m.index_for(c.v, 0, 0), c.index) << c.v;
  Colormap one = ramp(5);
  one.mapping = colormap::Mapping::Categorical;
  one.categories = 1;
  one.colours = 5;
  // With a single category, the middle of five entries is used.
  EXPECT_EQ(one.index_for(0, 0, 0), 2u);
}

TEST(LinearTable, TwoColourTruncation) {
  const Rgb c[2] = {{0, 0, 0}, {255, 255, 255}};
  auto t = registry_lut::linear_table(c);
  // Black to white gives grey j at entry j, except at these entries, where the interpolated value
  // truncates to one below.
  const std::set<int> lower = {33, 37, 41, 45, 49, 53, 57, 61, 66, 74, 82, 90, 98, 106, 114, 122, 132, 148, 164,
                               180, 196, 212, 228, 244};
  for (int j = 0; j < 256; ++j) {
    const int want = lower.count(j) ? j - 1 : j;
    EXPECT_EQ(t[j], (Rgb{static_cast<std::uint8_t>(want), static_cast<std::uint8_t>(want), static_cast<std::uint8_t>(want)}))
        << j;
  }
}

TEST(LinearTable, ThreeColours) {
  const Rgb c[3] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}};
  auto t = registry_lut::linear_table(c);
  EXPECT_EQ(t[1], (Rgb{253, 0, 2}));
  EXPECT_EQ(t[127], (Rgb{0, 0, 254}));
  EXPECT_EQ(t[128], (Rgb{0, 1, 254}));
  EXPECT_EQ(t[254], (Rgb{0, 253, 1}));
  EXPECT_EQ(t[0], (Rgb{255, 0, 0}));
  EXPECT_EQ(t[255], (Rgb{0, 255, 0}));
}

// Percentile interpolates at position p/100 × (n − 1) in the sorted values. For 1..4, p = 2 gives
// position 0.06 and value 1.06; p = 50 gives position 1.5 and value 2.5.
TEST(Percentile, Golden) {
  const double s[] = {1, 2, 3, 4};
  EXPECT_EQ(registry_cmap::percentile(s, 50), 2.5);
  EXPECT_EQ(registry_cmap::percentile(s, 2), 1.06);
  EXPECT_EQ(registry_cmap::percentile(s, 98), 3.94);
  const double one[] = {7.25};
  EXPECT_EQ(registry_cmap::percentile(one, 2), 7.25);
  EXPECT_EQ(registry_cmap::percentile(one, 98), 7.25);
}

}  // namespace
