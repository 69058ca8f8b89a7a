// One area run merged as its tile results arrive. The merger is built from the run's tile grid,
// tiling configuration, area polygon and strategy (checked once, with fixed texts); each decoded
// tile is then placed on the canvas ("default") or held for the wind merge ("directional",
// "directional_blend"); `finish` turns what was merged into the area grid, clipped to the
// polygon, with its bounds, legend and exact value range. The merger itself is not shared: the
// handle that owns it serialises pushes and hands it to `finish` once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/area_grid_blend/area_grid_blend.hpp"
#include "ql_geo/area_grid_canvas/area_grid_canvas.hpp"
#include "ql_geo/area_grid_tile/area_grid_tile.hpp"
#include "ql_geo/surface_values/surface_values.hpp"
#include "ql_geo/tiling/config/config.hpp"

namespace ql_geo::area_grid_merger {

enum class Strategy : std::uint8_t { Default, Directional, DirectionalBlend };

// The canvas cell count must stay below 2^60.
inline constexpr std::uint64_t kMaxCanvasCells = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kMaxWindTileSide = 1024;
inline constexpr std::uint64_t kDefaultBlock = 928;

struct Empty {};
using HeldTiles = std::vector<area_grid_blend::HeldTile>;
// What has been merged so far: nothing, a numeric canvas, held tiles, or a class-code canvas.
using Cells = std::variant<Empty, surface_values::ValueColumn, HeldTiles, area_grid_canvas::CategoricalCanvas>;

struct MergedGrid {
  std::optional<std::array<double, 4>> bounds;
  std::optional<std::vector<std::string>> legend;  // a categorical run
  surface_values::ValueColumn canvas;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::optional<std::pair<double, double>> range;  // finite minimum and maximum, numeric runs only
};

// What a push returns when it does not fail: nothing (merged or held) or the reason text the tile
// is unusable.
using Pushed = std::optional<std::string>;

class AreaGridMerger {
 public:
  // Checks, in order: the strategy text, a wind direction for the wind strategies, a non-empty
  // tile grid, the canvas size, the wind strategies' finite direction, tile side and block, the
  // polygon's exterior ring. The grid bounds are computed when they can be.
  static std::expected<AreaGridMerger, std::string> make(std::uint64_t num_rows, std::uint64_t num_cols,
                                                         const tiling::config::TilingConfig& config,
                                                         const ql_base::json::Value& polygon, std::string_view strategy,
                                                         std::optional<double> wind_direction_deg,
                                                         std::optional<std::uint64_t> block);

  // Merges or holds one decoded tile. The position is checked first (an error), then the shape (a
  // reason), then the tile's kind against what was merged before (errors). After an error the
  // merger keeps what it had (labels added by a refused class tile excepted). An allocation
  // failure leaves it unchanged.
  std::expected<Pushed, std::string> push(std::uint64_t row, std::uint64_t col, area_grid_tile::GridTile tile);
  // The same for a numeric tile still in its frame (valid for this call only): the default
  // strategy places its crop straight from the frame; the wind strategies hold its owned copy.
  std::expected<Pushed, std::string> push(std::uint64_t row, std::uint64_t col, const area_grid_tile::FrameTile& tile);

  // The area grid. Runs the wind merge for held tiles; never fails but by running out of memory.
  MergedGrid finish() &&;

  Strategy strategy() const noexcept { return strategy_; }
  std::uint64_t canvas_rows() const noexcept { return num_rows_ * config_.step_cells; }
  std::uint64_t canvas_cols() const noexcept { return num_cols_ * config_.step_cells; }
  const Cells& cells() const noexcept { return cells_; }

 private:
  AreaGridMerger() = default;

  // The position check (an error) and the shape check (a reason), in that order.
  std::optional<std::expected<Pushed, std::string>> refuse_place(std::uint64_t row, std::uint64_t col,
                                                                 std::uint64_t rows, std::uint64_t cols) const;
  // The default strategy's numeric canvas, made from the first numeric tile's kind.
  surface_values::ValueColumn& numeric_canvas(surface_values::Kind kind, std::uint32_t divisor);

  std::optional<std::array<double, 4>> bounds_;
  Strategy strategy_ = Strategy::Default;
  double wind_direction_deg_ = 0.0;
  std::uint64_t block_ = kDefaultBlock;
  std::vector<std::pair<double, double>> ring_;
  Cells cells_;
  std::uint64_t num_rows_ = 0;
  std::uint64_t num_cols_ = 0;
  tiling::config::TilingConfig config_{};
};

// The finite minimum and maximum of a column's physical values, each added to +0.0.
std::optional<std::pair<double, double>> value_range(const surface_values::ValueColumn& column) noexcept;

}  // namespace ql_geo::area_grid_merger
