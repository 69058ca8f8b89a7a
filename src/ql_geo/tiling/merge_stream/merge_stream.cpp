/*
 * Splits the merged output into blocks and builds the data a block pass shares: tile places sorted
 * by (row, col), the reliability mask, and, in blend mode, one convolution plan. prepare must run
 * first. For each block, window_of maps the block onto footprint coordinates, tiles_meeting finds
 * the tiles covering that window, and blend_block mixes each selected value with a wind-shaped
 * average of its valued neighbours. blend_may_change is a cheap test on a core selection that a
 * caller can use before blending.
 */
#include "ql_geo/tiling/merge_stream/merge_stream.hpp"

#include "ql_geo/tiling/merge_smart/merge_smart.hpp"

namespace ql_geo::tiling::merge_stream {

namespace {

constexpr double kDegToRad = 0.017453292519943295;

// Rounds up and needs b ≠ 0. For example, 10 and 4 give 3.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

}  // namespace

// Blocks are sized evenly: first the count per axis, ceil(rows / b), then the size, ceil(rows /
// count). For example, rows 100 with block 64 gives 2 blocks of 50, not 64 and 36. A block of 0 is
// treated as 1, and an empty grid returns g unchanged.
BlockGrid block_grid(std::uint64_t rows, std::uint64_t cols, std::uint64_t block) {
  BlockGrid g;
  if (rows == 0 || cols == 0) return g;
  const std::uint64_t b = std::max<std::uint64_t>(block, 1);
  g.rows = rows;
  g.cols = cols;
  g.block_rows = ceil_div(rows, ceil_div(rows, b));
  g.block_cols = ceil_div(cols, ceil_div(cols, b));
  g.per_row = ceil_div(cols, g.block_cols);
  g.count = static_cast<std::size_t>(ceil_div(rows, g.block_rows) * g.per_row);
  return g;
}

std::vector<Block> block_list(std::uint64_t rows, std::uint64_t cols, std::uint64_t block) {
  const BlockGrid g = block_grid(rows, cols, block);
  std::vector<Block> out;
  out.reserve(g.count);
  for (std::size_t i = 0; i < g.count; ++i) out.push_back(g.at(i));
  return out;
}

// Builds a normalised Gaussian centred at (24, 24), with exp(−across²/8) giving σ = 2 across the
// bearing and exp(−along²/128) giving σ = 8 along it. The +6 moves the peak to offset −6 along
// (sin θ, cos θ) in (column, row).
std::vector<double> wind_kernel(double wind_direction_deg) {
  const double theta = wind_direction_deg * kDegToRad;
  const double sw = std::sin(theta), cw = std::cos(theta);
  std::vector<double> k(fft_conv::kKernelSide * fft_conv::kKernelSide);
  for (std::size_t a = 0; a < fft_conv::kKernelSide; ++a)
    for (std::size_t b = 0; b < fft_conv::kKernelSide; ++b) {
      const double dy = static_cast<double>(a) - 24.0, dx = static_cast<double>(b) - 24.0;
      const double along = (sw * dx + cw * dy) + 6.0;
      const double across = sw * dy - cw * dx;
      k[a * fft_conv::kKernelSide + b] = std::exp(-0.125 * (across * across) + (-0.0078125) * (along * along));
    }
  // Because the weights sum to 1, convolving a constant field away from its edges leaves the
  // constant unchanged.
  double sum = 0.0;
  for (double v : k) sum += v;
  for (double& v : k) v = v / sum;
  return k;
}

namespace detail {

Prepared prepare(std::span<const TilePlace> tiles, const Layout& layout, double wind_direction_deg, Mode mode,
                 std::uint64_t block) {
  Prepared p;
  p.layout = layout;
  // A bearing that is not finite forces Select mode, so no plan is built for it.
  p.mode = std::isfinite(wind_direction_deg) ? mode : Mode::Select;
  p.order.resize(tiles.size());
  std::iota(p.order.begin(), p.order.end(), std::size_t{0});
  // The sort is stable, so tiles at the same place keep their array order; p.order maps each
  // sorted position back to its input index.
  std::stable_sort(p.order.begin(), p.order.end(), [&](std::size_t a, std::size_t b) {
    return tiles[a].row != tiles[b].row ? tiles[a].row < tiles[b].row : tiles[a].col < tiles[b].col;
  });
  p.sorted.reserve(tiles.size());
  for (std::size_t t : p.order) p.sorted.push_back(tiles[t]);
  p.blocks = block_grid(layout.num_rows * layout.step_cells, layout.num_cols * layout.step_cells, block);
  // The mask in bands of rows and (blend only) the plan, for the largest window, which is the
  // first block's: independent pieces, made side by side on the pool.
  const std::uint64_t U = layout.tile_cells;
  constexpr std::uint64_t kMaskBand = 32;
  const std::size_t bands = static_cast<std::size_t>((U + kMaskBand - 1) / kMaskBand);
  const bool plan = p.mode == Mode::Blend && p.blocks.count != 0;
  const auto params = merge_smart::ReliabilityParams::for_bearing(wind_direction_deg);
  // The mask is sized before the parallel loop, so each band writes its own rows with no
  // reallocation.
  p.mask.resize(static_cast<std::size_t>(U * U));
  // Indexes below `bands` each fill 32 mask rows, and the one extra index, present only when a
  // plan is needed, builds the plan sized for a block plus a halo on each side.
  ql_base::parallel::for_each_index(bands + (plan ? 1 : 0), [&](std::size_t i) {
    if (i < bands) {
      const std::uint64_t r0 = i * kMaskBand, r1 = std::min(U, r0 + kMaskBand);
      merge_smart::tile_reliability_rows(U, params, r0, r1, p.mask.data() + r0 * U);
      return;
    }
    const std::vector<double> kernel = wind_kernel(wind_direction_deg);
    p.plan = std::make_unique<fft_conv::Conv2dPlan>(kernel, p.blocks.block_rows + 2 * kHalo,
                                                    p.blocks.block_cols + 2 * kHalo);
  });
  return p;
}

// Output cell (y, x) is footprint cell (y + crop, x + crop), with crop = (U − S) / 2. For example,
// U = 512 and S = 256 give crop 128, so a block at row 0 with halo h starts at row 128 − h; a halo
// larger than crop makes the start negative.
Window window_of(const Prepared& p, const Block& b) {
  const std::uint64_t halo = p.mode == Mode::Blend ? kHalo : 0;
  const auto crop = static_cast<std::int64_t>((p.layout.tile_cells - p.layout.step_cells) / 2);
  Window w;
  w.halo = halo;
  w.row0 = static_cast<std::int64_t>(b.row0) + crop - static_cast<std::int64_t>(halo);
  w.col0 = static_cast<std::int64_t>(b.col0) + crop - static_cast<std::int64_t>(halo);
  w.rows = b.rows + 2 * halo;
  w.cols = b.cols + 2 * halo;
  return w;
}

// Gives the same mapping as window_of but with no halo, whatever the mode.
Window core_of(const Prepared& p, const Block& b) {
  const auto crop = static_cast<std::int64_t>((p.layout.tile_cells - p.layout.step_cells) / 2);
  return Window{static_cast<std::int64_t>(b.row0) + crop, static_cast<std::int64_t>(b.col0) + crop,
                static_cast<std::size_t>(b.rows), static_cast<std::size_t>(b.cols), 0};
}

// For example, with U = 512, S = 256 and a window of rows 300..399, first is 0 because −211 ≤ 0
// and last is 399 / 256 = 1, so tile rows 0 and 1 qualify. A window starting at 600 gives first =
// ceil(89 / 256) = 1.
std::vector<std::size_t> tiles_meeting(const Prepared& p, const Window& w) {
  // Tile positions whose footprint [k·S, k·S + U) meets [lo, lo + n): k from the first with
  // k·S + U > lo through the last with k·S < lo + n.
  const auto U = static_cast<std::int64_t>(p.layout.tile_cells), S = static_cast<std::int64_t>(p.layout.step_cells);
  auto first = [&](std::int64_t lo) -> std::uint64_t {
    const std::int64_t from = lo - U + 1;  // k·S >= from
    return from <= 0 ? 0 : static_cast<std::uint64_t>((from + S - 1) / S);
  };
  auto last = [&](std::int64_t lo, std::size_t n) -> std::int64_t {
    const std::int64_t end = lo + static_cast<std::int64_t>(n) - 1;  // k·S <= end
    return end < 0 ? -1 : end / S;
  };
  std::vector<std::size_t> out;
  const std::int64_t row_last = last(w.row0, w.rows), col_last = last(w.col0, w.cols);
  // A window lying wholly before footprint 0 on either axis meets no tile.
  if (row_last < 0 || col_last < 0) return out;
  const std::uint64_t row_first = first(w.row0), col_first = first(w.col0);
  const auto rl = static_cast<std::uint64_t>(row_last), cl = static_cast<std::uint64_t>(col_last);
  if (col_first > cl) return out;
  auto before = [](const TilePlace& a, const TilePlace& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; };
  const auto end = p.sorted.end();
  // One search per tile row present in range, one more to reach its first column.
  auto it = std::lower_bound(p.sorted.begin(), end, TilePlace{row_first, 0}, before);
  while (it != end && it->row <= rl) {
    const std::uint64_t row = it->row;
    it = std::lower_bound(it, end, TilePlace{row, col_first}, before);
    for (; it != end && it->row == row && it->col <= cl; ++it)
      out.push_back(p.order[static_cast<std::size_t>(it - p.sorted.begin())]);
    // The tail of the row is skipped only when the loop stopped at a column past cl; otherwise
    // `it` already sits on the next row.
    if (it != end && it->row == row) it = std::lower_bound(it, end, TilePlace{row + 1, 0}, before);
  }
  return out;
}

// Reports true when some finite selected cell has hi > lo, or is a negative zero, which a blend
// could turn into +0. It ignores the distance to holes, so blend_block may still find no weight
// and return nullopt.
bool blend_may_change(const Selection& core) {
  for (std::size_t c = 0; c < core.sel.size(); ++c) {
    const double sel = core.sel[c];
    if (!std::isfinite(sel)) continue;
    if (core.hi[c] > core.lo[c] || (sel == 0.0 && std::signbit(sel))) return true;
  }
  return false;
}

std::optional<std::vector<double>> blend_block(const Prepared& p, const Window& w, const Block& b, Selection& s,
                                               bool always) {
  const std::size_t cells = w.rows * w.cols;
  // Holes: cells inside the extent without a value. Cells outside the extent are never holes.
  const Layout& l = p.layout;
  // The footprint extent is (num_rows − 1)·S + U. For example, 4 rows with S = 256 and U = 512
  // give 1280.
  const auto ext_rows = static_cast<std::int64_t>(l.num_rows * l.step_cells + l.tile_cells - l.step_cells);
  const auto ext_cols = static_cast<std::int64_t>(l.num_cols * l.step_cells + l.tile_cells - l.step_cells);
  std::vector<std::uint8_t> flags(cells);
  for (std::size_t r = 0; r < w.rows; ++r) {
    const std::int64_t gr = w.row0 + static_cast<std::int64_t>(r);
    const bool row_inside = gr >= 0 && gr < ext_rows;
    for (std::size_t c = 0; c < w.cols; ++c) {
      const std::int64_t gc = w.col0 + static_cast<std::int64_t>(c);
      const bool inside = row_inside && gc >= 0 && gc < ext_cols;
      // A flag of 0 marks a hole, so dist is each cell's city-block distance to the nearest hole,
      // or rows + cols + 1 when there is none.
      flags[r * w.cols + c] = !(inside && !std::isfinite(s.sel[r * w.cols + c]));
    }
  }
  const std::vector<double> dist = merge_smart::l1_distance_to_false(flags, w.rows, w.cols);
  std::vector<std::uint8_t>().swap(flags);
  // The weight is 0 within 3 cells of a hole and reaches full reach at 6 or more. For example, a
  // dist of 4.5 gives 0.5, and hi − lo = 0.25 gives spread 0.5, for a weight of 0.25.
  auto weight_at = [&](std::size_t at) {
    const double spread = 2.0 * (s.hi[at] - s.lo[at]);
    const double reach = (dist[at] - 3.0) / 3.0;
    return clamp01(spread) * clamp01(reach);
  };
  // With no weight anywhere every cell is sel × 1 + smooth × 0, which is sel again but for a
  // negative zero: the transforms are not needed.
  bool weighted = always;
  for (std::size_t r = 0; r < b.rows && !weighted; ++r)
    for (std::size_t c = 0; c < b.cols && !weighted; ++c) {
      const std::size_t at = (r + w.halo) * w.cols + c + w.halo;
      const double sel = s.sel[at];
      if (!std::isfinite(sel)) continue;
      weighted = weight_at(at) > 0.0 || (sel == 0.0 && std::signbit(sel));
    }
  if (!weighted) return std::nullopt;

  // The selection where it has a value, 0 elsewhere, and its indicator; the scores are done
  // with, so their storage takes the values.
  std::vector<double>& vals = s.best;
  std::vector<double> ind = fft_conv::mapped_list(cells, 0.0);
  for (std::size_t c = 0; c < cells; ++c) {
    const bool has = std::isfinite(s.sel[c]);
    vals[c] = has ? s.sel[c] : 0.0;
    ind[c] = has ? 1.0 : 0.0;
  }
  // The two convolutions are independent calls on the shared plan: run side by side.
  std::vector<double> num, den;
  // num convolves the values and den the indicator, so num / den averages only the cells that have
  // a value.
  ql_base::parallel::for_each_index(2, [&](std::size_t k) {
    if (k == 0)
      num = p.plan->convolve_same(vals, w.rows, w.cols);
    else
      den = p.plan->convolve_same(ind, w.rows, w.cols);
  });
  std::vector<double>().swap(ind);

  std::vector<double> out = fft_conv::mapped_list<double>(b.rows * b.cols, 0.0);
  for (std::size_t r = 0; r < b.rows; ++r)
    for (std::size_t c = 0; c < b.cols; ++c) {
      const std::size_t at = (r + w.halo) * w.cols + c + w.halo;
      const double sel = s.sel[at];
      double& o = out[r * b.cols + c];
      if (!std::isfinite(sel)) {
        o = sel;
        continue;
      }
      // A near-zero den means almost no kernel mass lands on valued cells, and such a cell keeps
      // sel.
      const double smooth = den[at] > 1e-9 ? num[at] / den[at] : std::numeric_limits<double>::quiet_NaN();
      if (!std::isfinite(smooth)) {
        o = sel;
        continue;
      }
      const double weight = weight_at(at);
      // For example, sel 2, smooth 4 and weight 0.25 give 2.5.
      o = sel * (1.0 - weight) + smooth * weight;
    }
  // Returns only the b.rows × b.cols core, with the halo dropped.
  return out;
}

}  // namespace detail

}  // namespace ql_geo::tiling::merge_stream
