#include "ql_geo/tiling/merge_smart/merge_smart.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <numeric>

#include "ql_base/le/le.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/tiling/grid/grid.hpp"
#include "ql_geo/tiling/grid/wire.hpp"
#include "ql_geo/tiling/merge/merge.hpp"
#include "ql_geo/tiling/merge/tile_records.hpp"

namespace ql_geo::tiling::merge_smart {

namespace {

constexpr double kDegToRad = 0.017453292519943295;

// The smaller of two values, a NaN on either side winning: a bearing that is not finite makes
// every bound NaN, and the fetch must then come out as 0, not as the 2N cap.
inline double min_nan(double a, double b) { return (a < b || a != a) ? a : b; }

}  // namespace

void tile_reliability_rows(std::uint64_t n, const ReliabilityParams& params, std::uint64_t first_row,
                           std::uint64_t end_row, double* out) {
  const double theta = params.wind_direction_deg * kDegToRad;
  const double s = std::sin(theta), c = std::cos(theta);
  const double nd = static_cast<double>(n);
  // The test on the sine comes first, so at most one component is dropped.
  const bool use_s = !(std::fabs(s) < 1e-6);
  const bool use_c = use_s ? !(std::fabs(c) < 1e-6) : true;
  const double cap = 2.0 * nd;
  const double mid = params.fetch_mid_fraction * nd;
  const bool radial = params.radius > 0.0 && params.falloff > 0.0;
  const double centre = nd * 0.5;
  for (std::uint64_t r = first_row; r < end_row; ++r) {
    const double rc = static_cast<double>(r) + 0.5;
    double ty = 0.0;
    if (use_c) ty = c > 0.0 ? (nd - rc) / c : rc / (-c);
    const double dy = static_cast<double>(r) - centre;
    for (std::uint64_t k = 0; k < n; ++k) {
      const double kc = static_cast<double>(k) + 0.5;
      double fetch = cap;
      if (use_s) fetch = min_nan(s > 0.0 ? (nd - kc) / s : kc / (-s), fetch);
      if (use_c) fetch = min_nan(ty, fetch);
      fetch = fetch > 0.0 ? fetch : 0.0;
      const double z = (fetch - mid) / params.fetch_scale;
      double sigma;
      if (z >= 0.0) {
        sigma = 1.0 / (1.0 + std::exp(-z));
      } else {
        const double e = std::exp(z);
        sigma = e / (1.0 + e);
      }
      double rel = 0.01 + 0.99 * sigma;
      if (radial) {
        const double dx = static_cast<double>(k) - centre;
        const double d = std::sqrt(dx * dx + dy * dy);
        const double f = std::min(1.0, std::max(0.0, (params.radius - d) / params.falloff));
        rel = rel * f;
      }
      out[(r - first_row) * n + k] = rel;
    }
  }
}

std::vector<double> tile_reliability_mask(std::uint64_t n, const ReliabilityParams& params) {
  std::vector<double> mask(static_cast<std::size_t>(n * n));
  tile_reliability_rows(n, params, 0, n, mask.data());
  return mask;
}

std::vector<double> l1_distance_to_false(std::span<const std::uint8_t> mask, std::size_t rows, std::size_t cols) {
  std::vector<double> d;
  d.reserve(rows * cols);
  ql_base::parallel::prefault(d.data(), rows * cols * sizeof(double));  // large lists: pages mapped in pieces
  d.resize(rows * cols);
  const double far = static_cast<double>(rows + cols + 1);
  for (std::size_t i = 0; i < rows * cols; ++i) d[i] = mask[i] != 0 ? far : 0.0;
  for (std::size_t r = 0; r < rows; ++r) {
    double* row = d.data() + r * cols;
    for (std::size_t c = 1; c < cols; ++c) row[c] = std::min(row[c], row[c - 1] + 1.0);
    for (std::size_t c = cols - 1; c-- > 0;) row[c] = std::min(row[c], row[c + 1] + 1.0);
  }
  if (rows == 1) return d;
  // The column passes, a whole row at a time: each column sees the same steps as on its own.
  for (std::size_t r = 1; r < rows; ++r) {
    const double* up = d.data() + (r - 1) * cols;
    double* row = d.data() + r * cols;
    for (std::size_t c = 0; c < cols; ++c) row[c] = std::min(row[c], up[c] + 1.0);
  }
  for (std::size_t r = rows - 1; r-- > 0;) {
    const double* down = d.data() + (r + 1) * cols;
    double* row = d.data() + r * cols;
    for (std::size_t c = 0; c < cols; ++c) row[c] = std::min(row[c], down[c] + 1.0);
  }
  return d;
}

std::expected<std::string, std::string> merge_tiles_directional_json(std::string_view tiles_json,
                                                                     std::uint64_t num_rows, std::uint64_t num_cols,
                                                                     std::uint64_t inference_size_cells,
                                                                     std::uint64_t step_cells,
                                                                     double wind_direction_deg) {
  const std::uint64_t N = inference_size_cells, n = step_cells, m = (N - n) / 2;
  struct Placed {
    std::uint64_t row;
    std::uint64_t col;
    std::string_view data_bin;
  };
  // First pass: every record checked in array order; only its place and text are kept, the
  // cells are decoded again in the second pass (a tile's cells are never all held at once).
  std::vector<Placed> tiles;
  std::deque<std::string> owned;  // texts written with escapes, decoded
  std::vector<std::uint8_t> scratch;
  auto read = merge::read_checked_tiles(tiles_json, num_rows, num_cols, N, scratch, [&](const merge::CheckedTile& t) {
    std::string_view text = t.data_bin;
    const bool in_document =
        text.data() >= tiles_json.data() && text.data() + text.size() <= tiles_json.data() + tiles_json.size();
    if (!in_document) text = owned.emplace_back(text);
    tiles.push_back({t.row, t.col, text});
  });
  if (!read) return std::unexpected(std::move(read.error()));

  std::uint64_t H = 0, W = 0;
  const std::string overflow = grid::SizeOverflow{}.message();
  if (__builtin_mul_overflow(num_rows, n, &H) || __builtin_mul_overflow(num_cols, n, &W))
    return std::unexpected(overflow);
  // The text holds about 5.4 bytes per cell, the window 12 (score and value).
  const auto cells = grid::cell_count(H, W, tiles.empty() ? 6 : 12);
  if (!cells) return std::unexpected(overflow);
  if (tiles.empty()) {
    std::vector<std::uint32_t> nan(*cells, grid::kQuietNaN);
    return grid::wire_json_f32(H, W, nan);
  }

  const std::vector<double> mask = tile_reliability_mask(N, ReliabilityParams::for_bearing(wind_direction_deg));
  std::vector<std::size_t> order(tiles.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return tiles[a].row != tiles[b].row ? tiles[a].row < tiles[b].row : tiles[a].col < tiles[b].col;
  });

  // Only the H × W output window is ever read: output cell (y, x) is footprint cell
  // (y + m, x + m), so the best score and the chosen value are kept for that window alone.
  // Both windows are fresh memory: their pages are mapped in large pieces before the fill, so a
  // large area pays a system call per piece instead of a fault per page.
  std::vector<double> best;
  best.reserve(*cells);
  ql_base::parallel::prefault(best.data(), *cells * sizeof(double));
  best.assign(*cells, -std::numeric_limits<double>::infinity());
  std::vector<std::uint32_t> value;
  value.reserve(*cells);
  ql_base::parallel::prefault(value.data(), *cells * sizeof(std::uint32_t));
  value.assign(*cells, grid::kQuietNaN);
  const double no_score = -std::numeric_limits<double>::infinity();
  for (std::size_t idx : order) {
    const Placed& t = tiles[idx];
    auto bytes = grid::decode_f32_bytes(t.data_bin, N, N, scratch);  // decoded once before: cannot fail
    const std::uint8_t* src = bytes->data();
    // Tile cell (i, k) lands on output cell (row × n + i − m, col × n + k − m).
    const std::uint64_t top = t.row * n, left = t.col * n;
    const std::uint64_t i_lo = top < m ? m - top : 0, i_hi = std::min<std::uint64_t>(N, H + m - top);
    const std::uint64_t k_lo = left < m ? m - left : 0, k_hi = std::min<std::uint64_t>(N, W + m - left);
    if (i_hi <= i_lo || k_hi <= k_lo) continue;
    for (std::uint64_t i = i_lo; i < i_hi; ++i) {
      const double* score_row = mask.data() + i * N + k_lo;
      const std::uint8_t* cell_row = src + (i * N + k_lo) * 4;
      const std::uint64_t at = (top + i - m) * W + (left + k_lo - m);
      double* best_row = best.data() + at;
      std::uint32_t* value_row = value.data() + at;
      for (std::uint64_t k = 0; k < k_hi - k_lo; ++k) {
        const std::uint32_t bits = ql_base::le::load<std::uint32_t>(cell_row + 4 * k);
        const bool finite = (bits & 0x7F800000u) != 0x7F800000u;
        const double score = finite ? score_row[k] : no_score;
        const bool take = score > best_row[k];
        best_row[k] = take ? score : best_row[k];
        value_row[k] = take ? bits : value_row[k];
      }
    }
  }
  std::vector<double>().swap(best);
  return grid::wire_json_f32(H, W, value);
}

}  // namespace ql_geo::tiling::merge_smart
