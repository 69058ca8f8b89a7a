// The centre-crop tile merge: every tile of an area's tile grid is N × N cells and neighbours
// overlap, because the grid advances by n cells; each tile gives only its central n × n cells,
// laid edge to edge, later tiles on top wherever they hold a value.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ql_geo/tiling/grid/grid.hpp"

namespace ql_geo::tiling::merge {

// The error of the tile merges. Every field is an unsigned 64-bit count.
class MergeError {
 public:
  enum class Kind : std::uint8_t { EmptyTileGrid, WrongTileShape, TileOutsideGrid, SizeOverflow };

  static MergeError empty_tile_grid(std::uint64_t num_rows, std::uint64_t num_cols) {
    return {Kind::EmptyTileGrid, {num_rows, num_cols, 0, 0, 0}};
  }
  static MergeError wrong_tile_shape(std::uint64_t row, std::uint64_t col, std::uint64_t rows, std::uint64_t cols,
                                     std::uint64_t expected) {
    return {Kind::WrongTileShape, {row, col, rows, cols, expected}};
  }
  static MergeError tile_outside_grid(std::uint64_t row, std::uint64_t col, std::uint64_t num_rows,
                                      std::uint64_t num_cols) {
    return {Kind::TileOutsideGrid, {row, col, num_rows, num_cols, 0}};
  }
  // The merged grid's cell count or byte size beyond what a buffer can hold.
  static MergeError size_overflow() { return {Kind::SizeOverflow, {0, 0, 0, 0, 0}}; }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;
  friend bool operator==(const MergeError&, const MergeError&) = default;

 private:
  MergeError(Kind kind, std::array<std::uint64_t, 5> v) : kind_(kind), v_(v) {}
  Kind kind_;
  std::array<std::uint64_t, 5> v_;
};

// One tile of the merge: its place in the tile grid and its cells.
struct PlacedGrid {
  std::uint64_t row;
  std::uint64_t col;
  grid::Grid grid;
};

// The merged grid of num_rows × n rows and num_cols × n columns, tiles applied in list order.
// N = inference_size_cells, n = step_cells, 1 <= n <= N (the tiling preset's invariant). A tile
// whose shape is not N × N, or whose place lies outside the tile grid, is refused.
std::expected<grid::Grid, MergeError> merge_tiles(std::span<const PlacedGrid> tiles, std::uint64_t num_rows,
                                                  std::uint64_t num_cols, std::uint64_t inference_size_cells,
                                                  std::uint64_t step_cells);

}  // namespace ql_geo::tiling::merge
