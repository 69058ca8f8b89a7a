/*
 * Computes the mean of the complete x, y, z triples in double and returns each triple as float
 * offsets from that mean.
 */
#include "ql_geo/frame/recenter.hpp"

namespace ql_geo::frame {

Recentred recenter_f32(std::span<const double> coordinates) {
  const std::size_t triples = coordinates.size() / 3;
  double sx = 0.0, sy = 0.0, sz = 0.0;
  for (std::size_t t = 0; t < triples; ++t) {
    sx += coordinates[3 * t];
    sy += coordinates[3 * t + 1];
    sz += coordinates[3 * t + 2];
  }
  // With no triples the sums are divided by 1, so the centroid is (0, 0, 0) and the local list is
  // empty.
  const double divisor = triples == 0 ? 1.0 : static_cast<double>(triples);
  Recentred r{{sx / divisor, sy / divisor, sz / divisor}, std::vector<float>(3 * triples)};
  for (std::size_t t = 0; t < triples; ++t) {
    r.local[3 * t] = static_cast<float>(coordinates[3 * t] - r.centroid[0]);
    r.local[3 * t + 1] = static_cast<float>(coordinates[3 * t + 1] - r.centroid[1]);
    r.local[3 * t + 2] = static_cast<float>(coordinates[3 * t + 2] - r.centroid[2]);
  }
  return r;
}

}  // namespace ql_geo::frame
