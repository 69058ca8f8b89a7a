// Growing coplanar regions over the edges of a prepared mesh: breadth first from each selected
// seed in ascending triangle order, joining neighbours across shared edges that lie within
// 5 degrees and 2 centimetres of the seed's plane (never of the neighbour's, so a region cannot
// drift along a curved surface).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ql_geo/surfgrid/prep/prep.hpp"

namespace ql_geo::surfgrid::cluster {

inline constexpr double kCosFiveDegrees = 0.996194698091746;
inline constexpr double kPlaneTolerance = 0.02;

// Regions in ascending seed order, members ascending. `selected` has one flag per triangle.
std::vector<std::vector<std::uint64_t>> grow_regions(const prep::Prepped& mesh,
                                                     std::span<const std::array<double, 3>> normals,
                                                     std::span<const std::uint8_t> selected);

}  // namespace ql_geo::surfgrid::cluster
