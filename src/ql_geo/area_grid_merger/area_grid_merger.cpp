/*
 * Merges one area run's tiles into a single area grid. `make` checks the run's parameters and sets
 * up the merger. Each `push` checks position and shape, then places the tile's crop on a numeric
 * or class-code canvas (the default strategy) or holds the tile for the wind merge. `finish`
 * consumes the merger, turning the canvas, held tiles or class codes into one column. It then
 * clips that column to the polygon ring and adds a sorted legend for categorical runs or the
 * finite value range for numeric ones.
 */
#include "ql_geo/area_grid_merger/area_grid_merger.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_geo/tiling/categorical/categorical.hpp"
#include "ql_geo/tiling/clip/clip.hpp"

namespace ql_geo::area_grid_merger {
namespace {

using area_grid_tile::CellKind;
using surface_values::ValueColumn;

// Decimal text for error and reason messages.
std::string n(std::uint64_t v) { return std::to_string(v); }

// The f4 canvas of a categorical run: each cell its label's position in the sorted legend.
ValueColumn categorical_values(const area_grid_canvas::CategoricalCanvas& canvas, std::vector<std::string>& legend) {
  const auto& labels = canvas.labels();
  std::vector<std::string_view> views(labels.begin(), labels.end());
  legend = tiling::categorical::build_cat_map(views);
  // Canvas labels are distinct and never empty, so each has one place in the legend.
  std::vector<float> position(labels.size());
  for (std::size_t k = 0; k < labels.size(); ++k) {
    // Binary search; it relies on `build_cat_map` returning the legend sorted.
    const auto at = std::lower_bound(legend.begin(), legend.end(), labels[k]);
    position[k] = static_cast<float>(at - legend.begin());
  }
  const auto codes = canvas.codes();
  std::vector<float> values(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i)
    values[i] = codes[i] < position.size() ? position[codes[i]] : std::numeric_limits<float>::quiet_NaN();
  return ValueColumn::f32(std::move(values));
}

}  // namespace

std::expected<AreaGridMerger, std::string> AreaGridMerger::make(std::uint64_t num_rows, std::uint64_t num_cols,
                                                                const tiling::config::TilingConfig& config,
                                                                const ql_base::json::Value& polygon,
                                                                std::string_view strategy,
                                                                std::optional<double> wind_direction_deg,
                                                                std::optional<std::uint64_t> block) {
  AreaGridMerger m;
  // Any strategy text other than these three is an error quoting the text.
  if (strategy == "default") m.strategy_ = Strategy::Default;
  else if (strategy == "directional") m.strategy_ = Strategy::Directional;
  else if (strategy == "directional_blend") m.strategy_ = Strategy::DirectionalBlend;
  else return std::unexpected("unknown grid merge strategy " + ql_base::debug_quote::quoted(strategy));
  const bool wind = m.strategy_ != Strategy::Default;
  if (wind && !wind_direction_deg) return std::unexpected(std::string("wind_direction_deg is required"));
  if (num_rows == 0 || num_cols == 0) return std::unexpected(std::string("tile grid dimensions must be positive"));
  std::uint64_t rows = 0, cols = 0, cells = 0;
  // The canvas is num_rows·S by num_cols·S cells. For example, 10 × 20 tiles at S = 128 give 1280
  // × 2560 = 3,276,800 cells; any overflowing product or a count of 2^60 or more is refused.
  if (__builtin_mul_overflow(num_rows, config.step_cells, &rows) ||
      __builtin_mul_overflow(num_cols, config.step_cells, &cols) || __builtin_mul_overflow(rows, cols, &cells) ||
      cells >= kMaxCanvasCells)
    return std::unexpected(std::string("grid allocation size overflows"));
  if (wind) {
    if (!std::isfinite(*wind_direction_deg)) return std::unexpected(std::string("wind direction must be finite"));
    if (config.inference_size_cells > kMaxWindTileSide)
      return std::unexpected(std::string("compact wind tile side must not exceed 1024"));
    m.wind_direction_deg_ = *wind_direction_deg;
  }
  if (m.strategy_ == Strategy::DirectionalBlend) {
    // The block is read only for `directional_blend`, defaulting to 928 when absent.
    m.block_ = block.value_or(kDefaultBlock);
    if (m.block_ < 1 || m.block_ > 928) return std::unexpected(std::string("compact wind block must be from 1 through 928"));
  }
  auto projected = tiling::clip::project_polygon_to_meters(polygon);
  if (!projected) return std::unexpected(std::string("invalid polygon exterior ring"));
  m.ring_ = std::move(projected->polygon_meters);
  // Stored as returned, so the bounds may be empty.
  m.bounds_ = tiling::merge::compute_grid_bounds(polygon, num_rows, num_cols, config.step_m);
  m.num_rows_ = num_rows;
  m.num_cols_ = num_cols;
  m.config_ = config;
  return m;
}

std::optional<std::expected<Pushed, std::string>> AreaGridMerger::refuse_place(std::uint64_t row, std::uint64_t col,
                                                                               std::uint64_t rows,
                                                                               std::uint64_t cols) const {
  if (row >= num_rows_ || col >= num_cols_)
    return std::unexpected("tile (" + n(row) + ", " + n(col) + ") is outside the " + n(num_rows_) + "x" + n(num_cols_) +
                           " tile grid");
  const std::uint64_t side = config_.inference_size_cells;
  // A wrong shape is a successful push carrying a reason, not an error, so the caller can drop the
  // tile and go on.
  if (rows != side || cols != side)
    return Pushed("tile grid shape " + n(rows) + "x" + n(cols) + " is not (" + n(side) + ", " + n(side) + ")");
  return std::nullopt;
}

ValueColumn& AreaGridMerger::numeric_canvas(surface_values::Kind kind, std::uint32_t divisor) {
  // Only the first numeric tile sets the kind and divisor; later tiles of another kind are handled
  // by promotion.
  if (std::holds_alternative<Empty>(cells_)) {
    // Built apart first, so that running out of memory leaves the merger as it was.
    auto canvas = area_grid_canvas::empty_like(kind, divisor, canvas_rows() * canvas_cols());
    cells_ = std::move(canvas);
  }
  return std::get<ValueColumn>(cells_);
}

std::expected<Pushed, std::string> AreaGridMerger::push(std::uint64_t row, std::uint64_t col,
                                                        area_grid_tile::GridTile tile) {
  if (auto refused = refuse_place(row, col, tile.rows, tile.cols)) return std::move(*refused);
  // A no-data tile still passes the position and shape checks, then changes nothing.
  if (tile.kind() == CellKind::NoData) return Pushed();
  const auto geometry =
      area_grid_canvas::CropGeometry::of(config_.inference_size_cells, config_.step_cells, row, col, num_cols_);
  const auto mixed = [] { return std::unexpected(std::string("area results mix numeric and categorical grids")); };

  if (tile.kind() == CellKind::Categorical) {
    if (strategy_ != Strategy::Default)
      return std::unexpected(std::string("directional strategies need numeric tiles"));
    if (std::holds_alternative<Empty>(cells_)) {
      // When this allocation fails, `cells_` is still Empty.
      area_grid_canvas::CategoricalCanvas fresh(canvas_rows() * canvas_cols());  // the large allocation, apart
      cells_ = std::move(fresh);
    }
    auto* canvas = std::get_if<area_grid_canvas::CategoricalCanvas>(&cells_);
    // `cells_` already holds a numeric canvas or held tiles.
    if (!canvas) return mixed();
    auto placed = canvas->place(std::get<area_grid_tile::CategoricalCells>(tile.cells), geometry);
    if (!placed) return std::unexpected(std::move(placed.error()));
    return Pushed();
  }

  if (std::holds_alternative<area_grid_canvas::CategoricalCanvas>(cells_)) return mixed();
  if (strategy_ != Strategy::Default) {
    // Wind strategies keep every numeric tile whole until `finish`, because the blend needs the
    // full tiles, not only their crops.
    if (std::holds_alternative<Empty>(cells_)) cells_.emplace<HeldTiles>();
    std::get<HeldTiles>(cells_).push_back({row, col, std::move(tile)});
    return Pushed();
  }
  const auto* i16 = std::get_if<area_grid_tile::I16Cells>(&tile.cells);
  auto& canvas = numeric_canvas(tile.value_kind(), i16 ? i16->divisor : 1);
  // Widening must come before placement: `place_crop` expects either matching kind and divisor or
  // an f64 canvas.
  if (area_grid_canvas::needs_promotion(canvas, tile)) area_grid_canvas::promote(canvas);
  area_grid_canvas::place_crop(canvas, tile, geometry);
  return Pushed();
}

std::expected<Pushed, std::string> AreaGridMerger::push(std::uint64_t row, std::uint64_t col,
                                                        const area_grid_tile::FrameTile& tile) {
  if (auto refused = refuse_place(row, col, tile.rows, tile.cols)) return std::move(*refused);
  // The owned copy goes through the other `push`, which checks position and shape again and then
  // holds it.
  if (strategy_ != Strategy::Default) return push(row, col, tile.owned());
  if (std::holds_alternative<area_grid_canvas::CategoricalCanvas>(cells_))
    return std::unexpected(std::string("area results mix numeric and categorical grids"));
  auto& canvas = numeric_canvas(tile.kind, tile.divisor);
  if (area_grid_canvas::needs_promotion(canvas, tile)) area_grid_canvas::promote(canvas);
  area_grid_canvas::place_crop(
      canvas, tile, area_grid_canvas::CropGeometry::of(config_.inference_size_cells, config_.step_cells, row, col, num_cols_));
  return Pushed();
}

MergedGrid AreaGridMerger::finish() && {
  MergedGrid out;
  out.bounds = bounds_;
  out.rows = canvas_rows();
  out.cols = canvas_cols();
  const std::uint64_t cells = out.rows * out.cols;
  // No tile was placed, so the grid is all-NaN f32.
  if (std::holds_alternative<Empty>(cells_)) {
    out.canvas = ValueColumn::f32(std::vector<float>(cells, std::numeric_limits<float>::quiet_NaN()));
  } else if (auto* canvas = std::get_if<ValueColumn>(&cells_)) {
    out.canvas = std::move(*canvas);
  } else if (auto* held = std::get_if<HeldTiles>(&cells_)) {
    const auto mode = strategy_ == Strategy::DirectionalBlend ? area_grid_blend::Mode::SelectAndBlend
                                                              : area_grid_blend::Mode::Select;
    out.canvas = area_grid_blend::blend(*held, config_, num_rows_, num_cols_, mode, wind_direction_deg_, block_);
    // Swapping with an empty vector releases the held tiles' memory, not just their contents.
    HeldTiles().swap(*held);  // the tiles go before the clip
  } else {
    auto& categories = std::get<area_grid_canvas::CategoricalCanvas>(cells_);
    out.legend.emplace();
    out.canvas = categorical_values(categories, *out.legend);
    // The class-code canvas is dropped once converted to legend positions.
    cells_ = Empty{};
  }
  // The clip is skipped when the canvas has no cells.
  if (out.rows != 0 && out.cols != 0)
    area_grid_canvas::clip(out.canvas, out.rows, out.cols, ring_, config_.cell_size_m);
  // A categorical run has a legend and no range.
  if (!out.legend) out.range = value_range(out.canvas);
  return out;
}

namespace {

// The finite minimum and maximum of `n` stored values read by `at`, in the stored type: widening
// a float to double, or dividing integers by one positive divisor, keeps their order, so the
// extremes of the stored values are those of the physical ones. Written without branches, which
// lets the compiler run it on vectors.
template <class T, class At>
void stored_range(std::size_t n, At at, T& lo, T& hi) noexcept {
  constexpr T inf = std::numeric_limits<T>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    const T v = at(i);
    const bool finite = v - v == T(0);  // false for NaN and the infinities
    const T low = finite ? v : inf, high = finite ? v : -inf;
    lo = low < lo ? low : lo;
    hi = high > hi ? high : hi;
  }
}

}  // namespace

std::optional<std::pair<double, double>> value_range(const ValueColumn& column) noexcept {
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  const std::size_t n = column.size();
  switch (column.kind()) {
    case surface_values::Kind::F32: {
      const float* v = std::get<surface_values::F32Cells>(column.cells()).values.data();
      // Reduced in float, then widened; widening keeps the extremes exact.
      float l = std::numeric_limits<float>::infinity(), h = -l;
      stored_range<float>(n, [v](std::size_t i) { return v[i]; }, l, h);
      lo = l;
      hi = h;
      break;
    }
    case surface_values::Kind::F64: {
      const double* v = std::get<surface_values::F64Cells>(column.cells()).values.data();
      stored_range<double>(n, [v](std::size_t i) { return v[i]; }, lo, hi);
      break;
    }
    case surface_values::Kind::I16: {
      const auto& c = std::get<surface_values::I16Cells>(column.cells());
      int l = std::numeric_limits<int>::max(), h = std::numeric_limits<int>::min();
      for (std::size_t i = 0; i < n; ++i) {
        if (!surface_values::bit(c.valid.data(), i)) continue;
        l = std::min<int>(l, c.values[i]);
        h = std::max<int>(h, c.values[i]);
      }
      // l ≤ h only when some cell is valid. For example, values −300 and 1200 at divisor 100 give
      // −3.0 and 12.0.
      if (l <= h) {
        lo = static_cast<double>(l) / static_cast<double>(c.divisor);
        hi = static_cast<double>(h) / static_cast<double>(c.divisor);
      }
      break;
    }
    case surface_values::Kind::F16: {
      // In slices, so that the widening of a large column needs no column of its own.
      double slice[1024];
      // 1024 doubles on the stack per slice, converted by `write_f64` and reduced before the next
      // slice.
      for (std::size_t start = 0; start < n; start += 1024) {
        const std::size_t end = std::min(n, start + 1024);
        column.write_f64(start, end, slice);
        stored_range<double>(end - start, [&slice](std::size_t i) { return slice[i]; }, lo, hi);
      }
      break;
    }
  }
  // With no finite cell, lo stays +∞ and hi −∞, so the test fails.
  if (!(lo <= hi)) return std::nullopt;  // no finite cell
  // Adding +0.0 turns a −0.0 extreme into +0.0.
  return std::pair{lo + 0.0, hi + 0.0};
}

}  // namespace ql_geo::area_grid_merger
