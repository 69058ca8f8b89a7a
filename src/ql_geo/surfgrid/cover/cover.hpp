// The keep test of one candidate sensor: walls always; an underside unless the first crossing
// below leaves a solid; a roof when nothing covers it, or (from version 6) when it is covered
// but outdoors, its region sees enough sky and the cell itself sees some.
#pragma once

#include <array>
#include <cstdint>

#include "ql_geo/surfgrid/build/walk.hpp"
#include "ql_geo/surfgrid/occluder/occluder.hpp"

namespace ql_geo::surfgrid::cover {

// Region memo states.
inline constexpr std::uint8_t kUnknown = 0, kOpen = 1, kClosed = 2;

bool keep_cell(bool up, bool down, const prep::SceneOccluder& scene, std::uint32_t version,
               const std::array<double, 3>& point, std::uint8_t& memo, const build::RegionGrid& grid);

// The walk's keep parameter for a scene with an occluder.
struct OccluderKeep {
  prep::SceneOccluder scene;
  bool operator()(build::RegionGrid& grid, const std::array<double, 3>& point) const {
    return keep_cell(grid.frame.up, grid.frame.down, scene, grid.params.surfgrid_version, point, grid.memo, grid);
  }
};

}  // namespace ql_geo::surfgrid::cover
