// Categorical tiles of an area brought onto one legend: the labels the cells really use,
// numbered by the canonical category mapping, and every cell rewritten as its label's index
// (NaN for no label). Dense tiles carry one byte per cell indexing their own legend; label
// tiles carry a label (or none) per cell. The output is the tiles' cells slot after slot.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/area_merge/dense_area_grid_error.hpp"

namespace ql_geo::area_categorical {

// Label tiles as read: every distinct text once, each cell the id of its text or kNoLabel (a
// null cell). The empty text may be a text; it is never observed.
struct LabelTiles {
  static constexpr std::uint32_t kNoLabel = 0xFFFFFFFFu;
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint32_t>> tiles;
};

struct Inputs {
  std::span<const std::uint8_t> dense_values;             // dense tiles' bytes, tile after tile
  std::span<const std::vector<std::string>> dense_legends;  // one legend per dense tile
  std::span<const std::uint32_t> dense_positions;
  const LabelTiles* label_tiles = nullptr;                  // may be null: no label tiles
  std::span<const std::uint32_t> label_positions;
  std::uint64_t tile_count = 0;
  std::uint64_t tile_cells = 0;
};

// Everything but the values: the rules checked, the area legend and each tile's lookup table.
struct Plan {
  std::vector<std::string> legend;
  std::vector<std::array<double, 256>> dense_tables;  // byte → index or NaN, per dense tile
  std::vector<double> label_values;                   // text id → index or NaN
  std::size_t value_count = 0;                        // tile_count × tile_cells
};

// Rules of the normalisation in order (size, overflow, coverage, legend count, lengths, slots),
// then the legend of the observed labels and the tables. Dense tiles are scanned on the pool.
std::expected<Plan, area_merge::DenseAreaGridError> plan(const Inputs& in);

// Writes the value_count output values: NaN first, then every tile's cells through its table.
// Tiles are written on the pool, each into its own slot.
void fill(const Plan& plan, const Inputs& in, std::span<double> out);

struct Normalized {
  std::vector<double> values;
  std::vector<std::string> legend;
};

// plan and fill into a new list.
std::expected<Normalized, area_merge::DenseAreaGridError> normalize_categorical_mixed(const Inputs& in);

}  // namespace ql_geo::area_categorical
