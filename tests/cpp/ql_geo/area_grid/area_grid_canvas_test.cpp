/*
 * Tests the canvas that tile crops are placed on. empty_like makes a canvas of a given kind,
 * divisor and cell count, filled with the kind's missing value. needs_promotion decides whether a
 * tile must first widen the canvas to F64 through promote; only then may place_crop copy the
 * tile's crop, located by CropGeometry::of, into its block. blank_run and clip write missing
 * values over cells, and CategoricalCanvas merges tile labels into 16-bit codes. A tile still in
 * its frame must place exactly as its owned copy.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ql_geo/area_grid_canvas/area_grid_canvas.hpp"
#include "tile_archives.hpp"

namespace {

using namespace tile_archives;
namespace agc = ql_geo::area_grid_canvas;
namespace sv = ql_geo::surface_values;
using sv::Kind;
// On the canvas a cell with this code becomes 0xFFFF, as the categorical test shows.
constexpr std::uint32_t kNo = agt::CategoricalCells::kNoCode;

// A one-cell tile of value 1 in each kind (0x3C00 is 1.0 as a half); the I16 cell reads as 1 /
// divisor.
agt::GridTile tile_of(Kind kind, std::uint32_t divisor = 10) {
  switch (kind) {
    case Kind::F16: return f16_tile(1, {0x3C00});
    case Kind::F32: return f32_tile(1, {1});
    case Kind::I16: return i16_tile(1, {1}, {true}, divisor);
    case Kind::F64: return f64_tile(1, {1});
  }
  return {};
}

TEST(AreaGridCanvas, PromotionTable) {
  struct Case {
    Kind canvas;
    Kind tile;
    std::uint32_t tile_divisor;
    bool promote;
  };
  // Any difference of kind widens a non-F64 canvas, and so does an I16 tile whose divisor differs
  // from the canvas's 10; an F64 canvas never needs promotion.
  const std::vector<Case> cases = {
      {Kind::F16, Kind::F16, 10, false}, {Kind::F16, Kind::F32, 10, true},  {Kind::F16, Kind::I16, 10, true},
      {Kind::F16, Kind::F64, 10, true},  {Kind::F32, Kind::F32, 10, false}, {Kind::F32, Kind::F16, 10, true},
      {Kind::F32, Kind::I16, 10, true},  {Kind::F32, Kind::F64, 10, true},  {Kind::I16, Kind::I16, 10, false},
      {Kind::I16, Kind::I16, 100, true}, {Kind::I16, Kind::F16, 10, true},  {Kind::I16, Kind::F32, 10, true},
      {Kind::I16, Kind::F64, 10, true},  {Kind::F64, Kind::F16, 10, false}, {Kind::F64, Kind::F32, 10, false},
      {Kind::F64, Kind::I16, 10, false}, {Kind::F64, Kind::F64, 10, false},
  };
  for (const auto& c : cases) {
    // The arguments are kind, divisor and cell count, as the I16 case of the next test shows with
    // divisor 7 and 9 cells.
    auto canvas = agc::empty_like(c.canvas, 10, 1);
    const auto tile = tile_of(c.tile, c.tile_divisor);
    EXPECT_EQ(agc::needs_promotion(canvas, tile), c.promote)
        << static_cast<int>(c.canvas) << " " << static_cast<int>(c.tile) << " " << c.tile_divisor;
    if (agc::needs_promotion(canvas, tile)) agc::promote(canvas);
    agc::place_crop(canvas, tile, agc::CropGeometry::of(1, 1, 0, 0, 1));
    EXPECT_EQ(canvas.get_f64(0), tile.get_f64(0));
    EXPECT_EQ(canvas.kind(), c.promote ? Kind::F64 : c.canvas);
  }
}

TEST(AreaGridCanvas, EmptyCanvasesHoldTheirMissingValue) {
  const auto f2 = agc::empty_like(Kind::F16, 1, 3);
  EXPECT_EQ(std::get<sv::F16Cells>(f2.cells()).bits, (std::vector<std::uint16_t>(3, 0x7E00)));
  const auto f4 = agc::empty_like(Kind::F32, 1, 2);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(std::get<sv::F32Cells>(f4.cells()).values[1]), 0x7FC00000u);
  const auto f8 = agc::empty_like(Kind::F64, 1, 2);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<sv::F64Cells>(f8.cells()).values[0]), 0x7FF8000000000000u);
  const auto i2 = agc::empty_like(Kind::I16, 7, 9);
  const auto& c = std::get<sv::I16Cells>(i2.cells());
  EXPECT_EQ(c.values, std::vector<std::int16_t>(9, 0));
  // 9 cells need ceil(9 / 8) = 2 bitmap bytes, all clear.
  EXPECT_EQ(c.valid, std::vector<std::uint8_t>(2, 0));
  EXPECT_EQ(c.divisor, 7u);
}

TEST(AreaGridCanvas, FloatThenHalfWidensBothExactly) {
  // 2 x 1 tiles of U = S = 2: canvas 2 rows by 4 columns.
  const float third = 1.0f / 3.0f;
  // 8 cells in 2 rows of 4. Tile (0, 0) fills cells 0, 1, 4 and 5, and tile (0, 1) fills cells 2,
  // 3, 6 and 7, since a step equal to the side leaves a crop offset of 0.
  auto canvas = agc::empty_like(Kind::F32, 1, 8);
  agc::place_crop(canvas, f32_tile(2, {third, -0.0f, 1e-40f, 5}), agc::CropGeometry::of(2, 2, 0, 0, 2));
  const auto half = f16_tile(2, {0x3555, 0x0001, 0x7E00, 0xFC00});  // 0.33325…, smallest subnormal, missing, −inf
  // The canvas is F32 and the tile F16, so promotion must come before the second placement.
  ASSERT_TRUE(agc::needs_promotion(canvas, half));
  agc::promote(canvas);
  agc::place_crop(canvas, half, agc::CropGeometry::of(2, 2, 0, 1, 2));
  ASSERT_EQ(canvas.kind(), Kind::F64);
  const auto& v = std::get<sv::F64Cells>(canvas.cells()).values;
  // Widening to F64 is exact: the float third, the sign of −0, a float subnormal and the half
  // values below all read back unchanged.
  EXPECT_EQ(v[0], static_cast<double>(third));
  EXPECT_TRUE(std::signbit(v[1]) && v[1] == 0.0);
  EXPECT_EQ(v[4], static_cast<double>(1e-40f));
  EXPECT_EQ(v[5], 5.0);
  EXPECT_EQ(v[2], 0.333251953125);
  EXPECT_EQ(v[3], std::ldexp(1.0, -24));
  EXPECT_TRUE(std::isnan(v[6]));
  EXPECT_EQ(v[7], -std::numeric_limits<double>::infinity());
}

TEST(AreaGridCanvas, CropOffsets) {
  struct Case {
    std::uint64_t u, s, w;
  };
  for (const auto& c : std::vector<Case>{{512, 256, 128}, {512, 512, 0}, {5, 2, 1}}) {
    // The offset is (u − s) / 2 rounded down: (512 − 256) / 2 = 128, 0 for equal sides, and (5 −
    // 2) / 2 = 1.
    const auto g = agc::CropGeometry::of(c.u, c.s, 1, 1, 2);
    EXPECT_EQ(g.offset, c.w) << c.u << " " << c.s;
    // Tile (1, 1) of a 2 x 2 grid: every canvas cell of its block holds tile cell (W + j, W + k).
    std::vector<double> cells(c.u * c.u);
    // Each tile cell holds its own index, so a canvas value names the tile cell it came from.
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<double>(i);
    auto canvas = agc::empty_like(Kind::F64, 1, 4 * c.s * c.s);
    agc::place_crop(canvas, f64_tile(c.u, cells), g);
    const std::uint64_t width = 2 * c.s;
    bool all = true;
    for (std::uint64_t j = 0; j < c.s; ++j)
      for (std::uint64_t k = 0; k < c.s; ++k)
        all &= canvas.get_f64((c.s + j) * width + c.s + k) == static_cast<double>((c.w + j) * c.u + c.w + k);
    EXPECT_TRUE(all) << c.u << " " << c.s;
    // The first cell and the last cell of row s − 1 belong to tiles (0, 0) and (0, 1), which are
    // never placed, so they stay missing.
    EXPECT_TRUE(std::isnan(canvas.get_f64(0)));
    EXPECT_TRUE(std::isnan(canvas.get_f64(c.s * width - 1)));
  }
}

TEST(AreaGridCanvas, RepeatedI16TileKeepsCellsItDoesNotHave) {
  auto canvas = agc::empty_like(Kind::I16, 10, 4);
  const auto g = agc::CropGeometry::of(2, 2, 0, 0, 1);
  agc::place_crop(canvas, i16_tile(2, {11, 12, 13, 14}, {true, true, false, true}, 10), g);
  // The second tile at the same place lacks cells 0 and 2 (stored as the wire's 0).
  agc::place_crop(canvas, i16_tile(2, {0, 22, 0, 0}, {false, true, false, true}, 10), g);
  const auto& c = std::get<sv::I16Cells>(canvas.cells());
  // Cell 0 keeps 11 because the second tile lacks it, cell 1 takes 22, and cell 3 takes the
  // present 0. Cell 2, missing in both tiles, holds 0 with its bit unset.
  EXPECT_EQ(c.values, (std::vector<std::int16_t>{11, 22, 0, 0}));
  EXPECT_EQ(c.valid, (std::vector<std::uint8_t>{0x0B}));  // no bit is ever cleared by a placement
  // A read is value / divisor: 11 / 10 = 1.1.
  EXPECT_EQ(canvas.get_f64(0), 1.1);
  EXPECT_TRUE(std::isnan(canvas.get_f64(2)));
  // A missing float cell, by contrast, overwrites.
  auto f = agc::empty_like(Kind::F32, 1, 1);
  agc::place_crop(f, f32_tile(1, {3}), agc::CropGeometry::of(1, 1, 0, 0, 1));
  agc::place_crop(f, f32_tile(1, {std::numeric_limits<float>::quiet_NaN()}), agc::CropGeometry::of(1, 1, 0, 0, 1));
  EXPECT_TRUE(std::isnan(f.get_f64(0)));
}

TEST(AreaGridCanvas, BlankingPerType) {
  // 2 rows of 12; row 1, columns 2..11 blanked (a run over a byte boundary of the bitmap).
  for (Kind kind : {Kind::F16, Kind::F32, Kind::I16, Kind::F64}) {
    sv::ValueColumn canvas;
    switch (kind) {
      case Kind::F16: canvas = sv::ValueColumn::f16(std::vector<std::uint16_t>(24, 0x3C00)); break;
      case Kind::F32: canvas = sv::ValueColumn::f32(std::vector<float>(24, 1.0f)); break;
      case Kind::F64: canvas = sv::ValueColumn::f64(std::vector<double>(24, 1.0)); break;
      case Kind::I16:
        canvas = sv::ValueColumn::i16(std::vector<std::int16_t>(24, 10), std::vector<std::uint8_t>(3, 0xFF), 10);
        break;
    }
    // Row 1 starts at cell 12, so columns 2 up to, but not including, 11 are cells 14 to 22.
    agc::blank_run(canvas, 12, 1, 2, 11);
    agc::blank_run(canvas, 12, 0, 5, 5);  // an empty run changes nothing
    for (std::size_t i = 0; i < 24; ++i) {
      const bool blank = i >= 14 && i < 23;
      EXPECT_EQ(std::isnan(canvas.get_f64(i)), blank) << static_cast<int>(kind) << " " << i;
    }
    switch (kind) {
      case Kind::F16: EXPECT_EQ(std::get<sv::F16Cells>(canvas.cells()).bits[14], 0x7E00); break;
      case Kind::F32:
        EXPECT_EQ(std::bit_cast<std::uint32_t>(std::get<sv::F32Cells>(canvas.cells()).values[20]), 0x7FC00000u);
        break;
      case Kind::F64:
        EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<sv::F64Cells>(canvas.cells()).values[22]),
                  0x7FF8000000000000u);
        break;
      case Kind::I16: {
        const auto& c = std::get<sv::I16Cells>(canvas.cells());
        EXPECT_EQ(c.values, std::vector<std::int16_t>(24, 10));  // values stay, bits go
        // All 24 bits start set. Clearing 14 to 22 leaves bits 8 to 13 in byte 1 (0x3F) and only
        // bit 23 in byte 2 (0x80).
        EXPECT_EQ(c.valid, (std::vector<std::uint8_t>{0xFF, 0x3F, 0x80}));
        break;
      }
    }
  }
}

TEST(AreaGridCanvas, ClipBlanksOutsideTheRing) {
  // A 4 x 4 canvas of 1 m cells; the ring covers x in [0, 2], y in [0, 4]: columns 2, 3 go.
  auto canvas = sv::ValueColumn::f32(std::vector<float>(16, 2.0f));
  const std::vector<std::pair<double, double>> ring = {{0, 0}, {2, 0}, {2, 4}, {0, 4}};
  agc::clip(canvas, 4, 4, ring, 1.0);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(std::isnan(canvas.get_f64(i)), i % 4 >= 2) << i;
  // Fewer than three points: everything goes.
  auto all = sv::ValueColumn::f64(std::vector<double>(4, 1.0));
  agc::clip(all, 2, 2, std::vector<std::pair<double, double>>{{0, 0}, {5, 5}}, 1.0);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(all.get_f64(i)));
}

TEST(AreaGridCanvas, CategoricalLabelsAndCodes) {
  agc::CategoricalCanvas canvas(8);  // 2 x 1 tiles of U = 3, S = 2: 2 rows of 4
  // W = 0: the crop is cells 0, 1, 3, 4 of each 3 x 3 tile. Tile 0 uses "b" only outside it.
  agt::CategoricalCells t0{{0, kNo, 0, 0, 2, 0, 0, 0, 1}, {"a", "b", "c"}};
  ASSERT_TRUE(canvas.place(t0, agc::CropGeometry::of(3, 2, 0, 0, 2)).has_value());
  agt::CategoricalCells t1{{0, 0, 0, 0, 0, 1, 1, 0, 0}, {"c", "d"}};
  // t1's crop cells all use "c", already the canvas's third label, so cells 2, 3, 6 and 7 get code
  // 2.
  ASSERT_TRUE(canvas.place(t1, agc::CropGeometry::of(3, 2, 0, 1, 2)).has_value());
  EXPECT_EQ(std::vector<std::string>(canvas.labels().begin(), canvas.labels().end()),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  const std::vector<std::uint16_t> codes(canvas.codes().begin(), canvas.codes().end());
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{0, 0xFFFF, 2, 2, 0, 2, 2, 2}));
}

// The bytes of a column's cells (and an i16 column's bitmap), for exact comparison.
std::string column_bytes(const sv::ValueColumn& c) {
  // Views a vector's storage as bytes, so NaN payloads and signed zeros compare exactly.
  auto raw = [](const auto& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0])); };
  switch (c.kind()) {
    case Kind::F16: return raw(std::get<sv::F16Cells>(c.cells()).bits);
    case Kind::F32: return raw(std::get<sv::F32Cells>(c.cells()).values);
    case Kind::I16: return raw(std::get<sv::I16Cells>(c.cells()).values) + raw(std::get<sv::I16Cells>(c.cells()).valid);
    case Kind::F64: return raw(std::get<sv::F64Cells>(c.cells()).values);
  }
  return {};
}

TEST(AreaGridCanvas, FrameCropWritesWhatTheOwnedTileWrites) {
  // A tile still in its frame (wire bytes, zeros where missing) placed on canvases that already
  // hold values: every cell comes out as placing its owned copy gives. Odd and even offsets put
  // the crop's rows at every bit position of the bitmap; one run of present cells fills whole
  // bitmap bytes.
  struct Geometry {
    std::uint64_t side, step;
  };
  const std::vector<Geometry> geometries = {{5, 2}, {9, 4}, {16, 16}, {11, 11}};
  const std::vector<std::pair<Kind, Kind>> pairs = {
      {Kind::F16, Kind::F16}, {Kind::F32, Kind::F32}, {Kind::I16, Kind::I16}, {Kind::F64, Kind::F64},
      {Kind::F64, Kind::F16}, {Kind::F64, Kind::F32}, {Kind::F64, Kind::I16}};
  for (const auto& [side, step] : geometries) {
    const std::uint64_t cells = side * side;
    // The first 64 cells are all present, filling whole bitmap bytes; after that every cell with
    // index % 5 == 2 is missing.
    std::vector<std::uint8_t> valid(sv::bitmap_bytes(cells), 0);
    for (std::uint64_t i = 0; i < cells; ++i)
      if (i < 64 || i % 5 != 2) valid[i / 8] = static_cast<std::uint8_t>(valid[i / 8] | (1U << (i % 8)));
    for (const auto& [canvas_kind, tile_kind] : pairs) {
      std::string values(cells * sv::element_size(tile_kind), '\0');
      for (std::uint64_t i = 0; i < cells; ++i) {
        if (!sv::bit(valid.data(), i)) continue;  // the wire's zero bytes
        char* at = values.data() + i * sv::element_size(tile_kind);
        const double x = static_cast<double>(i) * 0.75 - 20.0;
        switch (tile_kind) {
          case Kind::F16: {
            // Consecutive half patterns from 1.0 upward, so each present cell is distinct.
            const std::uint16_t h = static_cast<std::uint16_t>(0x3C00 + i);
            std::memcpy(at, &h, 2);
            break;
          }
          case Kind::F32: {
            const float f = static_cast<float>(x);
            std::memcpy(at, &f, 4);
            break;
          }
          case Kind::I16: {
            // Values lie in [−1000, 1000], within int16.
            const std::int16_t v = static_cast<std::int16_t>(i * 37 % 2001) - 1000;
            std::memcpy(at, &v, 2);
            break;
          }
          case Kind::F64: std::memcpy(at, &x, 8); break;
        }
      }
      agt::FrameTile frame;
      frame.kind = tile_kind;
      frame.values = reinterpret_cast<const std::uint8_t*>(values.data());
      frame.valid = valid.data();
      // Divisor 8 matches the canvases built with 8, so an I16 tile needs no promotion there.
      frame.divisor = 8;
      frame.rows = frame.cols = side;
      const agt::GridTile owned = frame.owned();
      // A 2 x 3 tile grid; the tile goes to (1, 2), over cells an earlier tile set.
      const auto g = agc::CropGeometry::of(side, step, 1, 2, 3);
      // Two tile rows of three, each block step × step cells.
      const std::uint64_t canvas_cells = 2 * step * 3 * step;
      auto base = agc::empty_like(canvas_kind, 8, canvas_cells);
      agt::GridTile earlier;
      switch (canvas_kind) {
        case Kind::F16: earlier = f16_tile(side, std::vector<std::uint16_t>(cells, 0x4000)); break;
        case Kind::F32: earlier = f32_tile(side, std::vector<float>(cells, 5.5f)); break;
        case Kind::I16:
          earlier = i16_tile(side, std::vector<std::int16_t>(cells, 77), std::vector<bool>(cells, true), 8);
          break;
        case Kind::F64: earlier = f64_tile(side, std::vector<double>(cells, 5.5)); break;
      }
      // An earlier tile fills the same block with present values, so the test sees whether a
      // missing cell of the new tile overwrites them or keeps them.
      agc::place_crop(base, earlier, g);
      auto from_owned = base, from_frame = base;
      agc::place_crop(from_owned, owned, g);
      agc::place_crop(from_frame, frame, g);
      EXPECT_EQ(column_bytes(from_frame), column_bytes(from_owned))
          << "side " << side << " step " << step << " canvas " << static_cast<int>(canvas_kind) << " tile "
          << static_cast<int>(tile_kind);
      // Promotion must be decided the same way for the frame: by kind against an F32 canvas, and
      // also by divisor against an I16 canvas of divisor 9.
      EXPECT_EQ(agc::needs_promotion(agc::empty_like(Kind::F32, 8, 1), frame),
                agc::needs_promotion(agc::empty_like(Kind::F32, 8, 1), owned));
      EXPECT_EQ(agc::needs_promotion(agc::empty_like(Kind::I16, 9, 1), frame),
                agc::needs_promotion(agc::empty_like(Kind::I16, 9, 1), owned));
    }
  }
}

TEST(AreaGridCanvas, LabelLimit) {
  // A 256 x 256 tile whose cells use 65535 distinct labels (the last cell has none).
  constexpr std::size_t kCells = 65536;
  agt::CategoricalCells tile;
  // 65536 labels, L0 to L65535. Cell i uses label i, except the last cell, which has none, so
  // L65535 is never used.
  for (std::size_t i = 0; i < kCells; ++i) {
    tile.labels.push_back("L" + std::to_string(i));
    tile.codes.push_back(i + 1 < kCells ? static_cast<std::uint32_t>(i) : kNo);
  }
  const auto g = agc::CropGeometry::of(256, 256, 0, 0, 1);
  agc::CategoricalCanvas canvas(kCells);
  ASSERT_TRUE(canvas.place(tile, g).has_value());
  // Codes are 16-bit with 0xFFFF kept for no label, so codes 0 to 65534 carry at most 65535
  // labels.
  EXPECT_EQ(canvas.labels().size(), 65535u);
  EXPECT_EQ(canvas.codes()[kCells - 2], 65534);  // the 65535th label takes the last code
  EXPECT_EQ(canvas.codes()[kCells - 1], 0xFFFF);
  // One more new label is refused; the labels of the same tile met before it stay, no cell moves.
  agt::CategoricalCells more{std::vector<std::uint32_t>(kCells, 0), {"L0", "new", "newer"}};
  more.codes[1] = 1;
  more.codes[2] = 2;
  auto r = canvas.place(more, g);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "an area holds more than 65535 class labels");
  EXPECT_EQ(canvas.labels().size(), 65535u);
  EXPECT_EQ(canvas.codes()[1], 1);
}

}  // namespace
