/*
 * Checks the binary form of joined surface columns. columns_to_bytes writes a SurfaceJoin with an
 * optional layout key, and columns_from_bytes reads all of it back. columns_from_bytes_deferred
 * reads everything except the per-cell values and areas, which stay in the blob for a host to copy
 * into its own buffers. Round trips are compared bit for bit, so NaN placement counts. Columns of
 * the wrong size and non-finite valid values must be refused when writing, and foreign bytes must
 * be refused when reading.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ql_simprep/surface_columns_blob/surface_columns_blob.hpp"

namespace {

namespace blob = ql_simprep::surface_columns_blob;
namespace sv = ql_geo::surface_values;
using ql_simprep::surface_join::SurfaceJoin;

// Two surfaces of `first` and `second` cells; every 7th value and every 5th area missing.
SurfaceJoin columns(std::uint32_t first, std::uint32_t second) {
  // The id offsets 0, 6, 10 cut "wall-1roof" into "wall-1" and "roof". Origin and axes hold three
  // values per surface, and the other per-surface fields hold one each.
  SurfaceJoin c;
  c.ids = "wall-1roof";
  c.id_offsets = {0, 6, 10};
  c.origin = {1, 2, 3, 4e6, -5e6, 6.5};
  c.u_axis = {1, 0, 0, 0, 1, 0};
  c.v_axis = {0, 0, 1, 0, 0, 1};
  c.grid_size = {1.0, 0.5};
  c.area = {2.0, 0.25};
  c.mean = {1.0, 3.0};
  c.peak = {1.5, 3.0};
  c.nu = {first, second};
  c.nv = {1, 1};
  c.cell_offsets = {0, first, first + second};
  const std::uint32_t cells = first + second;
  std::vector<float> values(cells), areas(cells);
  for (std::uint32_t i = 0; i < cells; ++i) {
    // Missing values fall at i % 7 == 3 (cells 3, 10, ...) and missing areas at i % 5 == 1 (cells
    // 1, 6, ...), so the two gap patterns rarely line up.
    values[i] = i % 7 == 3 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(i) * 0.5f - 3.0f;
    areas[i] = i % 5 == 1 ? std::numeric_limits<float>::quiet_NaN() : 1.0f / static_cast<float>(i + 1);
  }
  c.values = sv::ValueColumn::f32(std::move(values));
  c.cell_area = std::move(areas);
  c.cell_area_state = {2, 2};
  return c;
}

// Compares bit patterns, so NaNs in the same places count as equal, where == on floats would
// always fail.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  return true;
}

TEST(SurfaceColumnsBlob, RoundTripsAcrossChunkSizes) {
  // Small, and large enough for the chunked writers and checks, ending mid bitmap byte.
  for (auto [first, second] : {std::pair<std::uint32_t, std::uint32_t>{3, 2}, {300001, 250003}}) {
    const SurfaceJoin c = columns(first, second);
    auto bytes = blob::columns_to_bytes(c, "key");
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = blob::columns_from_bytes(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    ASSERT_TRUE(back) << back.error();
    // The layout key written with the columns comes back as given.
    EXPECT_EQ(back->layout_key, std::optional<std::string>("key"));
    EXPECT_EQ(back->columns.ids, c.ids);
    EXPECT_EQ(back->columns.cell_offsets, c.cell_offsets);
    EXPECT_TRUE(same_bits(back->columns.cell_area, c.cell_area));
    // The values must come back as an f32 column. Reading the F32Cells alternative throws
    // otherwise.
    const auto& got = std::get<sv::F32Cells>(back->columns.values.cells()).values;
    EXPECT_TRUE(same_bits(got, std::get<sv::F32Cells>(c.values.cells()).values));
  }
}

TEST(SurfaceColumnsBlob, DeferredReadLeavesCellsInTheBlob) {
  // The cells a host writes into its own buffers are the columns of the whole read.
  const SurfaceJoin c = columns(300001, 250003);
  // Written without a layout key, which both readers must accept.
  auto bytes = blob::columns_to_bytes(c, std::nullopt);
  ASSERT_TRUE(bytes) << bytes.error();
  const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto whole = blob::columns_from_bytes(data);
  auto deferred = blob::columns_from_bytes_deferred(data);
  ASSERT_TRUE(whole && deferred);
  // Only the deferred read keeps a pending cell view.
  EXPECT_FALSE(whole->cells);
  ASSERT_TRUE(deferred->cells);
  // Values and cell areas are left empty in the columns, but has_cell_area still reports areas
  // because they remain in the blob.
  EXPECT_EQ(deferred->columns.values.size(), 0u);
  EXPECT_TRUE(deferred->columns.cell_area.empty());
  EXPECT_TRUE(deferred->has_cell_area());
  const auto& cells = *deferred->cells;
  ASSERT_EQ(cells.kind(), sv::Kind::F32);
  // Each cell takes four bytes, one f32, so the count matches the number of area entries.
  ASSERT_EQ(cells.value_bytes(), 4 * c.cell_area.size());
  std::vector<float> values(cells.count), areas(cells.count);
  // The host copies the values into its own buffer. The second argument is null here.
  cells.write_values(reinterpret_cast<std::uint8_t*>(values.data()), nullptr);
  cells.write_cell_area(areas.data());
  EXPECT_TRUE(same_bits(values, std::get<sv::F32Cells>(whole->columns.values.cells()).values));
  EXPECT_TRUE(same_bits(areas, whole->columns.cell_area));
  EXPECT_EQ(deferred->columns.cell_offsets, whole->columns.cell_offsets);
}

TEST(SurfaceColumnsBlob, Refusals) {
  SurfaceJoin c = columns(3, 2);
  // Nine i16 values come with a one-byte validity mask, but nine cells need two bytes, hence "1
  // entries, expected 2". nu and cell_offsets are widened so that the cell counts add up to nine.
  c.values = sv::ValueColumn::i16({1, 2, 3, 4, 5, 6, 7, 8, 9}, {0xFF}, 10);
  c.nu = {3, 6};
  c.cell_offsets = {0, 3, 9};
  EXPECT_EQ(blob::columns_to_bytes(c, std::nullopt).error(), "column `valid` has 1 entries, expected 2");
  c = columns(3, 2);
  // Cell 4 is not a NaN slot (4 % 7 is not 3), so it is a valid value, and an infinity there must
  // be refused.
  std::get<sv::F32Cells>(c.values.cells()).values[4] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(blob::columns_to_bytes(c, std::nullopt).error(),
            "binary surface result is invalid: a valid numeric result value is not finite");
  c = columns(3, 2);
  // Two fewer areas than cells makes the area column the wrong size.
  c.cell_area.pop_back();
  c.cell_area.pop_back();
  EXPECT_FALSE(blob::columns_to_bytes(c, std::nullopt));
  // A four-character string and a short JSON text must both be refused as blobs.
  for (std::string_view bad : {std::string_view("QLBF"), std::string_view("[1]")})
    EXPECT_FALSE(blob::columns_from_bytes(bad));
}

}  // namespace
