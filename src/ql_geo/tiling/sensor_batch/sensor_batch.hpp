// Sensor-estimate batching: a building's synthesized sensor count estimated from its mesh area
// alone, and buildings cut, in id byte order, into batches whose estimates add up to at most a
// maximum. Geometry only and never failing: degenerate input gives 0.0 or +infinity by fixed rules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ql_geo::tiling::sensor_batch {

// The kernel view of one building, read-only. A coordinate count that is not a multiple of 3
// has floor(count / 3) vertices; the trailing values are ignored.
struct Building {
  std::string id;
  std::vector<double> coordinates;    // x, y, z per vertex, tile-local metres
  std::vector<std::int64_t> indices;  // three per triangle
};

// Total triangle area over grid_size². +infinity for a grid size that is not a finite number
// above 0, or an area sum that is not finite; 0.0 for empty lists, a partial triangle or any
// index outside [0, vertex count). NaN only when grid_size² underflows to 0 for a zero area.
double estimate_synthesized_sensor_count(std::span<const double> coordinates, std::span<const std::int64_t> indices,
                                         double grid_size);

// Ids ascending by bytes (stable), walked greedily: a building joins the open batch unless the
// running sum would strictly exceed the maximum; a building whose own estimate strictly exceeds it
// closes its batch behind it. Comparisons with NaN are false.
std::vector<std::vector<std::string>> batch_buildings_by_sensor_estimate(std::span<const Building> buildings,
                                                                         double grid_size,
                                                                         double max_estimated_sensors);

}  // namespace ql_geo::tiling::sensor_batch
