// The wind reliability of tile cells and the merges built on it.
//
// Every cell of an N × N tile result is rated for a wind bearing: cells near the tile edge that
// lies downwind (a short fetch inside the tile) and cells far from the tile centre count as less
// reliable. Where tiles overlap, the wind merges take each cell from the tile most reliable
// there. Row index grows northward and column index eastward inside a tile, as in every grid of
// the tile merges; the bearing is clockwise from north.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ql_geo::tiling::merge_smart {

// The inputs of the reliability mask. Every merge uses the fixed values below with its bearing.
struct ReliabilityParams {
  double wind_direction_deg = 0.0;
  double fetch_scale = 96.0;         // logistic scale of the fetch, cells
  double fetch_mid_fraction = 0.3;   // fetch at the logistic midpoint, as a fraction of N
  double radius = 240.0;             // distance from the centre where the radial factor reaches 0
  double falloff = 24.0;             // width of the linear radial ramp

  static ReliabilityParams for_bearing(double wind_direction_deg) {
    ReliabilityParams p;
    p.wind_direction_deg = wind_direction_deg;
    return p;
  }
};

// N × N reliabilities in [0, 1], row-major in tile-local (row, column); N = 0 gives none.
// A bearing that is not finite leaves every fetch at 0, so only the radial factor ranks cells.
std::vector<double> tile_reliability_mask(std::uint64_t n, const ReliabilityParams& params);

// Rows first_row .. end_row − 1 of the same mask, written row-major to out (n values per row):
// for callers that compute the rows on several threads.
void tile_reliability_rows(std::uint64_t n, const ReliabilityParams& params, std::uint64_t first_row,
                           std::uint64_t end_row, double* out);

// For every cell of a rows × cols grid (mask: one byte per cell, non-zero meaning true) the
// city-block distance to the nearest false cell; rows + cols + 1 everywhere when no cell is
// false. rows, cols >= 1 and mask holds at least rows × cols bytes.
std::vector<double> l1_distance_to_false(std::span<const std::uint8_t> mask, std::size_t rows, std::size_t cols);

// The directional merge on the JSON path: the tile records checked as for the centre-crop merge
// (in array order; an empty array with num_rows or num_cols 0 is no fault), then every output
// cell of the num_rows × n by num_cols × n window taken from the tile whose reliability is
// highest there among those with a finite value (strictly higher wins; ties go to the tile
// first in (row, col) order, then in array order), NaN where none has one. Returns the grid wire
// object, or the message of the first fault. N = inference_size_cells, n = step_cells,
// 1 <= n <= N.
std::expected<std::string, std::string> merge_tiles_directional_json(std::string_view tiles_json,
                                                                     std::uint64_t num_rows, std::uint64_t num_cols,
                                                                     std::uint64_t inference_size_cells,
                                                                     std::uint64_t step_cells,
                                                                     double wind_direction_deg);

}  // namespace ql_geo::tiling::merge_smart
