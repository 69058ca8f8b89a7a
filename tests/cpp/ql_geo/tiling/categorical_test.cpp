/*
 * Checks the categorical helpers and their failure order. build_cat_map reduces labels to a legend
 * of distinct, non-empty labels in raw byte order, and cat_map_json writes given labels as escaped
 * JSON keys mapped to their float positions. LabelIndex hands out dense ids in first-insert order
 * that stay fixed as it grows. plan validates merge inputs rule by rule before
 * normalize_categorical_mixed joins per-tile legends into one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/area_categorical/area_categorical.hpp"
#include "ql_geo/tiling/categorical/categorical.hpp"

namespace {

namespace cat = ql_geo::tiling::categorical;
namespace ac = ql_geo::area_categorical;

TEST(CategoryMap, LegendOrderIsByteOrder) {
  const std::vector<std::string_view> labels = {"b", "", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "a", "b", "B", "ab", "a"};
  const auto legend = cat::build_cat_map(labels);
  const std::vector<std::string> want = {"B", "a", "ab", "b", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80"};
  // Duplicates collapse and "" is dropped. "B" precedes "a" because uppercase bytes are smaller,
  // and "a" precedes its extension "ab".
  EXPECT_EQ(legend, want);
  EXPECT_EQ(cat::cat_map_json(std::vector<std::string_view>{"a", "\x01\"", "\x7f"}),
            "{\"a\":0.0,\"\\u0001\\\"\":1.0,\"\x7f\":2.0}");
  EXPECT_EQ(cat::cat_map_json({}), "{}");
}

TEST(CategoryMap, IndexKeepsIdsThroughGrowth) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back("label" + std::to_string(i));
  cat::LabelIndex index;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(index.insert(texts[i]), static_cast<std::uint32_t>(i));
  EXPECT_EQ(index.size(), 5000u);
  EXPECT_EQ(index.find("label4999"), 4999u);
  // A label never inserted returns kNone, not an id.
  EXPECT_EQ(index.find("label5000"), cat::LabelIndex::kNone);
}

TEST(AreaCategorical, RulesInOrder) {
  using E = ql_geo::area_merge::DenseAreaGridError;
  const std::vector<std::vector<std::string>> legends = {{"a"}, {"b"}};
  const std::vector<std::uint8_t> bytes(10, 0);
  const std::vector<std::uint32_t> one = {0}, two = {0, 1}, dup = {1, 1};
  ac::Inputs in;
  in.dense_values = bytes;
  in.dense_legends = legends;
  // One position against two tiles is a coverage error, reported before the mismatch of two
  // legends for one tile.
  in.dense_positions = one;  // coverage (3) comes before legend count (4)
  in.tile_count = 2;
  in.tile_cells = 5;
  EXPECT_EQ(ac::plan(in).error(), E::tile_coverage());
  in.tile_count = 1;
  EXPECT_EQ(ac::plan(in).error(), E::legend_count());
  in.dense_positions = dup;
  in.tile_count = 2;
  // Two positions that repeat tile 1 still leave tile 0 uncovered.
  EXPECT_EQ(ac::plan(in).error(), E::tile_coverage());
  in.dense_positions = two;
  in.tile_cells = 4;
  // Ten bytes cannot fill 2 × 4 cells.
  EXPECT_EQ(ac::plan(in).error(), E::values_length(4));
  EXPECT_EQ(ac::plan(in).error().message(), "tile values length must equal tile count times 4");
  in.tile_cells = 5;
  auto out = ac::normalize_categorical_mixed(in);
  // With 2 × 5 = 10 cells, tile 0's zeros stay "a" (0) and tile 1's zeros map to "b", merged index
  // 1.
  ASSERT_TRUE(out);
  EXPECT_EQ(out->legend, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out->values, (std::vector<double>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
  in.tile_count = std::uint64_t{1} << 63;
  in.tile_cells = 4;
  // 2^63 × 4 exceeds 64 bits.
  EXPECT_EQ(ac::plan(in).error(), E::cell_count_overflow());
  in.tile_cells = 0;
  // A cell count of 0 is reported as a tile-size error.
  EXPECT_EQ(ac::plan(in).error(), E::tile_size());
}

}  // namespace
