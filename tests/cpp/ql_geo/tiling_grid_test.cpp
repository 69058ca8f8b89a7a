// Tiling presets read back from JSON, local frames, the segment test, the tile-list reader,
// the polygon's south-west corner and the tile grid index.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/project/project.hpp"
#include "ql_geo/tiling/config/config.hpp"
#include "ql_geo/tiling/geom/geom.hpp"
#include "ql_geo/tiling/tile_index/tile_index.hpp"
#include "ql_geo/tiling/tiles/tiles.hpp"
#include "ql_geo/tiling/transforms/transforms.hpp"
#include "ql_geo/tiling/validate/validate.hpp"

namespace tiling_grid_test {

using namespace ql_geo::tiling;
using ql_geo::tiling::tiles::TileEntry;

// Records a non-fatal failure naming the text when it does not parse and returns an empty Value,
// so the calling test keeps running and fails on its own checks.
ql_base::json::Value parse(const std::string& text) {
  auto v = ql_base::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : ql_base::json::Value();
}

// Each preset must come back unchanged through to_json and from_value, for an empty type and the
// solar type; with no type at all the wind preset is chosen.
TEST(TilingConfig, PresetTextReadsBack) {
  for (const char* type : {"", "solar-radiation"}) {
    const auto preset = config::get_tiling_config(std::string_view(type));
    auto back = config::from_value(parse(config::to_json(preset)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, preset);
  }
  EXPECT_EQ(config::get_tiling_config(std::nullopt), config::kWindPreset);
}

TEST(TilingConfig, FromValueRefusals) {
  // The fields shared by most cases below: a 256 step inside a 512-cell window, so those cases
  // differ only in how the two inference fields are written.
  const std::string ok_tail = R"("context_size_m":768,"step_m":256,"step_cells":256,"cell_size_m":1.0})";
  // A cell count written as 512.0, 5e2 or -1 gets the same message as an absent field, so among
  // these only the plain 512 is taken; the metre size takes 512.0 but not the string "512".
  const struct {
    std::string json;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {R"({"inference_size_m":512.0,"inference_size_cells":512.0,)" + ok_tail, "config missing 'inference_size_cells'"},
      {R"({"inference_size_m":512.0,"inference_size_cells":5e2,)" + ok_tail, "config missing 'inference_size_cells'"},
      {R"({"inference_size_m":512.0,"inference_size_cells":-1,)" + ok_tail, "config missing 'inference_size_cells'"},
      {R"({"inference_size_m":512.0,"inference_size_cells":512,)" + ok_tail, nullptr},
      {R"([1,2])", "config missing 'inference_size_m'"},
      {R"(5)", "config missing 'inference_size_m'"},
      {R"({"inference_size_m":"512","inference_size_cells":512,)" + ok_tail, "config missing 'inference_size_m'"},
      {R"({"inference_size_m":512,"inference_size_cells":512,"context_size_m":768,"step_m":512,"step_cells":512,"cell_size_m":1})",
       nullptr},
      {R"({"inference_size_m":512,"inference_size_cells":512,"context_size_m":768,"step_m":512,"step_cells":513,"cell_size_m":1})",
       "step_cells must satisfy 0 < step_cells <= inference_size_cells, got step_cells=513 > inference_size_cells=512"},
      {R"({"inference_size_m":512,"inference_size_cells":512,"context_size_m":768,"step_m":512,"step_cells":0,"cell_size_m":1})",
       "step_cells must satisfy 0 < step_cells <= inference_size_cells, got step_cells=0 > inference_size_cells=512"},
      {R"({"inference_size_m":512,"inference_size_cells":0,"context_size_m":768,"step_m":512,"step_cells":0,"cell_size_m":1})",
       "inference_size_cells must be > 0"},
      {R"({"inference_size_m":512,"inference_size_cells":512,"context_size_m":768,"step_m":512,"step_cells":512})",
       "config missing 'cell_size_m'"},
  };
  // Refusals must match word for word, which also fixes the order of checks: an
  // inference_size_cells of 0 is reported ahead of the step_cells bound that fails too.
  for (const auto& c : cases) {
    auto r = config::from_value(parse(c.json));
    if (!c.message) {
      EXPECT_TRUE(r.has_value()) << c.json;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error(), c.message);
    }
  }
  // step_m is the integer 256 in ok_tail and must read back as the double 256.0.
  auto r = config::from_value(parse(R"({"inference_size_m":512.0,"inference_size_cells":512,)" + ok_tail));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->step_m, 256.0);
}

// For origins east and west, north and south, and at 0,0, the origin must project to exactly zero
// and unproject back within 1e-12 degrees.
TEST(LocalFrame, OriginProjectsToZero) {
  for (auto [lon, lat] : {std::pair{8.5402, 47.3686}, {-122.42, 37.77}, {0.0, 0.0}, {151.2, -33.87}}) {
    const auto f = ql_geo::project::LocalFrame::at(lon, lat);
    const auto [x, y] = f.project(lon, lat);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
    const auto [lon2, lat2] = f.unproject(0.0, 0.0);
    EXPECT_NEAR(lon2, lon, 1e-12);
    EXPECT_NEAR(lat2, lat, 1e-12);
  }
}

// Exact equality means project and unproject must run these operations in this order, with the
// differences taken in radians; d and r convert degrees to radians and back, R is the sphere
// radius in metres.
TEST(LocalFrame, FormulasInTheirOrder) {
  const auto f = ql_geo::project::LocalFrame::at(8.5402, 47.3686);
  const double d = 0.017453292519943295, r = 57.29577951308232, R = 6371000.0;
  // Worked: 8.55 against 8.5402 is 0.0098 degrees, about 1.7104e-4 rad, times R about 1089.7 m,
  // times cos 47.3686 degrees (about 0.6773) gives x near 738 m; y is 0.0014 degrees, about 155.7
  // m.
  const auto [x, y] = f.project(8.55, 47.37);
  EXPECT_EQ(x, ((8.55 * d - 8.5402 * d) * R) * std::cos(47.3686 * d));
  EXPECT_EQ(y, (47.37 * d - 47.3686 * d) * R);
  // unproject adds x divided by cos(lat0) times R to the origin's radians before converting back;
  // latitude adds y / R.
  const auto [lon, lat] = f.unproject(1234.5, -987.25);
  EXPECT_EQ(lon, (8.5402 * d + 1234.5 / (std::cos(47.3686 * d) * R)) * r);
  EXPECT_EQ(lat, (47.3686 * d + -987.25 / R) * r);
}

// Segments count as closed: a shared end, an end lying on the other segment, or a collinear
// overlap all intersect; collinear pieces with a gap do not.
TEST(SegmentsIntersect, ClosedSegments) {
  using geom::Point;
  EXPECT_TRUE(geom::segments_intersect({0, 0}, {2, 2}, {0, 2}, {2, 0}));   // crossing
  EXPECT_TRUE(geom::segments_intersect({0, 0}, {2, 0}, {2, 0}, {3, 1}));   // touching ends
  EXPECT_TRUE(geom::segments_intersect({0, 0}, {2, 0}, {1, 0}, {1, 5}));   // end on the other
  EXPECT_TRUE(geom::segments_intersect({0, 0}, {2, 0}, {1, 0}, {3, 0}));   // collinear overlap
  EXPECT_FALSE(geom::segments_intersect({0, 0}, {1, 0}, {2, 0}, {3, 0}));  // collinear apart
  // The second segment runs along y = 1 - x from x = 0 to 0.4 and would meet y = x only at x =
  // 0.5, so it stops short.
  EXPECT_FALSE(geom::segments_intersect({0, 0}, {1, 1}, {0, 1}, {0.4, 0.6}));
}

// Keys may come in any order, unknown keys such as x are ignored, and entries keep the list's
// order.
TEST(TileList, Reader) {
  auto ok = tiles::parse_tile_list(R"([{"row":0,"col":1,"tileId":"a","x":[1]},{"tileId":"b","col":0,"row":3}])");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<TileEntry>{{0, 1, "a"}, {3, 0, "b"}}));
  EXPECT_TRUE(tiles::parse_tile_list("[]").value().empty());
  // A float row, an absent tileId, a negative row, a numeric tileId and an array in place of an
  // object all share one message.
  for (const char* bad : {R"([{"row":1.0,"col":0,"tileId":"a"}])", R"([{"row":1,"col":0}])",
                          R"([{"row":-1,"col":0,"tileId":"a"}])", R"([{"row":1,"col":0,"tileId":5}])", R"([[0,0,"a"]])"}) {
    auto r = tiles::parse_tile_list(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "each tile needs row, col, tileId");
  }
  // Syntax and type errors come through as the reader's own text with line and column.
  EXPECT_EQ(tiles::parse_tile_list("[1,").error(), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(tiles::parse_tile_list("{}").error(), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(tiles::parse_tile_list(" 5").error(), "invalid type: integer `5`, expected a sequence at line 1 column 2");
}

// The corner takes the least longitude and the least latitude separately, 9.5 from the second
// point and 49.75 from the third, so it need not be a vertex.
TEST(PolygonSw, OuterRing) {
  auto sw = transforms::polygon_sw(parse(R"({"coordinates":[[[10,50],[9.5,51],[11,49.75]]]})"));
  ASSERT_TRUE(sw.has_value());
  EXPECT_EQ(*sw, std::pair(9.5, 49.75));
  // Refused: a one-number position, no rings, a MultiPolygon's extra nesting level, and a root
  // that is not an object.
  EXPECT_FALSE(transforms::polygon_sw(parse(R"({"coordinates":[[[10,50],[9.5]]]})")).has_value());
  EXPECT_FALSE(transforms::polygon_sw(parse(R"({"coordinates":[]})")).has_value());
  EXPECT_FALSE(transforms::polygon_sw(parse(R"({"coordinates":[[[[1,2]]]]})")).has_value());  // MultiPolygon
  EXPECT_FALSE(transforms::polygon_sw(parse(R"([[1,2]])")).has_value());
}

// The index answers with the solar preset sizes: step 512, inference 512, margin 128.
std::vector<std::size_t> candidates(const tile_index::TileGridIndex& ix, double x0, double x1, double y0, double y1) {
  // Seeded with a stray 99: the empty and exact results below hold only if candidates_into
  // replaces the contents instead of appending.
  std::vector<std::size_t> out{99};
  ix.candidates_into(x0, x1, y0, y1, out);
  return out;
}

// Row-major entries with ids "row:col", so entry k of an unshuffled grid sits at row k / cols,
// column k % cols.
std::vector<TileEntry> grid(std::uint64_t rows, std::uint64_t cols) {
  std::vector<TileEntry> t;
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c) t.push_back({r, c, std::to_string(r) + ":" + std::to_string(c)});
  return t;
}

// Positions index the shuffled list, yet a window over everything must give each tile once in
// row-major order.
TEST(TileGridIndex, WindowCases) {
  auto tiles = grid(3, 3);
  std::mt19937 rng(3);
  std::shuffle(tiles.begin(), tiles.end(), rng);
  const auto ix = tile_index::TileGridIndex::with_margin(tiles, 512, 512, 128);
  // The whole grid: every position once, row-major from the south-west.
  auto all = candidates(ix, -1e9, 1e9, -1e9, 1e9);
  ASSERT_EQ(all.size(), 9u);
  for (std::size_t k = 0; k < 9; ++k) {
    EXPECT_EQ(tiles[all[k]].row, k / 3);
    EXPECT_EQ(tiles[all[k]].col, k % 3);
  }
  EXPECT_EQ(candidates(ix, -INFINITY, INFINITY, -INFINITY, INFINITY), all);
  // ceil((x_max + 128) / 512) = -2: nothing; = -1: column 0 still offered.
  EXPECT_TRUE(candidates(ix, -5000, -1024 - 128, 0, 10).empty());
  // Worked: x_max = -1100 gives (-1100 + 128) / 512, about -1.90, which rounds up to -1; -1152
  // gives exactly -2.
  auto near = candidates(ix, -5000, -1100, 0, 10);
  ASSERT_FALSE(near.empty());
  for (auto p : near) EXPECT_EQ(tiles[p].col, 0u);
  // A NaN bound on either axis yields no candidates.
  EXPECT_TRUE(candidates(ix, NAN, 1, 0, 1).empty());
  EXPECT_TRUE(candidates(ix, 0, 1, 0, NAN).empty());
}

// Two entries share row 0, column 0: the later one, position 2, takes the cell, and column 1
// follows it in row-major order.
TEST(TileGridIndex, RepeatedPairAndEmptyList) {
  std::vector<TileEntry> tiles = {{0, 0, "first"}, {0, 1, "x"}, {0, 0, "last"}};
  const auto ix = tile_index::TileGridIndex::with_margin(tiles, 512, 256, 0);
  EXPECT_EQ(candidates(ix, -1e6, 1e6, -1e6, 1e6), (std::vector<std::size_t>{2, 1}));
  const auto empty = tile_index::TileGridIndex::with_margin(std::span<const TileEntry>{}, 512, 256, 0);
  EXPECT_TRUE(candidates(empty, -1e6, 1e6, -1e6, 1e6).empty());
  EXPECT_TRUE(candidates(empty, 0, 1, 0, 1).empty());
}

TEST(TileGridIndex, HugeWindowOverFarApartRowsReturnsAtOnce) {
  std::vector<TileEntry> tiles = {{1000000000000000000ull, 5, "far"}, {0, 0, "near"}, {0, 1000000000000000000ull, "east"}};
  const auto ix = tile_index::TileGridIndex::with_margin(tiles, 512, 256, 0);
  // Windows of about 1e18 rows and columns: an answer at all shows the walk went over the listed
  // tiles, not over the window's cells.
  EXPECT_EQ(candidates(ix, -INFINITY, INFINITY, -INFINITY, INFINITY), (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ(candidates(ix, -1e300, 1e300, -1e300, 1e300), (std::vector<std::size_t>{1, 2, 0}));
  // By the square formula used in BothWalksAgreeOnSmallGrids, column 0 spans -128 to 384 and
  // column 5 spans 1152 to 1664, so -10..10 meets only "near" and 1000..1300 only "far".
  EXPECT_EQ(candidates(ix, -10, 10, -1e300, 1e300), (std::vector<std::size_t>{1}));
  EXPECT_EQ(candidates(ix, 1000, 1300, -1e300, 1e300), (std::vector<std::size_t>{0}));
}

TEST(TileGridIndex, BothWalksAgreeOnSmallGrids) {
  // Windows slightly smaller and larger than the tile list take the two walks; each answer must
  // equal the brute-force filter of the lattice window.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-3000, 6000);
  for (int trial = 0; trial < 200; ++trial) {
    auto tiles = grid(4, 5);
    std::shuffle(tiles.begin(), tiles.end(), rng);
    // Keep 1 to 20 of the shuffled tiles, so the grid has holes and the list size varies against
    // the window.
    tiles.resize(1 + rng() % tiles.size());
    const auto ix = tile_index::TileGridIndex::with_margin(tiles, 512, 256, 37.5);
    double x0 = u(rng), x1 = u(rng), y0 = u(rng), y1 = u(rng);
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    auto got = candidates(ix, x0, x1, y0, y1);
    // Every tile whose grown square strictly overlaps the box is offered.
    for (std::size_t p = 0; p < tiles.size(); ++p) {
      // Square's low corner is the centre (col + 0.5) * 256 less half of 512; column 2 gives 384
      // to 896, grown by 37.5 to 346.5 to 933.5.
      const double xs = ((tiles[p].col + 0.5) * 256) - 256, ys = ((tiles[p].row + 0.5) * 256) - 256;
      // Strict comparisons: a box that only touches the grown edge need not be offered, and only
      // inclusion is checked, so extra candidates pass.
      const bool meets = xs - 37.5 < x1 && x0 < xs + 512 + 37.5 && ys - 37.5 < y1 && y0 < ys + 512 + 37.5;
      if (meets) {
        EXPECT_NE(std::find(got.begin(), got.end(), p), got.end());
      }
    }
    // Row-major and unique.
    for (std::size_t k = 1; k < got.size(); ++k) {
      const auto& a = tiles[got[k - 1]];
      const auto& b = tiles[got[k]];
      EXPECT_TRUE(a.row < b.row || (a.row == b.row && a.col < b.col));
    }
  }
}

TEST(TileGridIndex, CompactAndSparseGridsAnswerAlike) {
  // A compact grid is answered from its dense cell array; the same grid plus one far-away tile
  // is too sparse for that and answers from the hash map. Near the grid both must agree.
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> u(-2000, 5000);
  for (int trial = 0; trial < 300; ++trial) {
    auto tiles = grid(6, 7);
    std::shuffle(tiles.begin(), tiles.end(), rng);
    tiles.resize(1 + rng() % tiles.size());
    auto sparse_tiles = tiles;
    // Row 2^30 stretches the row span far past the 42 grid positions; appended last, its position
    // is tiles.size(), which is dropped from the expected answer.
    sparse_tiles.push_back({1u << 30, 3, "far"});
    const auto dense = tile_index::TileGridIndex::with_margin(tiles, 512, 256, 128);
    const auto sparse = tile_index::TileGridIndex::with_margin(sparse_tiles, 512, 256, 128);
    double x0 = u(rng), x1 = u(rng), y0 = u(rng), y1 = u(rng);
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    if (trial % 10 == 0) x1 = x0;  // a point, as vegetation seats are
    auto want = candidates(sparse, x0, x1, y0, y1);
    want.erase(std::remove(want.begin(), want.end(), tiles.size()), want.end());
    // Whole vectors are compared, so order must match as well as membership.
    EXPECT_EQ(candidates(dense, x0, x1, y0, y1), want);
  }
}

}  // namespace tiling_grid_test

namespace tiling_grid_test {

// write_number must write into kMaxText bytes exactly what push_rendered appends, for both zeros,
// neighbours of 1e-5 and 1e16, the smallest subnormal, the largest finite double and random
// values.
TEST(TransformsNumberText, EqualsTheRenderedText) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> mag(-8, 18);
  std::uniform_int_distribution<std::uint64_t> bits;
  std::vector<double> values = {0.0, -0.0, 1e-5, 9.999999999999999e-6, 1e16, 9999999999999998.0, 3.0, -188.123, 0.1,
                                5e-324, 1.7976931348623157e308};
  for (int i = 0; i < 200000; ++i) {
    const double x = std::pow(10.0, mag(rng)) * (i % 2 ? -1.0 : 1.0);
    values.push_back(x);
    values.push_back(std::nextafter(x, INFINITY));
    values.push_back(std::round(x * 1000) / 1000 - 512.0);
    // Random bit patterns reach every exponent including subnormals; NaN and infinities are
    // skipped.
    const double b = std::bit_cast<double>(bits(rng));
    if (std::isfinite(b)) values.push_back(b);
  }
  char buf[ql_base::numtext::kMaxText];
  for (double x : values) {
    std::string want;
    ql_base::numtext::push_rendered(want, x);
    const std::string got(buf, ql_geo::tiling::transforms::write_number(buf, x));
    ASSERT_EQ(got, want) << x;
  }
}

}  // namespace tiling_grid_test

namespace tiling_grid_test {

// The text and tree validators must agree: same acceptance, same error text, and when accepted the
// same value count, ring starts and reversed flag, including documents with repeated keys, third
// coordinates and bad positions.
TEST(PolygonVerdict, TextAndTreeAgree) {
  const char* docs[] = {
      R"([1,2])",
      R"({"coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})",
      R"({"type":"MultiPolygon"})",
      R"({"type":"Polygon","coordinates":{}})",
      R"({"type":"Polygon","coordinates":[]})",
      R"({"type":"Polygon","coordinates":[5]})",
      R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[0,1]]]})",
      R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1],[0,0]]]})",
      R"({"type":"Polygon","coordinates":[[[0,0],7,[1],[0,0],[0,0]],[]]})",
      R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0.5]]]})",
      R"({"type":"Polygon","coordinates":[[[0,0],["1",0],[1,1],[0,0]]]})",
      R"({"type":"Polygon","coordinates":[[[0,0],[1,1],[1,0],[0,1],[0,0]]]})",
      R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[2,0],[0,0]]]})",
      R"({"type":"Polygon","coordinates":[[[0,0,5],[1,0],[1,1],[0,1],[0,0,9]]]})",
      R"({"type":"Polygon","coordinates":[[[0,1],[1,1],[1,0],[0,0],[0,1]]],"type":"Polygon"})",
      R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]],"type":5})",
      R"({"type":"Polygon","coordinates":5,"coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})",
  };
  for (const char* d : docs) {
    auto tree = validate::validate_polygon_verdict(parse(d));
    auto text = validate::validate_polygon_text(d);
    // The outer result carries reader errors; all these documents are well-formed, so it must hold
    // a verdict to compare.
    ASSERT_TRUE(text.has_value()) << d;
    ASSERT_EQ(tree.has_value(), text->has_value()) << d;
    if (!tree) {
      EXPECT_EQ(tree.error(), text->error()) << d;
    } else {
      EXPECT_EQ(tree->values.size(), (*text)->values.size()) << d;
      EXPECT_EQ(tree->starts, (*text)->starts) << d;
      EXPECT_EQ(tree->reversed, (*text)->reversed) << d;
    }
  }
  EXPECT_EQ(validate::validate_polygon_text("{\"type\":").error().message(), "EOF while parsing a value at line 1 column 8");
  EXPECT_EQ(validate::validate_polygon_text("[] x").error().message(), "trailing characters at line 1 column 4");
}

}  // namespace tiling_grid_test
