// The wind merge of an area's tiles by output blocks: every output cell takes the value of the
// tile most reliable there for the wind bearing (the selection), and optionally, where the tiles
// disagree and no hole in the data is near, that value is mixed with a smooth field: the
// selection convolved with a Gaussian stretched along the wind and displaced 6 cells upwind
// (the blend).
//
// The output is cut into nearly equal blocks; each block is computed on its own window, the
// block grown by a halo of 24 cells on every side, so memory stays bounded by the block size
// and blocks run in parallel. Every output cell depends only on input cells within 24 cells of
// it, so the block size changes nothing beyond the rounding of the transforms, and the number of
// workers changes nothing at all.
//
// `merge_tiles_streamed_cells` is a template over the caller's cell reader, cell writer and
// output cell type, so each caller gets its own typed instance with no indirect call per cell;
// everything that does not touch a tile cell or an output cell lives in merge_stream.cpp.
//
// Geometry (counts in cells): tiles are U × U and advance by S (1 <= S <= U); tile (tr, tc)
// covers global rows tr × S .. tr × S + U − 1 and columns likewise; the output is num_rows × S
// by num_cols × S cells and output cell (r, c) is global cell (r + m, c + m), m = (U − S) div 2:
// the centre crops laid side by side. The extent, the union of the footprints of every tile
// position whether a tile is present or not, is global rows 0 .. num_rows × S + U − S − 1 and
// columns likewise.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/tiling/fft_conv/fft_conv.hpp"

namespace ql_geo::tiling::merge_stream {

inline constexpr std::uint64_t kHalo = 24;            // the kernel radius
inline constexpr std::uint64_t kDefaultBlock = 928;   // 928 + 2 × 24 + 48 = 1024: one full transform
inline constexpr std::size_t kAllBlocks = std::numeric_limits<std::size_t>::max();
// Window rows selected by one task of the pool.
inline constexpr std::size_t kSelectBand = 64;

enum class Mode : std::uint8_t { Select, Blend };

struct Layout {
  std::uint64_t tile_cells;  // U
  std::uint64_t step_cells;  // S, 1 <= S <= U
  std::uint64_t num_rows;    // tile grid rows
  std::uint64_t num_cols;    // tile grid columns
};

// A tile's place in the tile grid (row, col < num_rows, num_cols).
struct TilePlace {
  std::uint64_t row;
  std::uint64_t col;
};

// One output block: rows row0 .. row0 + rows − 1, columns col0 .. col0 + cols − 1.
struct Block {
  std::uint64_t row0;
  std::uint64_t col0;
  std::uint64_t rows;
  std::uint64_t cols;
  friend bool operator==(const Block&, const Block&) = default;
};

// The blocks of a rows × cols output for a requested side (0 counts as 1), row-major: ceil(rows
// / b) block rows of height ceil(rows / ceil(rows / b)) and likewise for the columns, only the
// last of a row or column smaller. 1000 rows with b = 928 give two block rows of 500.
std::vector<Block> block_list(std::uint64_t rows, std::uint64_t cols, std::uint64_t block);

// The 49 × 49 wind kernel, row-major, summing to 1: a Gaussian of 8 cells along the bearing and
// 2 across, centred 6 cells upwind of the kernel's centre; NaN everywhere for a bearing that is
// not finite.
std::vector<double> wind_kernel(double wind_direction_deg);

// The blocks of block_list, computed from their index instead of held in a list: an area of
// blocks of one cell has as many blocks as cells.
struct BlockGrid {
  std::uint64_t block_rows = 0, block_cols = 0;  // br and bc
  std::uint64_t rows = 0, cols = 0;              // the output
  std::uint64_t per_row = 0;                     // blocks in one block row
  std::size_t count = 0;
  Block at(std::size_t i) const noexcept {
    const std::uint64_t row0 = (i / per_row) * block_rows, col0 = (i % per_row) * block_cols;
    return {row0, col0, std::min(block_rows, rows - row0), std::min(block_cols, cols - col0)};
  }
};
BlockGrid block_grid(std::uint64_t rows, std::uint64_t cols, std::uint64_t block);

namespace detail {

// What every block shares, built once on the calling thread.
struct Prepared {
  Layout layout;
  Mode mode;
  std::vector<double> mask;              // U × U reliabilities
  std::vector<std::size_t> order;        // tile indices, stable-sorted by (row, col)
  std::vector<TilePlace> sorted;         // the places in that order, searched by position
  BlockGrid blocks;
  std::unique_ptr<fft_conv::Conv2dPlan> plan;  // blend only
};

// Mode, mask, order, blocks and (blend only) the kernel's plan. A bearing that is not finite
// turns the blend off: its kernel is NaN, no cell would get a smooth value, and the result is
// the selection alone.
Prepared prepare(std::span<const TilePlace> tiles, const Layout& layout, double wind_direction_deg, Mode mode,
                 std::uint64_t block);

// A window of global cells: the block itself (its core) or the block grown by the halo.
struct Window {
  std::int64_t row0, col0;  // global cell of window cell (0, 0)
  std::size_t rows, cols;
  std::size_t halo;
};
// The block grown by the halo (blend) or the block itself (select).
Window window_of(const Prepared& p, const Block& b);
// The block's own cells, without a halo.
Window core_of(const Prepared& p, const Block& b);

// The tiles whose footprint meets the window, in sorted order: found by position, so a block
// costs what the tiles reaching it hold, not what the whole area holds.
std::vector<std::size_t> tiles_meeting(const Prepared& p, const Window& w);

// The window arrays of the selection.
struct Selection {
  std::vector<double> best, sel, hi, lo;
};

// Whether the blend can change any cell of the block, judged on the selection of its own cells:
// a cell takes weight only where its tiles disagree (hi > lo), and a negative zero may turn
// into a positive one only through a smooth value. Everywhere else the blend writes the
// selection back unchanged, so such a block needs neither its halo nor a transform.
bool blend_may_change(const Selection& core);

// The blend of one block from its selection: for each block cell (row-major) the blended
// value; meaningful only where the window's sel is finite. Uses the shared plan. Nothing when
// no cell of the block takes any blend weight (the output is then the selection itself), unless
// `always` asks for the transforms regardless.
std::optional<std::vector<double>> blend_block(const Prepared& p, const Window& w, const Block& b, Selection& s,
                                               bool always = false);

}  // namespace detail

// What a merge did, for tests that check that work follows the tiles: the blocks that needed
// their halo window and the blocks that ran the two transforms. `always_window` makes every
// block take the full window and transforms, the reference the shortcuts must equal.
struct Probe {
  std::atomic<std::uint64_t> windows{0};
  std::atomic<std::uint64_t> convolved{0};
  bool always_window = false;
};

// The merged grid, num_rows × S by num_cols × S cells row-major, every cell `fill` unless some
// tile gives it a value.
//
// - `tiles`: places in the caller's order (ties at equal reliability go to the earlier in
//   (row, col) order, then in this order). `read(t, i)` returns cell i (row-major, i < U × U)
//   of tiles[t] as a double; a value that is not finite is no value.
// - `write(v)` turns a double into an output cell; it must give `fill` for a NaN (the
//   selection writes NaN where no tile has a value).
// - `block`: the requested block side (0 counts as 1). `wave`: how many blocks are computed at
//   one time (kAllBlocks: all of them); a wave of one block runs on the calling thread, a larger
//   one on the shared pool. Results are placed by block, so neither changes any cell.
// The caller checks that the output is addressable; a failing allocation throws.
//
// A block is first selected on its own cells; a block that no tile reaches is left at `fill`,
// and a block where the blend can change nothing is written from that selection. Only the
// others select their halo window and convolve it, so the cost of a block follows its cells
// and the tiles that reach it.
template <class Cell, class Read, class Write>
std::vector<Cell> merge_tiles_streamed_cells(std::span<const TilePlace> tiles, const Layout& layout,
                                             double wind_direction_deg, Mode mode, std::uint64_t block, Cell fill,
                                             const Read& read, const Write& write, std::size_t wave = kAllBlocks,
                                             Probe* probe = nullptr) {
  const std::uint64_t H = layout.num_rows * layout.step_cells, V = layout.num_cols * layout.step_cells;
  std::vector<Cell> out = fft_conv::mapped_list(static_cast<std::size_t>(H * V), fill);
  if (tiles.empty() || out.empty()) return out;
  const detail::Prepared p = detail::prepare(tiles, layout, wind_direction_deg, mode, block);
  const auto U = static_cast<std::int64_t>(layout.tile_cells), S = static_cast<std::int64_t>(layout.step_cells);
  const bool blend = p.mode == Mode::Blend;
  const bool always = probe != nullptr && probe->always_window;

  // The selection over a window: best, sel and (blend) hi and lo of every window cell.
  auto select = [&](const detail::Window& w) {
    const std::size_t cells = w.rows * w.cols;
    detail::Selection s;
    s.best = fft_conv::mapped_list(cells, -std::numeric_limits<double>::infinity());
    s.sel = fft_conv::mapped_list(cells, std::numeric_limits<double>::quiet_NaN());
    if (blend) {
      s.hi = fft_conv::mapped_list(cells, -std::numeric_limits<double>::infinity());
      s.lo = fft_conv::mapped_list(cells, std::numeric_limits<double>::infinity());
    }
    const std::vector<std::size_t> reaching = detail::tiles_meeting(p, w);
    if (reaching.empty()) return s;
    // In bands of window rows on the pool: every cell still sees the tiles in sorted order, so
    // the bands change nothing but the time.
    auto select_band = [&](std::size_t band) {
      const auto band_lo = static_cast<std::int64_t>(band * kSelectBand);
      const auto band_hi = static_cast<std::int64_t>(std::min(w.rows, (band + 1) * kSelectBand));
      for (std::size_t t : reaching) {
        // The tile's footprint, intersected with the band, in tile-local cells.
        const std::int64_t top = static_cast<std::int64_t>(tiles[t].row) * S - w.row0;
        const std::int64_t left = static_cast<std::int64_t>(tiles[t].col) * S - w.col0;
        const std::int64_t i0 = std::max<std::int64_t>(0, band_lo - top);
        const std::int64_t i1 = std::min<std::int64_t>(U, band_hi - top);
        const std::int64_t j0 = std::max<std::int64_t>(0, -left);
        const std::int64_t j1 = std::min<std::int64_t>(U, static_cast<std::int64_t>(w.cols) - left);
        if (i1 <= i0 || j1 <= j0) continue;  // the tile misses the band
        for (std::int64_t i = i0; i < i1; ++i) {
          // Window cell of tile cell (i, j0), and the pointers all offset to it.
          const auto at = static_cast<std::size_t>((top + i) * static_cast<std::int64_t>(w.cols) + left + j0);
          const double* score = p.mask.data() + i * U + j0;
          const std::size_t first = static_cast<std::size_t>(i * U + j0), count = static_cast<std::size_t>(j1 - j0);
          double* best = s.best.data() + at;
          double* sel = s.sel.data() + at;
          // Branch-free: a value that is not finite scores −∞ and so never wins, and never
          // widens the range.
          if (blend) {
            double* hi = s.hi.data() + at;
            double* lo = s.lo.data() + at;
            for (std::size_t j = 0; j < count; ++j) {
              const double v = read(t, first + j);
              const bool finite = std::isfinite(v);
              const double sc = finite ? score[j] : -std::numeric_limits<double>::infinity();
              const bool take = sc > best[j];
              best[j] = take ? sc : best[j];
              sel[j] = take ? v : sel[j];
              hi[j] = finite && v > hi[j] ? v : hi[j];
              lo[j] = finite && v < lo[j] ? v : lo[j];
            }
          } else {
            for (std::size_t j = 0; j < count; ++j) {
              const double v = read(t, first + j);
              const double sc = std::isfinite(v) ? score[j] : -std::numeric_limits<double>::infinity();
              const bool take = sc > best[j];
              best[j] = take ? sc : best[j];
              sel[j] = take ? v : sel[j];
            }
          }
        }
      }
    };
    const std::size_t bands = (w.rows + kSelectBand - 1) / kSelectBand;
    if (bands == 1)
      select_band(0);
    else
      ql_base::parallel::for_each_index(bands, select_band);
    return s;
  };

  // The selection of a window written to the block's cells; cells without a value stay `fill`.
  auto write_selection = [&](const Block& b, const detail::Window& w, const detail::Selection& s) {
    for (std::uint64_t r = 0; r < b.rows; ++r) {
      const double* src = s.sel.data() + (r + w.halo) * w.cols + w.halo;
      Cell* dst = out.data() + (b.row0 + r) * V + b.col0;
      for (std::uint64_t c = 0; c < b.cols; ++c)
        if (!blend || std::isfinite(src[c])) dst[c] = write(src[c]);
    }
  };

  auto run_block = [&](const Block& b) {
    const detail::Window core = detail::core_of(p, b);
    detail::Selection s = select(core);
    if (!blend) {
      write_selection(b, core, s);
      return;
    }
    if (!always && !detail::blend_may_change(s)) {
      write_selection(b, core, s);
      return;
    }
    s = {};
    const detail::Window w = detail::window_of(p, b);
    detail::Selection ws = select(w);
    if (probe) probe->windows.fetch_add(1, std::memory_order_relaxed);
    const std::optional<std::vector<double>> blended = detail::blend_block(p, w, b, ws, always);
    if (!blended) {
      write_selection(b, w, ws);
      return;
    }
    if (probe) probe->convolved.fetch_add(1, std::memory_order_relaxed);
    for (std::uint64_t r = 0; r < b.rows; ++r) {
      const double* sel = ws.sel.data() + (r + w.halo) * w.cols + w.halo;
      const double* src = blended->data() + r * b.cols;
      Cell* dst = out.data() + (b.row0 + r) * V + b.col0;
      for (std::uint64_t c = 0; c < b.cols; ++c)
        if (std::isfinite(sel[c])) dst[c] = write(src[c]);
    }
  };

  // Blocks never overlap, so each writes its own cells of the output, whatever thread runs it.
  const std::size_t n = p.blocks.count, step = std::max<std::size_t>(1, wave);
  for (std::size_t first = 0; first < n; first += std::min(step, n - first)) {
    const std::size_t count = std::min(step, n - first);
    if (count == 1) {
      run_block(p.blocks.at(first));
    } else {
      ql_base::parallel::for_each_index(count, [&](std::size_t i) { run_block(p.blocks.at(first + i)); });
    }
  }
  return out;
}

}  // namespace ql_geo::tiling::merge_stream
