#include "ql_simprep/surface_join_tris/surface_join_tris.hpp"

namespace ql_simprep::surface_join_tris {

std::expected<Rebuild, ql_geo::area_surface_merge::SurfaceAreaMergeError> triangles(
    std::span<const surface_join::JoinEntry>, std::span<const ql_base::json::Object>, const surface_join::JoinCaptures&,
    const Positions&, std::vector<JoinFallback>&, bool) {
  return Rebuild{};
}

}  // namespace ql_simprep::surface_join_tris
