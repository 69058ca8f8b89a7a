/*
 * Lays each tile's central crop into one grid. merge_tiles checks the tile grid and the output
 * size, then fills the output with quiet NaN. It then takes each tile in list order, checks its
 * shape and place, and copies its n × n centre row by row, skipping NaN source cells. MergeError
 * carries up to five counts, which message() renders by kind.
 */
#include "ql_geo/tiling/merge/merge.hpp"

#include <bit>
#include <cstring>

#include "ql_base/le/le.hpp"

namespace ql_geo::tiling::merge {

namespace {

std::string dec(std::uint64_t v) { return std::to_string(v); }

// (N - n) / 2: the rows and columns a crop leaves on each side.
constexpr std::uint64_t margin(std::uint64_t n_tile, std::uint64_t n_step) { return (n_tile - n_step) / 2; }

}  // namespace

std::string MergeError::message() const {
  switch (kind_) {
    case Kind::EmptyTileGrid:
      return "num_rows and num_cols must be >= 1, got (" + dec(v_[0]) + ", " + dec(v_[1]) + ")";
    case Kind::WrongTileShape:
      return "tile (" + dec(v_[0]) + ", " + dec(v_[1]) + ") grid shape " + dec(v_[2]) + "x" + dec(v_[3]) + " != (" +
             dec(v_[4]) + ", " + dec(v_[4]) + ")";
    case Kind::TileOutsideGrid:
      return "tile (" + dec(v_[0]) + ", " + dec(v_[1]) + ") is outside the " + dec(v_[2]) + "x" + dec(v_[3]) +
             " tile grid";
    case Kind::SizeOverflow:
      return grid::SizeOverflow{}.message();
  }
  return {};
}

std::expected<grid::Grid, MergeError> merge_tiles(std::span<const PlacedGrid> tiles, std::uint64_t num_rows,
                                                  std::uint64_t num_cols, std::uint64_t inference_size_cells,
                                                  std::uint64_t step_cells) {
  if (num_rows == 0 || num_cols == 0) return std::unexpected(MergeError::empty_tile_grid(num_rows, num_cols));
  const std::uint64_t N = inference_size_cells, n = step_cells;
  std::uint64_t H = 0, W = 0;
  // H and W are the merged size in cells; __builtin_mul_overflow turns a product beyond 64 bits
  // into an error instead of a wrapped size.
  if (__builtin_mul_overflow(num_rows, n, &H) || __builtin_mul_overflow(num_cols, n, &W))
    return std::unexpected(MergeError::size_overflow());
  const auto cells = grid::cell_count(H, W, sizeof(double));
  if (!cells) return std::unexpected(MergeError::size_overflow());
  grid::Grid out;
  out.rows = H;
  out.cols = W;
  out.cells.assign(*cells, std::bit_cast<float>(grid::kQuietNaN));
  // Example: N = 5 and n = 3 give m = 1, so each tile reads source rows and columns 1 to 3. For a
  // tile at place (1, 2), these land at output rows 3 to 5 and columns 6 to 8.
  const std::uint64_t m = margin(N, n);
  for (const PlacedGrid& t : tiles) {
    if (t.grid.rows != N || t.grid.cols != N)
      return std::unexpected(MergeError::wrong_tile_shape(t.row, t.col, t.grid.rows, t.grid.cols, N));
    // The caller's checks keep places inside the grid; a place outside would write out of it.
    if (t.row >= num_rows || t.col >= num_cols)
      return std::unexpected(MergeError::tile_outside_grid(t.row, t.col, num_rows, num_cols));
    // This check comes before any copy because the loops below index the tile's cells through N
    // with no further bounds check.
    if (t.grid.cells.size() != N * N) return std::unexpected(MergeError::wrong_tile_shape(t.row, t.col, t.grid.rows, t.grid.cols, N));
    for (std::uint64_t i = 0; i < n; ++i) {
      const double* src = t.grid.cells.data() + (m + i) * N + m;
      double* dst = out.cells.data() + (t.row * n + i) * W + t.col * n;
      // src[k] == src[k] is false only for NaN, so a tile's empty cell keeps what an earlier tile
      // wrote.
      for (std::uint64_t k = 0; k < n; ++k)
        if (src[k] == src[k]) dst[k] = src[k];
    }
  }
  return out;
}

}  // namespace ql_geo::tiling::merge
