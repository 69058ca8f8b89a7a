// Zone analysis: outward normals, slivers, small and duplicate sides, floor areas, volumes,
// shell closure, ground perimeters and the exterior flags of sides facing unconditioned zones.
#pragma once

#include <optional>
#include <vector>

#include "ql_geo/analytical/gbxml/surfaces.hpp"
#include "ql_schemas/analytical/model.hpp"

namespace ql_geo::analytical::gbxml::zones {

// For every zone, the indices of its sides in side order.
std::vector<std::vector<std::size_t>> zone_sides(const std::vector<surfaces::Side>& sides, std::size_t zone_count);

struct Analysis {
  std::vector<ql_schemas::analytical::Zone> zones;
  std::vector<std::optional<bool>> has_exterior;  // per side
};

// Flips inward sides in place, then derives the zone records.
Analysis analyse(Ctx& ctx, const std::vector<SpaceIn>& spaces, std::vector<surfaces::Side>& sides);

}  // namespace ql_geo::analytical::gbxml::zones
