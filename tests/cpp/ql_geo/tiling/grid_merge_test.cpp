/*
 * Tests the packed float32 wire format and the tile tools built on it. The two helpers turn raw
 * 32-bit words into Base64 of their little-endian bytes and back, so tests can compare exact bit
 * patterns instead of float values. The Grid tests check decode errors, rounding from double and
 * the JSON object the writer builds. The merge tests place tiles by hand and through JSON to check
 * the centre crop. The clip tests compare polygon crossings and clipping with a per-cell count of
 * crossings east of each cell centre.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ql_base/base64/base64.hpp"
#include "ql_geo/tiling/grid/grid.hpp"
#include "ql_geo/tiling/grid/wire.hpp"
#include "ql_geo/tiling/merge/merge.hpp"
#include "ql_geo/tiling/merge/merge_json.hpp"

namespace {

namespace grid = ql_geo::tiling::grid;
namespace merge = ql_geo::tiling::merge;

// Each word is written low byte first, so 0x3F800000 becomes the bytes 00 00 80 3F before
// encoding.
std::string b64_of_bits(const std::vector<std::uint32_t>& bits) {
  std::vector<std::uint8_t> bytes(bits.size() * 4);
  for (std::size_t i = 0; i < bits.size(); ++i)
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(bits[i] >> (8 * b));
  return ql_base::base64::encode(bytes);
}

std::vector<std::uint32_t> bits_of_b64(const std::string& text) {
  // The buffer holds the decoded size from layout plus eight spare bytes, and decode_into writes
  // into it.
  std::vector<std::uint8_t> bytes(ql_base::base64::layout(text)->decoded_size + 8);
  EXPECT_TRUE(ql_base::base64::decode_into(text, bytes.data()));
  // Integer division drops any bytes past the last whole multiple of four.
  std::vector<std::uint32_t> out(ql_base::base64::layout(text)->decoded_size / 4);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
  return out;
}

TEST(GridWire, DecodeFaultsInOrder) {
  // "AAAAAA" fails on its length of 6 before any symbol is read, while "AAAAAAAA" is valid Base64
  // of six bytes, one and a half floats, so only the length check rejects it.
  const struct {
    std::string text;
    std::uint64_t rows, cols;
    std::string message;
  } cases[] = {
      {"AAAAAA", 1, 1, "invalid base64 in packed payload: Invalid input length: 6"},
      {"AA A", 1, 1, "invalid base64 in packed payload: Invalid symbol 32, offset 2."},
      {"AAAAAB==", 1, 1, "invalid base64 in packed payload: Invalid last symbol 66, offset 5."},
      {"A===", 1, 1, "invalid base64 in packed payload: Invalid padding"},
      {"AAAAAAAA", 1, 1, "packed payload byte length 6 is not a multiple of 4"},
      // Base64 faults come before length faults wherever they stand.
      {"AAAAAA!A", 9, 9, "invalid base64 in packed payload: Invalid symbol 33, offset 6."},
  };
  for (const auto& c : cases) {
    auto g = grid::Grid::from_base64_f32(c.text, c.rows, c.cols);
    ASSERT_FALSE(g) << c.text;
    EXPECT_EQ(g.error().message(), c.message) << c.text;
  }
  // "AAAAAA==" decodes to four bytes, which is one float, but a 2x2 grid needs four, so the error
  // carries 1 and 4.
  auto g = grid::Grid::from_base64_f32("AAAAAA==", 2, 2);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), ql_geo::GeoError::decoded_count(1, 4));
  // 2^32 times 2^32 is 2^64, which does not fit in uint64; the expected count is then the uint64
  // maximum instead of a wrapped product.
  g = grid::Grid::from_base64_f32("AAAAAA==", std::uint64_t{1} << 32, std::uint64_t{1} << 32);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), ql_geo::GeoError::decoded_count(1, std::numeric_limits<std::uint64_t>::max()));
  // Zero rows mean zero cells, so empty text succeeds even with seven columns.
  g = grid::Grid::from_base64_f32("", 0, 7);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->cells.empty());
}

TEST(GridWire, RoundTripKeepsEveryValueButNaNPayloads) {
  // The words cover one, negative zero, both infinities, the smallest denormal, a signalling NaN,
  // a negative NaN with a payload, the plain quiet NaN and an ordinary value; is_nan_bits picks
  // out the three NaNs, and only those come back as kQuietNaN.
  const std::vector<std::uint32_t> bits = {0x3F800000, 0x80000000, 0x7F800000, 0xFF800000, 0x00000001,
                                           0x7F800001, 0xFFC12345, 0x7FC00000, 0x12345678};
  auto g = grid::Grid::from_base64_f32(b64_of_bits(bits), 3, 3);
  ASSERT_TRUE(g);
  const auto back = bits_of_b64(grid::Grid::to_base64_f32(g->cells));
  ASSERT_EQ(back.size(), bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i)
    EXPECT_EQ(back[i], grid::is_nan_bits(bits[i]) ? grid::kQuietNaN : bits[i]) << i;
}

TEST(GridWire, RoundingOfDoubles) {
  // 1e39 lies beyond the float range and becomes an infinity of its own sign; 1e-46 is less than
  // half the smallest float denormal and rounds to zero; the NaN carrying payload 7 comes out as
  // kQuietNaN.
  const std::vector<double> cells = {0.1, 1e39, -1e39, 1.0000000596046448, 1e-46, std::nan("7")};
  const auto bits = bits_of_b64(grid::Grid::to_base64_f32(cells));
  const std::vector<std::uint32_t> want = {std::bit_cast<std::uint32_t>(0.1f), 0x7F800000, 0xFF800000,
                                           0x3F800000,  // the tie rounds to even
                                           0x00000000, grid::kQuietNaN};
  EXPECT_EQ(bits, want);
}

TEST(GridWire, WireObjectIsSizedExactly) {
  EXPECT_EQ(grid::wire_json_f32(0, 5, {}), R"({"rows":0,"cols":5,"data_bin":""})");
  const std::vector<std::uint32_t> one = {0xFFC00001};
  EXPECT_EQ(grid::wire_json_f32(1, 1, one), R"({"rows":1,"cols":1,"data_bin":"AADAfw=="})");
  // Across the writer's internal blocks the text is one padded Base64 of all bytes.
  std::vector<double> many(3 * 4096 * 2 + 5);
  // Quarter steps are exact in float, so the f64 writer and to_base64_f32 see the same values.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i) * 0.25;
  const std::string text = grid::wire_json_f64(1, many.size(), many);
  const std::string prefix = "{\"rows\":1,\"cols\":" + std::to_string(many.size()) + ",\"data_bin\":\"";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  // The Base64 text is what remains after the prefix and before the closing quote and brace.
  EXPECT_EQ(text.substr(prefix.size(), text.size() - prefix.size() - 2), grid::Grid::to_base64_f32(many));
  EXPECT_EQ(text.substr(text.size() - 2), "\"}");
}

TEST(GridWire, CellCountOverflow) {
  // 3 by 5 gives 15 cells; the third argument is the size of one cell in bytes.
  EXPECT_EQ(*grid::cell_count(3, 5, 4), 15u);
  // The product of rows and columns is 2^64 and already overflows uint64.
  EXPECT_FALSE(grid::cell_count(std::uint64_t{1} << 32, std::uint64_t{1} << 32, 1));
  // 2^62 cells of four bytes come to 2^64 bytes, past uint64.
  EXPECT_FALSE(grid::cell_count(std::uint64_t{1} << 62, 1, 4));
  // 2^61 cells of four bytes are 2^63 bytes, which still fits in uint64 but is one more than
  // PTRDIFF_MAX.
  EXPECT_FALSE(grid::cell_count(std::uint64_t{1} << 61, 1, 4));  // beyond PTRDIFF_MAX bytes
  EXPECT_EQ(grid::cell_count(std::uint64_t{1} << 61, 1, 4).error().message(), "grid allocation size overflows");
}

// Cell i of the row-major N by N grid holds base + i, so a merged value shows which tile and which
// source cell it came from.
grid::Grid square(std::uint64_t N, double base) {
  grid::Grid g{N, N, {}};
  for (std::uint64_t i = 0; i < N * N; ++i) g.cells.push_back(base + static_cast<double>(i));
  return g;
}

TEST(CentreCrop, PlacesCropsLaterOnTop) {
  std::vector<merge::PlacedGrid> tiles;
  // Both tiles sit at tile (0, 1), so their 2x2 centre crops (source cells 5, 6, 9 and 10) both
  // land in output columns 2 and 3. Tile column 0 holds no tile and stays NaN.
  tiles.push_back({0, 1, square(4, 0.0)});
  tiles.push_back({0, 1, square(4, 100.0)});
  tiles[1].grid.cells[5] = std::nan("");  // crop cell (0, 0): the earlier value stays
  auto out = merge::merge_tiles(tiles, 1, 2, 4, 2);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->rows, 2u);
  EXPECT_EQ(out->cols, 4u);
  EXPECT_TRUE(std::isnan(out->cells[0]) && std::isnan(out->cells[1]) && std::isnan(out->cells[4]));
  // Out cell 2 keeps the first tile's 5 because the second tile's cell 5 is NaN. Out cell 3 takes
  // 106 over 6 because the later tile wins.
  EXPECT_EQ(out->cells[2], 5.0);
  EXPECT_EQ(out->cells[3], 106.0);
  EXPECT_EQ(out->cells[6], 109.0);
  EXPECT_EQ(out->cells[7], 110.0);
}

TEST(CentreCrop, Errors) {
  std::vector<merge::PlacedGrid> tiles;
  // The tile-count check runs before any tile is looked at, and its message reports both counts.
  EXPECT_EQ(merge::merge_tiles(tiles, 0, 3, 4, 2).error().message(), "num_rows and num_cols must be >= 1, got (0, 3)");
  tiles.push_back({2, 3, grid::Grid{2, 4, std::vector<double>(8)}});
  // The 2x4 grid is rejected for its shape inside a 5x5 tile grid, where its place (2, 3) would be
  // valid.
  EXPECT_EQ(merge::merge_tiles(tiles, 5, 5, 4, 2).error().message(), "tile (2, 3) grid shape 2x4 != (4, 4)");
  tiles[0].grid = square(4, 0.0);
  // With the shape now right, row 2 lies outside a tile grid of two rows.
  EXPECT_EQ(merge::merge_tiles(tiles, 2, 5, 4, 2).error().message(), "tile (2, 3) is outside the 2x5 tile grid");
  // This tile also lies outside the one-column grid. Yet 2^62 tile rows times 4 crop rows (2^64
  // output rows) is the error reported, so the output size is checked before placement.
  EXPECT_EQ(merge::merge_tiles(tiles, std::uint64_t{1} << 62, 1, 4, 4).error().message(),
            "grid allocation size overflows");
}

TEST(CentreCrop, JsonPathMatchesGridPath) {
  // Odd margins: N - n odd leaves one more row on the north and east sides.
  const std::uint64_t N = 7, n = 2;
  std::vector<merge::PlacedGrid> tiles;
  std::string json = "[";
  for (int t = 0; t < 6; ++t) {
    grid::Grid g = square(N, 10.0 * t);
    // Every fifth cell starting at index t becomes NaN, so each tile has holes in different
    // places.
    for (std::uint64_t i = t; i < N * N; i += 5) g.cells[i] = std::nan("");
    // For t from 0 to 5 this gives (0,0), (1,1), (0,2), (1,0), (0,1) and (1,2): each slot of the
    // 2x3 tile grid exactly once.
    const std::uint64_t row = t % 2, col = t % 3;
    json += (t ? "," : "") + std::string("{\"row\":") + std::to_string(row) + ",\"col\":" + std::to_string(col) +
            ",\"rows\":7,\"cols\":7,\"data_bin\":\"" + grid::Grid::to_base64_f32(g.cells) + "\"}";
    tiles.push_back({row, col, std::move(g)});
  }
  json += "]";
  auto a = merge::merge_tiles(tiles, 2, 3, N, n);
  auto b = merge::merge_tiles_json(json, 2, 3, N, n);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b) << b.error();
  // The cell values are integers and exact in float, so the f32 Base64 step in the JSON path loses
  // nothing, and the two results can be compared as text.
  EXPECT_EQ(*b, grid::wire_json_f64(a->rows, a->cols, a->cells));
}

}  // namespace

#include "ql_geo/tiling/clip/clip.hpp"

namespace {

namespace clip = ql_geo::tiling::clip;

TEST(RowCrossings, GuardMovesTheCrossing) {
  std::vector<double> xs;
  const std::vector<clip::Point> up = {{0, 0}, {10, 10}, {20, 0}};
  clip::row_crossings(up, 5, xs);
  ASSERT_EQ(xs.size(), 2u);
  // The edge from (0,0) to (10,10) meets y = 5 exactly at x = 5; the expected crossing lies 5e-13
  // west of that.
  EXPECT_EQ(xs[0], 4.9999999999995);
  // The same edge walked the other way crosses at the same place.
  const std::vector<clip::Point> down = {{10, 10}, {0, 0}, {-5, 20}};
  // xs still holds two values from the call before, and the size check shows that row_crossings
  // replaces them rather than appending.
  clip::row_crossings(down, 5, xs);
  ASSERT_EQ(xs.size(), 2u);
  // The edge from (0,0) to (-5,20) meets y = 5 at x = -1.25. It is walked after the reversed edge
  // but comes first, so xs comes back in ascending order here.
  EXPECT_NEAR(xs.front(), -1.25, 1e-9);
  EXPECT_EQ(xs.back(), 4.9999999999995);
  // An endpoint on the line counts as south of it; a horizontal edge never counts.
  const std::vector<clip::Point> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  clip::row_crossings(square, 0, xs);
  // At y = 0 only the two vertical sides count, at x 0 and 10. At y = 10 their top ends lie on the
  // line, so nothing crosses.
  EXPECT_EQ(xs, (std::vector<double>{0, 10}));
  clip::row_crossings(square, 10, xs);
  EXPECT_TRUE(xs.empty());
}

TEST(ClipRuns, RunsEqualPerCellCount) {
  // A concave polygon: runs between boundaries equal the per-cell rule, ascending or not.
  const std::vector<clip::Point> poly = {{0, 0}, {9, 0}, {9, 9}, {6, 9}, {6, 3}, {3, 3}, {3, 9}, {0, 9}};
  // cs is the step between cell centres. With -1 the origin moves to 9, so centres run from 8.5
  // down to -0.5.
  for (double cs : {1.0, -1.0}) {
    // Both grids start at 1, so only cells set to kQuietNaN can differ.
    std::vector<std::uint32_t> a(100, 1), b(100, 1);
    clip::clip_f32(a, 10, 10, poly, cs > 0 ? 0.0 : 9.0, cs > 0 ? 0.0 : 9.0, cs);
    std::vector<double> xs;
    for (int r = 0; r < 10; ++r) {
      clip::row_crossings(poly, ((r + 0.5) * cs) + (cs > 0 ? 0.0 : 9.0), xs);
      for (int c = 0; c < 10; ++c) {
        const double x = ((c + 0.5) * cs) + (cs > 0 ? 0.0 : 9.0);
        const auto east = std::count_if(xs.begin(), xs.end(), [&](double v) { return v > x; });
        // An even count of crossings east of the centre puts the cell outside the polygon, which
        // this reference marks with kQuietNaN.
        if (east % 2 == 0) b[r * 10 + c] = grid::kQuietNaN;
      }
    }
    EXPECT_EQ(a, b) << cs;
  }
}

}  // namespace
