#include "ql_geo/tiling/tile_index/tile_index.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace ql_geo::tiling::tile_index {
namespace {

struct Range {
  std::uint64_t lo;
  std::uint64_t hi;
};

// One axis of the window: floor of the low edge and ceil of the high edge in lattice steps,
// widened by one step on each side and clamped to [0, max].
std::optional<Range> axis(double lo_edge, double hi_edge, double inference, double margin, double origin, double step,
                          std::uint64_t max) {
  const double a = std::floor((((lo_edge - inference) - margin) - origin) / step);
  const double b = std::ceil(((hi_edge + margin) - origin) / step);
  if (std::isnan(a) || std::isnan(b)) return std::nullopt;
  const std::int64_t hi_signed = static_cast<std::int64_t>(std::clamp(b, -1e18, 1e18)) + 1;
  if (hi_signed < 0) return std::nullopt;
  const std::uint64_t hi = std::min(static_cast<std::uint64_t>(hi_signed), max);
  const std::int64_t lo_signed = static_cast<std::int64_t>(std::clamp(a, -1e18, 1e18)) - 1;
  if (lo_signed > 0 && static_cast<std::uint64_t>(lo_signed) > hi) return std::nullopt;
  return Range{lo_signed < 0 ? 0 : static_cast<std::uint64_t>(lo_signed), hi};
}

}  // namespace

TileGridIndex TileGridIndex::with_margin(std::span<const tiles::TileEntry> tiles, double inference_size_m,
                                         double step_m, double margin_m) {
  TileGridIndex ix;
  ix.positions_.reserve(tiles.size());
  for (std::size_t p = 0; p < tiles.size(); ++p) {
    ix.positions_[RowCol{tiles[p].row, tiles[p].col}] = p;
    ix.max_row_ = std::max(ix.max_row_, tiles[p].row);
    ix.max_col_ = std::max(ix.max_col_, tiles[p].col);
  }
  ix.step_m_ = step_m;
  ix.origin_m_ = step_m * 0.5 - 0.5 * inference_size_m;
  ix.inference_size_m_ = inference_size_m;
  ix.margin_m_ = margin_m;
  ix.finish();
  return ix;
}

TileGridIndex TileGridIndex::with_margin(std::span<const RowCol> tiles, double inference_size_m, double step_m,
                                         double margin_m) {
  TileGridIndex ix;
  ix.positions_.reserve(tiles.size());
  for (std::size_t p = 0; p < tiles.size(); ++p) {
    ix.positions_[tiles[p]] = p;
    ix.max_row_ = std::max(ix.max_row_, tiles[p].row);
    ix.max_col_ = std::max(ix.max_col_, tiles[p].col);
  }
  ix.step_m_ = step_m;
  ix.origin_m_ = step_m * 0.5 - 0.5 * inference_size_m;
  ix.inference_size_m_ = inference_size_m;
  ix.margin_m_ = margin_m;
  ix.finish();
  return ix;
}

void TileGridIndex::finish() {
  by_cell_.reserve(positions_.size());
  for (const auto& [k, p] : positions_) by_cell_.push_back(Cell{k.row, k.col, p});
  std::sort(by_cell_.begin(), by_cell_.end(),
            [](const Cell& a, const Cell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
  // A grid of rows x columns is held densely when that array is at most a few times the tile
  // count (an area's tiles fill most of their bounding rows and columns); a sparse or far-flung
  // grid keeps the hash map alone.
  if (by_cell_.empty() || max_row_ >= (std::uint64_t{1} << 20) || max_col_ >= (std::uint64_t{1} << 20)) return;
  const std::uint64_t cells = (max_row_ + 1) * (max_col_ + 1);
  if (cells > 4 * by_cell_.size() + 256) return;
  dense_.assign(cells, kNoTile);
  for (const Cell& c : by_cell_) dense_[c.row * (max_col_ + 1) + c.col] = c.position;
}

void TileGridIndex::candidates_into(double x_min, double x_max, double y_min, double y_max,
                                    std::vector<std::size_t>& out) const {
  out.clear();
  const auto cols = axis(x_min, x_max, inference_size_m_, margin_m_, origin_m_, step_m_, max_col_);
  if (!cols) return;
  const auto rows = axis(y_min, y_max, inference_size_m_, margin_m_, origin_m_, step_m_, max_row_);
  if (!rows) return;
  if (positions_.empty()) return;
  // A window wider than the tile list (rows and columns are any u64, bounds may be huge) is
  // answered from the stored cells instead: the same positions, in the same row-major order.
  const unsigned __int128 window = static_cast<unsigned __int128>(rows->hi - rows->lo + 1) *
                                   static_cast<unsigned __int128>(cols->hi - cols->lo + 1);
  if (window > by_cell_.size()) {
    for (const Cell& c : by_cell_)
      if (c.row >= rows->lo && c.row <= rows->hi && c.col >= cols->lo && c.col <= cols->hi) out.push_back(c.position);
    return;
  }
  if (!dense_.empty()) {
    // The window is clamped to [0, max_row] x [0, max_col], so every cell is inside the array.
    const std::uint64_t width = max_col_ + 1;
    for (std::uint64_t r = rows->lo; r <= rows->hi; ++r)
      for (std::uint64_t c = cols->lo; c <= cols->hi; ++c)
        if (const std::size_t p = dense_[r * width + c]; p != kNoTile) out.push_back(p);
    return;
  }
  for (std::uint64_t r = rows->lo; r <= rows->hi; ++r)
    for (std::uint64_t c = cols->lo; c <= cols->hi; ++c)
      if (auto it = positions_.find(RowCol{r, c}); it != positions_.end()) out.push_back(it->second);
}

}  // namespace ql_geo::tiling::tile_index
