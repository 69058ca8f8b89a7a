/*
 * Tests how result archives decode into grid tiles. GZIP-wrapped QLBF numeric and categorical
 * frames and JSON grids become a GridTile of rows, cols and a cells variant of F16, F32, F64, I16,
 * Categorical or NoData. categorical() turns codes and labels into numeric cells when every used
 * label reads as a number, and no_data_if_empty swaps cells without any value for NoData.
 * decode_tile_in decodes into a Content kept by the caller and may return a FrameTile read in
 * place; its owned() copy must equal what decode_tile gives. Reasons checks the error text of
 * refused archives.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ql_geo/area_grid_tile/area_grid_tile.hpp"
#include "tile_archives.hpp"

namespace {

using namespace tile_archives;
namespace agt = ql_geo::area_grid_tile;
// The code held by a cell that has no class.
constexpr std::uint32_t kNoCode = agt::CategoricalCells::kNoCode;

// Expects success and returns an empty GridTile on failure, so later asserts fail instead of
// reading a missing value.
agt::GridTile decoded(const std::string& archive) {
  auto t = agt::decode_tile(archive);
  EXPECT_TRUE(t.has_value()) << t.error();
  return t ? std::move(*t) : agt::GridTile{};
}

// Bit patterns let NaN cells be compared exactly, since NaN never equals itself.
std::vector<std::uint32_t> f32_bits(const agt::Cells& c) {
  std::vector<std::uint32_t> out;
  for (float v : std::get<agt::F32Cells>(c).values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// Every label reads as a number once the spaces around it are dropped, so the categorical frame
// decodes to F32 cells holding the label values.
TEST(AreaGridTile, LabelsThatReadAsNumbersGiveSinglePrecisionCells) {
  // Codes 0, 1, 2, 0 pick " 1 ", "2.5", "1e3" and " 1 "; the fourth cell is marked missing.
  const std::string frame =
      categorical_frame(2, 2, R"([" 1 ","2.5","1e3"])", {0, 1, 2, 0}, {true, true, true, false});
  const auto tile = decoded(gzip(frame));
  ASSERT_EQ(tile.kind(), agt::CellKind::F32);
  EXPECT_EQ(tile.rows, 2u);
  const auto& v = std::get<agt::F32Cells>(tile.cells).values;
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], 2.5f);
  EXPECT_EQ(v[2], 1000.0f);
  // The missing cell is checked by its exact bits, not just as some NaN.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(v[3]), 0x7FC00000u);
}

// A result stays Categorical only when a cell uses a label that is not a number, and "NaN" in use
// counts as such a label; unused words do not matter. Whitespace-only labels read as 0, codes past
// the legend or on an empty label become missing, no code left gives NoData, and a label beyond
// float range becomes infinity.
TEST(AreaGridTile, CategoricalCellsByWhichLabelsAreUsed) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> codes;
    std::vector<std::string> labels;
    agt::CellKind kind;
    std::vector<float> f32;  // for F32 results; NaN where missing
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"nan used", {0, 1}, {"2", "NaN"}, agt::CellKind::Categorical, {}},
      {"word used", {1, 0}, {"2", "grass"}, agt::CellKind::Categorical, {}},
      {"nan unused", {0, 0}, {"2", "nan"}, agt::CellKind::F32, {2, 2}},
      {"word unused", {0, kNoCode}, {"2", "grass"}, agt::CellKind::F32, {2, nan}},
      {"spaces read as zero", {0, 1}, {" \t\u00a0", "-1.5e1"}, agt::CellKind::F32, {0, -15}},
      {"past the legend and the empty label", {0, 2, 1}, {"3", ""}, agt::CellKind::F32, {3, nan, nan}},
      {"every code lost", {2, 1, kNoCode}, {"3", ""}, agt::CellKind::NoData, {}},
      {"no codes", {kNoCode, kNoCode}, {"a"}, agt::CellKind::NoData, {}},
      {"beyond float range", {0}, {"1e300"}, agt::CellKind::F32, {std::numeric_limits<float>::infinity()}},
  };
  for (const auto& c : cases) {
    const agt::Cells cells = agt::categorical(c.codes, c.labels);
    // The cast relies on CellKind numbering the alternatives of the cells variant in order.
    ASSERT_EQ(static_cast<agt::CellKind>(cells.index()), c.kind) << c.name;
    if (c.kind == agt::CellKind::F32) {
      const auto& v = std::get<agt::F32Cells>(cells).values;
      ASSERT_EQ(v.size(), c.f32.size()) << c.name;
      for (std::size_t i = 0; i < v.size(); ++i)
        EXPECT_TRUE(std::isnan(c.f32[i]) ? std::isnan(v[i]) : v[i] == c.f32[i]) << c.name << " " << i;
    }
    if (c.kind == agt::CellKind::Categorical) {
      const auto& cat = std::get<agt::CategoricalCells>(cells);
      EXPECT_EQ(cat.codes, c.codes) << c.name;
      EXPECT_EQ(cat.labels, c.labels) << c.name;
    }
  }
  // A categorical result keeps every label, and codes that lost their label are dropped.
  const auto kept = agt::categorical({0, 3, 2}, {"a", "b", ""});
  const auto& cat = std::get<agt::CategoricalCells>(kept);
  // Code 3 is past the three labels and code 2 names the empty label, so both become kNoCode; code
  // 0 keeps the word "a", which is why the result stays categorical.
  EXPECT_EQ(cat.codes, (std::vector<std::uint32_t>{0, kNoCode, kNoCode}));
  EXPECT_EQ(cat.labels, (std::vector<std::string>{"a", "b", ""}));
}

TEST(AreaGridTile, FrameValueTypesAndMissingCells) {
  // f2: a missing cell holds 0x7E00; the present ones keep their bits.
  auto f2 = decoded(gzip(numeric_frame(1, 3, Dtype::F16, le<std::uint16_t>({0x3C00, 0, 0x8000}), {true, false, true})));
  ASSERT_EQ(f2.kind(), agt::CellKind::F16);
  EXPECT_EQ(std::get<agt::F16Cells>(f2.cells).bits, (std::vector<std::uint16_t>{0x3C00, 0x7E00, 0x8000}));
  // As the asserts read, 0x3C00 widens to 1.0 and 0x8000 to a negative zero.
  EXPECT_EQ(f2.get_f64(0), 1.0);
  EXPECT_TRUE(std::signbit(f2.get_f64(2)));

  // A missing f4 cell gets a fixed NaN, checked by its bits; the present 7.5 keeps its own bits.
  auto f4 = decoded(gzip(numeric_frame(2, 1, Dtype::F32, le<float>({0, 7.5f}), {false, true})));
  ASSERT_EQ(f4.kind(), agt::CellKind::F32);
  EXPECT_EQ(f32_bits(f4.cells), (std::vector<std::uint32_t>{0x7FC00000u, std::bit_cast<std::uint32_t>(7.5f)}));

  // The same for f8: the missing second cell reads back as one fixed NaN pattern.
  auto f8 = decoded(gzip(numeric_frame(1, 2, Dtype::F64, le<double>({0.1, 0}), {true, false})));
  ASSERT_EQ(f8.kind(), agt::CellKind::F64);
  EXPECT_EQ(f8.get_f64(0), 0.1);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(f8.get_f64(1)), 0x7FF8000000000000u);

  // i2: values and bitmap as sent, with the frame's divisor.
  auto i2 = decoded(gzip(numeric_frame(1, 3, Dtype::I16, le<std::int16_t>({1234, 0, -5}), {true, false, true}, "100")));
  ASSERT_EQ(i2.kind(), agt::CellKind::I16);
  const auto& c = std::get<agt::I16Cells>(i2.cells);
  EXPECT_EQ(c.values, (std::vector<std::int16_t>{1234, 0, -5}));
  // Bits 0 and 2 for the two present cells: 0x01 | 0x04 = 0x05.
  EXPECT_EQ(c.valid, (std::vector<std::uint8_t>{0x05}));
  EXPECT_EQ(c.divisor, 100u);
  // A physical value is the stored one over the divisor: 1234 / 100 = 12.34 and -5 / 100 = -0.05;
  // the unset cell reads as NaN.
  EXPECT_EQ(i2.get_f64(0), 12.34);
  EXPECT_TRUE(std::isnan(i2.get_f64(1)));
  EXPECT_EQ(i2.get_f64(2), -0.05);
}

TEST(AreaGridTile, NoDataTest) {
  const std::uint16_t inf = 0x7C00, ninf = 0xFC00;
  EXPECT_EQ(agt::no_data_if_empty(agt::F16Cells{{inf, ninf, 0x7E00}}).index(), 0u);  // infinities are values
  // Three different NaN patterns and no value left give index 5, the NoData alternative.
  EXPECT_EQ(agt::no_data_if_empty(agt::F16Cells{{0x7E00, 0xFE01, 0x7C01}}).index(), 5u);
  EXPECT_EQ(agt::no_data_if_empty(agt::F32Cells{{std::numeric_limits<float>::quiet_NaN()}}).index(), 5u);
  // A lone infinity keeps the F64 cells, index 3.
  EXPECT_EQ(agt::no_data_if_empty(agt::F64Cells{{std::numeric_limits<double>::infinity()}}).index(), 3u);
  // An all-zero bitmap is no data whatever the values.
  EXPECT_EQ(agt::no_data_if_empty(agt::I16Cells{{5, 6}, {0}, 1}).index(), 5u);
  // A frame whose bitmap marks no cell decodes to NoData but keeps its 1 x 2 shape.
  auto i2 = decoded(gzip(numeric_frame(1, 2, Dtype::I16, le<std::int16_t>({0, 0}), {false, false}, "10")));
  EXPECT_EQ(i2.kind(), agt::CellKind::NoData);
  EXPECT_EQ(i2.rows, 1u);
  EXPECT_EQ(i2.cols, 2u);
  // In a JSON grid both null and the empty string count as missing, so this tile has no data.
  auto json_nulls = decoded(gzip(R"({"values":[[null,null],[null,""]]})"));
  EXPECT_EQ(json_nulls.kind(), agt::CellKind::NoData);
  // A "nan" text is a class name in a JSON grid: the tile stays categorical.
  EXPECT_EQ(decoded(gzip(R"({"values":[[null,"nan"]]})")).kind(), agt::CellKind::Categorical);
}

TEST(AreaGridTile, JsonRoute) {
  // A "values" grid of numbers and nulls decodes to F64 in row-major order: index 1 is 2.5 and
  // index 2, the null, is NaN.
  auto numeric = decoded(gzip(R"({"values":[[1,2.5],[null,-3]]})"));
  ASSERT_EQ(numeric.kind(), agt::CellKind::F64);
  EXPECT_EQ(numeric.rows, 2u);
  EXPECT_EQ(numeric.cols, 2u);
  EXPECT_EQ(numeric.get_f64(1), 2.5);
  EXPECT_TRUE(std::isnan(numeric.get_f64(2)));
  // Word cells: a categorical tile whose labels are the JSON legend.
  auto words = decoded(gzip(R"([["tree","grass"],[null,"tree"]])"));
  ASSERT_EQ(words.kind(), agt::CellKind::Categorical);
  const auto& cat = std::get<agt::CategoricalCells>(words.cells);
  EXPECT_EQ(cat.labels, (std::vector<std::string>{"grass", "tree"}));
  EXPECT_EQ(cat.codes, (std::vector<std::uint32_t>{1, 0, kNoCode, 1}));
}

// The raw bytes of a tile's cells, whatever their kind, for comparing two tiles exactly.
std::string cell_bytes(const agt::GridTile& t) {
  // Views any vector's elements as bytes: its size times the element width.
  auto raw = [](const auto& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0])); };
  switch (t.kind()) {
    case agt::CellKind::F16: return raw(std::get<agt::F16Cells>(t.cells).bits);
    case agt::CellKind::F32: return raw(std::get<agt::F32Cells>(t.cells).values);
    case agt::CellKind::F64: return raw(std::get<agt::F64Cells>(t.cells).values);
    case agt::CellKind::I16: {
      const auto& c = std::get<agt::I16Cells>(t.cells);
      // The divisor is part of the text, so equal values under another divisor still differ.
      return raw(c.values) + raw(c.valid) + std::to_string(c.divisor);
    }
    case agt::CellKind::Categorical: {
      const auto& c = std::get<agt::CategoricalCells>(t.cells);
      std::string s = raw(c.codes);
      // A NUL ends each label, so ["ab", "c"] and ["a", "bc"] give different bytes.
      for (const auto& l : c.labels) s += l + '\0';
      return s;
    }
    // There are no cells to compare; kind, rows and cols carry the check.
    case agt::CellKind::NoData: return {};
  }
  // Reached only if kind() returns a value that no case names.
  return {};
}

TEST(AreaGridTile, DecodingIntoAKeptContentGivesTheTilesOfDecodeTile) {
  // One content reused across archives of other sizes, kinds and routes, failures between them:
  // each answer is decode_tile's, and a frame tile read in place copies out to its tile.
  std::vector<float> big(40 * 40);
  std::vector<bool> big_valid(big.size());
  // 1600 cells. Indices 3, 10, 17 and every seventh after them are missing and hold 0; each other
  // cell i holds i * 0.25 - 9, so cell 4 holds -8.
  for (std::size_t i = 0; i < big.size(); ++i) {
    big_valid[i] = i % 7 != 3;
    big[i] = big_valid[i] ? static_cast<float>(i) * 0.25f - 9.0f : 0.0f;
  }
  struct Case {
    std::string archive;
    bool in_place;  // a numeric frame with a present cell
  };
  // Failures such as "junk" and the 1 x 1 frame with a two-cell bitmap sit between successes. The
  // 40 x 40 frame comes first and last, so the kept Content is reused after smaller decodes and
  // after failures.
  const std::vector<Case> cases = {
      {gzip(numeric_frame(1, 3, Dtype::F16, le<std::uint16_t>({0x3C00, 0, 0x8000}), {true, false, true})), true},
      {gzip(numeric_frame(40, 40, Dtype::F32, le<float>(big), big_valid)), true},
      {"junk", false},
      {gzip(numeric_frame(2, 2, Dtype::F64, le<double>({0.1, 0, 0, 2}), {true, false, false, true})), true},
      {gzip(R"({"values":[[1,2.5],[null,-3]]})"), false},
      {gzip(numeric_frame(1, 3, Dtype::I16, le<std::int16_t>({1234, 0, -5}), {true, false, true}, "100")), true},
      {gzip(numeric_frame(1, 2, Dtype::I16, le<std::int16_t>({0, 0}), {false, false}, "10")), false},
      {gzip(categorical_frame(2, 2, R"(["a","b"])", {0, 1, 0, 0}, {true, true, false, true})), false},
      {gzip(numeric_frame(1, 1, Dtype::F32, le<float>({0}), {false, true})), false},
      {gzip(numeric_frame(40, 40, Dtype::F32, le<float>(big), big_valid)), true},
  };
  // One Content for every case, never reset between them.
  ql_geo::result_archive::Content kept;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // decode_tile gives the reference answer for each archive.
    const auto want = agt::decode_tile(cases[k].archive);
    const auto got = agt::decode_tile_in(cases[k].archive, kept);
    ASSERT_EQ(got.has_value(), want.has_value()) << k;
    if (!want) {
      EXPECT_EQ(got.error(), want.error()) << k;
      continue;
    }
    // decode_tile_in gives back either a FrameTile reading from kept or a GridTile of its own.
    const auto* frame = std::get_if<agt::FrameTile>(&*got);
    EXPECT_EQ(frame != nullptr, cases[k].in_place) << k;
    // owned() copies an in-place tile out, so it can still be compared after kept is reused.
    const agt::GridTile tile = frame ? frame->owned() : std::get<agt::GridTile>(*got);
    EXPECT_EQ(tile.kind(), want->kind()) << k;
    EXPECT_EQ(tile.rows, want->rows) << k;
    EXPECT_EQ(tile.cols, want->cols) << k;
    // cell_bytes compares the cells exactly, NaN bits and labels included.
    EXPECT_EQ(cell_bytes(tile), cell_bytes(*want)) << k;
  }
}

TEST(AreaGridTile, Reasons) {
  const std::string ok_values = le<float>({1});
  struct Case {
    const char* name;
    std::string archive;
    std::string reason;
  };
  // Frames of family 5 and family 1 carry valid grid data but are refused for their family. The
  // bad-version frame only has to fail, so its reason is left empty. A two-cell bitmap on a 1 x 1
  // frame breaks the grid contract, and code 3 against a one-label dictionary breaks the
  // categorical one. 4097 x 4097 is refused for its shape, with no cell bytes at all.
  const std::vector<Case> cases = {
      {"not an archive", "junk", "result content is not a ZIP or GZIP archive"},
      {"vector family", gzip(numeric_frame(1, 1, Dtype::F32, ok_values, {true}, "", 5)),
       "result family does not match the requested decoder"},
      {"geometry family", gzip(numeric_frame(1, 1, Dtype::F32, ok_values, {true}, "", 1)),
       "result family does not match the requested decoder"},
      {"bad frame version", gzip(std::string("QLBF\r\n\x1A\n\x02", 9) + std::string(23, '\0')), ""},
      {"grid contract", gzip(numeric_frame(1, 1, Dtype::F32, le<float>({0}), {false, true})),
       "validity bitmap length or trailing bits are invalid"},
      {"categorical contract", gzip(categorical_frame(1, 1, R"(["a"])", {3}, {true})),
       "categorical dictionary or code is invalid"},
      {"too many cells", gzip(numeric_frame(4097, 4097, Dtype::U8, "", {})), "result shape or length exceeds its bound"},
  };
  for (const auto& c : cases) {
    auto t = agt::decode_tile(c.archive);
    ASSERT_FALSE(t.has_value()) << c.name;
    // An empty expected reason checks only that decoding fails.
    if (!c.reason.empty()) {
      EXPECT_EQ(t.error(), c.reason) << c.name;
    }
  }
}

}  // namespace
