// Centroid recentring: brings world or site coordinates into the ±1e5 range of the coordinate
// blob by subtracting the centroid of the vertices.
#pragma once

#include <array>
#include <span>
#include <vector>

namespace ql_geo::frame {

struct Recentred {
  std::array<double, 3> centroid;  // (0, 0, 0) for no vertices
  std::vector<float> local;        // 3 values per complete input triple
};

// Values after the last complete triple are ignored. Sums run in f64 in input order; each local
// value is the f64 difference rounded to the nearest f32. Nothing is checked: non-finite values
// pass through.
Recentred recenter_f32(std::span<const double> coordinates);

}  // namespace ql_geo::frame
