// The canvas of an area run: one value column over the whole area that starts in the value type
// of the first tile placed and is widened to doubles at most once, when a tile of another type
// arrives; its categorical twin, which numbers the area's class labels as it meets them; the
// placement of a tile's centre crop on either; and the blanking of runs of cells that the clip to
// the area polygon uses. A canvas belongs to one merger, and nothing here is parallel.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ql_geo/area_grid_tile/area_grid_tile.hpp"
#include "ql_geo/surface_values/surface_values.hpp"
#include "ql_geo/tiling/categorical/categorical.hpp"

namespace ql_geo::area_grid_canvas {

using area_grid_tile::GridTile;
using surface_values::ValueColumn;

// Where tile (row, col) lands: its centre crop of S × S cells, W cells in from its edges, goes to
// canvas rows S·row… and columns S·col… of a canvas `width` cells wide.
struct CropGeometry {
  std::uint64_t tile_side = 0;   // U
  std::uint64_t offset = 0;      // W = (U − S) div 2
  std::uint64_t step = 0;        // S
  std::uint64_t row_offset = 0;  // S · tile row
  std::uint64_t col_offset = 0;  // S · tile column
  std::uint64_t width = 0;       // num_cols · S

  // The caller has checked 1 ≤ S ≤ U and that the canvas offsets and width fit.
  static CropGeometry of(std::uint64_t tile_side, std::uint64_t step, std::uint64_t row, std::uint64_t col,
                         std::uint64_t num_cols) noexcept {
    return {tile_side, (tile_side - step) / 2, step, step * row, step * col, step * num_cols};
  }
};

// A column of `cells` missing cells in the kind of a numeric tile (`divisor` read for i16 only).
ValueColumn empty_like(surface_values::Kind kind, std::uint32_t divisor, std::size_t cells);

// Whether placing `tile` (numeric) needs the canvas widened first: another kind, or another i16
// divisor, on a canvas that is not f64 yet.
bool needs_promotion(const ValueColumn& canvas, const GridTile& tile) noexcept;
bool needs_promotion(const ValueColumn& canvas, const area_grid_tile::FrameTile& tile) noexcept;

// Every cell replaced by its physical value; the canvas becomes f64.
void promote(ValueColumn& canvas);

// Copies the tile's centre crop onto the canvas. The tile is U × U, numeric, and fits: the same
// kind (and divisor) as the canvas, or any numeric kind on an f64 canvas. Missing float cells
// overwrite what the canvas held; an i16 cell whose bit is clear leaves the canvas cell alone.
void place_crop(ValueColumn& canvas, const GridTile& tile, const CropGeometry& g);
// The same for a tile still in its frame: the crop's cells are copied from the frame's values and
// its missing ones marked on the way, the cells `place_crop(canvas, tile.owned(), g)` writes.
void place_crop(ValueColumn& canvas, const area_grid_tile::FrameTile& tile, const CropGeometry& g);

// The class-code canvas: one u16 code per cell, kMissing where no class is known. Labels are kept
// in the order the canvas first met them; the index finds a label's code by its exact bytes.
class CategoricalCanvas {
 public:
  static constexpr std::uint16_t kMissing = 0xFFFF;
  static constexpr std::size_t kMaxLabels = 65535;

  explicit CategoricalCanvas(std::size_t cells) : codes_(cells, kMissing) {}
  CategoricalCanvas(CategoricalCanvas&&) = default;
  CategoricalCanvas& operator=(CategoricalCanvas&&) = default;

  // Maps every label the tile's cells use (anywhere in the tile) to a canvas code, adding the new
  // ones in tile label order, then copies the crop. Past kMaxLabels it fails with "an area holds
  // more than 65535 class labels": the labels added before stay, no cell is placed.
  std::expected<void, std::string> place(const area_grid_tile::CategoricalCells& tile, const CropGeometry& g);

  std::span<const std::uint16_t> codes() const noexcept { return codes_; }
  const std::deque<std::string>& labels() const noexcept { return labels_; }

 private:
  std::vector<std::uint16_t> codes_;
  std::deque<std::string> labels_;       // stable addresses: the index views them
  tiling::categorical::LabelIndex index_;
};

// Cells [c0, c1) of canvas row r (c0 ≤ c1 ≤ width) made missing in the canvas's own kind: the
// half NaN 0x7E00, the float and double quiet NaN, and for i16 the validity bits cleared with the
// stored values kept.
void blank_run(ValueColumn& canvas, std::uint64_t width, std::uint64_t r, std::uint64_t c0, std::uint64_t c1) noexcept;

// Blanks every cell of the rows × cols canvas whose centre ((c + 0.5)·cell, (r + 0.5)·cell) lies
// outside the metre ring (the clip rule of the area polygon, origin (0, 0)); a ring of fewer than
// three points blanks every cell.
void clip(ValueColumn& canvas, std::uint64_t rows, std::uint64_t cols, std::span<const std::pair<double, double>> ring,
          double cell_size_m);

}  // namespace ql_geo::area_grid_canvas
