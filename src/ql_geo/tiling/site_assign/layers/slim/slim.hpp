// A site's mesh group document ("geometries" or "context-geometry") read once against the
// site's packed group: the mesh text of the member behind every packed entry, and the document
// itself with the geometry keys removed where the packed group already carries the geometry.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ql_geo/tiling/site_assign/arena/mesh_text/mesh_text.hpp"
#include "ql_geo/tiling/site_assign/id_map/id_map.hpp"
#include "ql_geo/tiling/site_assign/site_assign.hpp"

namespace ql_geo::tiling::site_assign::layers::slim {

struct PreparedMeshGroup {
  // One mesh text per packed entry in packed order, or the first failure met making them (a
  // packed id the document lacks, a member that is not a mesh object).
  std::expected<arena::mesh_text::MeshGroup, std::string> meshes;
  // The members in document order; a member whose id names a packed entry with a non-empty
  // range has lost its "coordinates" and "indices".
  id_map::IdMap slim_document;
};

// `context` false reads against the "buildings" group (key "geometries"), true against
// "context_geometry" (key "context-geometry"); `label` names the document in JSON errors:
// "{label} must be a JSON object" or "{label}: {reader text}". Only those fail the read.
std::expected<PreparedMeshGroup, std::string> read_mesh_group(const SiteAssignment& assignment, bool context,
                                                              std::string_view document, std::string_view label);

}  // namespace ql_geo::tiling::site_assign::layers::slim
