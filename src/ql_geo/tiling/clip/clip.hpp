// Placing a merged area grid on the Earth and cutting it to the area: the exterior ring of the
// area polygon in the area's local metre frame (origin at the ring's south-west corner), the
// crossings of a horizontal line with that metre polygon, and the clip that turns every cell
// whose centre lies outside the polygon (even-odd, by crossings to the east) into NaN. Pure
// functions, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <span>
#include <utility>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/value.hpp"

namespace ql_geo::tiling::clip {

using Point = std::pair<double, double>;  // x east, y north, metres

struct Projection {
  std::vector<Point> polygon_meters;
  double origin_lon;
  double origin_lat;
};

// The exterior ring's positions (other elements passed over), a repeated closing point dropped,
// projected about the south-west corner. Nothing when fewer than two positions qualify or the
// document has no ring.
std::optional<Projection> project_polygon_to_meters(const ql_base::json::Value& polygon);

// A metre polygon as JSON text: an array of points, each an array of exactly two numbers. Only
// whitespace may follow; failures are the JSON reader's, with their position.
std::expected<std::vector<Point>, ql_base::json::Error> read_points(std::string_view text);

// The x positions, ascending, where the polygon's edges cross the line at y (an endpoint on the
// line counts as south of it; NaN crossings are left out). `crossings` is cleared first.
void row_crossings(std::span<const Point> polygon, double y, std::vector<double>& crossings);

// Calls nan_run(row, first_col, end_col) for every run of cells of a rows × cols grid whose
// centres ((c + 0.5) × cell_size_m + origin_x, (r + 0.5) × cell_size_m + origin_y) lie outside
// the polygon: an even number of crossings strictly east of the centre. Rows in order, runs of a
// row in column order.
void clip_runs(std::uint64_t rows, std::uint64_t cols, std::span<const Point> polygon, double origin_x,
               double origin_y, double cell_size_m, void* ctx,
               void (*nan_run)(void* ctx, std::uint64_t row, std::uint64_t first_col, std::uint64_t end_col));

// The clip of single-precision bits in place (rows × cols, row-major): cells outside become the
// quiet NaN.
void clip_f32(std::span<std::uint32_t> cells, std::uint64_t rows, std::uint64_t cols, std::span<const Point> polygon,
              double origin_x, double origin_y, double cell_size_m);

// The same clip of little-endian single-precision bytes in place (4 per cell).
void clip_f32_le(std::span<std::uint8_t> cells, std::uint64_t rows, std::uint64_t cols, std::span<const Point> polygon,
                 double origin_x, double origin_y, double cell_size_m);

}  // namespace ql_geo::tiling::clip

namespace ql_geo::tiling::merge {

// [min_lon, min_lat, max_lon, max_lat] of a grid of num_rows × num_cols tiles of step_m metres
// anchored at the ring's south-west corner. Nothing for an empty grid, or a ring that is empty
// or holds anything but positions.
std::optional<std::array<double, 4>> compute_grid_bounds(const ql_base::json::Value& polygon, std::uint64_t num_rows,
                                                         std::uint64_t num_cols, double step_m);

}  // namespace ql_geo::tiling::merge
