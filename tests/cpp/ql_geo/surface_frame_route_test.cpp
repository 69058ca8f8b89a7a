/*
 * Covers the qlbf readers that pull per-cell data out of surface sections. triangles takes
 * offsets, values and mask sections and refuses offsets past the uint32 range only when it reads
 * them. scalar reads one numeric value by index. cell_f32 combines a value section with a validity
 * bitmap to give floats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ql_geo/surface_archive_qlbf/surface_archive_qlbf.hpp"
#include "surface_frames.hpp"

namespace {

using namespace surface_frames;
namespace qlbf = ql_geo::surface_archive_qlbf;

// The stored u64 offsets reach 4294967296, one past the uint32 maximum, and mask bit 0 is set, so
// the read must fail rather than truncate them.
TEST(SurfaceFrameRoute, TriangleOffsetsBeyond32BitsAreRefused) {
  const std::vector<Part> parts = {part(5, Dtype::U64, le<std::uint64_t>({0, 4294967296ULL, 4294967296ULL})),
                                   part(6, Dtype::F64, le<double>({})), bitmap(7, "\x01")};
  auto s = sections(parts);
  const std::vector<std::uint32_t> offsets = {0, 2};
  const std::vector<std::uint8_t> states = {2};
  auto t = qlbf::triangles(s[0], s[1], s[2], offsets, states);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "triangle offset exceeds the supported uint32 range");
  // The same offsets on a cell whose mask bit is clear are never read.
  const std::vector<Part> clear = {parts[0], parts[1], bitmap(7, std::string(1, '\0'))};
  s = sections(clear);
  t = qlbf::triangles(s[0], s[1], s[2], offsets, states);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->offsets, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(t->mask, (std::vector<std::uint8_t>{0, 0}));
}

TEST(SurfaceFrameRoute, ScalarAndCellF32) {
  const std::vector<Part> parts = {part(1, Dtype::F16, le<std::uint16_t>({0x3555, 0x7C00})), bitmap(2, "\x01"),
                                   part(3, Dtype::I16, le<std::int16_t>({-7, 3}))};
  auto s = sections(parts);
  EXPECT_EQ(qlbf::scalar(s[0], 1), std::numeric_limits<double>::infinity());
  EXPECT_EQ(qlbf::scalar(s[2], 0), -7.0);
  // Asking a validity bitmap for a number gives NaN, not an error.
  EXPECT_TRUE(std::isnan(qlbf::scalar(s[1], 0)));  // a u8 section has no numeric reading
  auto f = qlbf::cell_f32(s[0], s[1], 2);
  EXPECT_EQ(f[0], static_cast<float>(ql_geo::surface_values::half_to_f64(0x3555)));
  // Bitmap 0x01 leaves cell 1 invalid, so cell_f32 gives the quiet-NaN bit pattern 0x7FC00000
  // instead of the stored half-precision infinity.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(f[1]), 0x7FC00000U);
}

}  // namespace
