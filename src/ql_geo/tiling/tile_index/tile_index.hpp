// Which tiles a box can reach, without testing every tile: the tiles sit on a lattice of pitch
// step_m, so a box maps to a small window of rows and columns whose cells are looked up. The
// answer is a superset; callers apply the strict overlap test to each candidate.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "ql_geo/tiling/tiles/tiles.hpp"

namespace ql_geo::tiling::tile_index {

struct RowCol {
  std::uint64_t row;
  std::uint64_t col;
  friend bool operator==(const RowCol&, const RowCol&) = default;
};

struct RowColHash {
  std::size_t operator()(const RowCol& k) const noexcept {
    std::uint64_t h = k.row * 0x9E3779B97F4A7C15ull ^ (k.col + 0x632BE59BD9B4E019ull + (k.row << 6) + (k.row >> 2));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
};

class TileGridIndex {
 public:
  // A later entry with the same (row, col) replaces the earlier one. Nothing fails.
  static TileGridIndex with_margin(std::span<const tiles::TileEntry> tiles, double inference_size_m, double step_m,
                                   double margin_m);
  static TileGridIndex with_margin(std::span<const RowCol> tiles, double inference_size_m, double step_m,
                                   double margin_m);

  // Empties `out`, then appends the positions of the tiles whose squares (inference square grown
  // by the margin) may overlap [x_min, y_min, x_max, y_max], row-major from the south-west, each
  // once. A NaN bound gives nothing; huge or infinite bounds give at most every tile.
  void candidates_into(double x_min, double x_max, double y_min, double y_max, std::vector<std::size_t>& out) const;

  std::size_t size() const noexcept { return by_cell_.size(); }
  std::uint64_t max_row() const noexcept { return max_row_; }
  std::uint64_t max_col() const noexcept { return max_col_; }

 private:
  struct Cell {
    std::uint64_t row;
    std::uint64_t col;
    std::size_t position;
  };
  void finish();

  std::unordered_map<RowCol, std::size_t, RowColHash> positions_;
  std::vector<Cell> by_cell_;  // the same cells, row-major, for windows wider than the tile list
  // The same cells as a row-major array over [0, max_row] x [0, max_col] (kNoTile where no tile
  // sits) when the grid is compact enough for it: most lookups then cost one load, not a hash.
  static constexpr std::size_t kNoTile = static_cast<std::size_t>(-1);
  std::vector<std::size_t> dense_;
  double step_m_ = 0.0;
  double origin_m_ = 0.0;
  double inference_size_m_ = 0.0;
  double margin_m_ = 0.0;
  std::uint64_t max_row_ = 0;
  std::uint64_t max_col_ = 0;
};

}  // namespace ql_geo::tiling::tile_index
