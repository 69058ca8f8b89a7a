/*
 * Estimates each building's synthesized sensor count as its mesh area over the grid cell area,
 * then cuts buildings into batches greedily. The batcher calls the estimator once per building, in
 * id order. Batches therefore depend on ids, meshes and the two parameters; input order matters
 * only among equal ids.
 */
#include "ql_geo/tiling/sensor_batch/sensor_batch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace ql_geo::tiling::sensor_batch {

double estimate_synthesized_sensor_count(std::span<const double> coordinates, std::span<const std::int64_t> indices,
                                         double grid_size) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Checked first, so a bad grid size gives +infinity even for an empty mesh.
  if (!(std::isfinite(grid_size) && grid_size > 0.0)) return kInf;
  if (coordinates.empty() || indices.empty()) return 0.0;
  if (indices.size() % 3 != 0) return 0.0;
  const auto vertices = static_cast<std::int64_t>(coordinates.size() / 3);
  double sum = 0.0;
  for (std::size_t t = 0; t < indices.size(); t += 3) {
    const std::int64_t i = indices[t], j = indices[t + 1], k = indices[t + 2];
    // One out-of-range index makes the whole estimate 0.0; the triangle is not simply skipped.
    if (i < 0 || j < 0 || k < 0 || i >= vertices || j >= vertices || k >= vertices) return 0.0;
    const double* a = &coordinates[3 * static_cast<std::size_t>(i)];
    const double* b = &coordinates[3 * static_cast<std::size_t>(j)];
    const double* c = &coordinates[3 * static_cast<std::size_t>(k)];
    const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
    const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
    const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
    // Area is half the cross product's length. The triangle (0,0,0), (2,0,0), (0,2,0) gives cross
    // (0,0,4) and area 2; with grid size 0.5 the estimate is 2 / 0.25 = 8.
    sum += 0.5 * std::sqrt((cx * cx + cy * cy) + cz * cz);
  }
  if (!std::isfinite(sum)) return kInf;
  return sum / (grid_size * grid_size);
}

std::vector<std::vector<std::string>> batch_buildings_by_sensor_estimate(std::span<const Building> buildings,
                                                                         double grid_size,
                                                                         double max_estimated_sensors) {
  std::vector<std::size_t> order(buildings.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string compares as unsigned bytes.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buildings[a].id < buildings[b].id; });
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> batch;
  double sum = 0.0;
  auto close = [&] {
    out.push_back(std::move(batch));
    batch = {};
    sum = 0.0;
  };
  for (std::size_t i : order) {
    const Building& b = buildings[i];
    const double e = estimate_synthesized_sensor_count(b.coordinates, b.indices, grid_size);
    // A non-empty batch closes before the building would push it past the maximum. With maximum 10
    // and estimates 4, 5, 3, the first two form a batch (sum 9), and the third starts a new one.
    if (!batch.empty() && sum + e > max_estimated_sensors) close();
    batch.push_back(b.id);
    // An estimate above the maximum is closed in a batch of its own right away. A NaN estimate
    // fails every comparison, so it joins and makes the sum NaN; after that, no later building
    // closes the batch by sum.
    if (e > max_estimated_sensors) {
      close();
    } else {
      sum = sum + e;
    }
  }
  if (!batch.empty()) close();
  return out;
}

}  // namespace ql_geo::tiling::sensor_batch
