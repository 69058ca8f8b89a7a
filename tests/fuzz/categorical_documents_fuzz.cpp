// libFuzzer target: the documents of the category functions and the area normalisation on
// arbitrary text. The readers fail whenever the tree reader fails (a type fault may come first), or the
// shape is wrong; the label list gives a map text that is valid JSON; a read legend or label
// document normalises without fault when the counts agree, every value NaN or a legend index.
//
// Built by tests/fuzz/run_all.sh (any seconds, any work dir, target categorical_documents_fuzz).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/area_categorical/area_categorical.hpp"
#include "ql_geo/area_categorical/documents.hpp"
#include "ql_geo/tiling/categorical/documents.hpp"

using namespace ql_geo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = ql_base::json::parse(text);

  auto map = tiling::categorical::build_cat_map_json(text);
  if (!tree && map) std::abort();
  if (map && !ql_base::json::parse(*map)) std::abort();

  // The text as grid and as map at once, split at its middle.
  (void)tiling::categorical::encode_categorical_grid_json(text.substr(0, size / 2), text.substr(size / 2));

  auto legends = area_categorical::read_string_arrays(text);
  if (!tree && legends) std::abort();
  if (legends) {
    const std::size_t tiles = legends->size(), cells = 3;
    std::vector<std::uint8_t> bytes(tiles * cells);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
    std::vector<std::uint32_t> slots(tiles);
    for (std::size_t i = 0; i < tiles; ++i) slots[i] = static_cast<std::uint32_t>(tiles - 1 - i);
    area_categorical::Inputs in;
    in.dense_values = bytes;
    in.dense_legends = *legends;
    in.dense_positions = slots;
    in.tile_count = tiles;
    in.tile_cells = cells;
    auto out = area_categorical::normalize_categorical_mixed(in);
    if (!out) std::abort();
    for (double v : out->values)
      if (!std::isnan(v) && (v < 0 || v >= static_cast<double>(out->legend.size()))) std::abort();
  }

  auto labels = area_categorical::read_label_arrays(text);
  if (!tree && labels) std::abort();
  if (labels && !labels->tiles.empty()) {
    area_categorical::Inputs in;
    in.label_tiles = &*labels;
    std::vector<std::uint32_t> slots(labels->tiles.size());
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<std::uint32_t>(i);
    in.label_positions = slots;
    in.tile_count = slots.size();
    in.tile_cells = labels->tiles[0].size();
    auto out = area_categorical::normalize_categorical_mixed(in);
    const bool even = std::all_of(labels->tiles.begin(), labels->tiles.end(),
                                  [&](const auto& t) { return t.size() == in.tile_cells; });
    if (in.tile_cells > 0 && out.has_value() != even) std::abort();
  }
  return 0;
}
