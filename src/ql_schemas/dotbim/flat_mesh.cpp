/*
 * Appends one FlatMesh as a compact JSON object with its members in a fixed order, coordinates as
 * numbers and indices as unsigned integers.
 */
#include "ql_schemas/dotbim/flat_mesh.hpp"

#include <cmath>

#include "ql_base/numtext/numtext.hpp"

namespace ql_schemas::dotbim {

void write(std::string& out, const FlatMesh& mesh) {
  out += "{\"mesh_id\":";
  ql_base::numtext::push_u64(out, mesh.mesh_id);
  out += ",\"coordinates\":[";
  for (std::size_t i = 0; i < mesh.coordinates.size(); ++i) {
    if (i) out += ',';
    // Coordinates that are not finite become null, since JSON has no NaN or infinity.
    if (std::isfinite(mesh.coordinates[i]))
      ql_base::numtext::push_rendered(out, mesh.coordinates[i]);
    else
      out += "null";
  }
  out += "],\"indices\":[";
  for (std::size_t i = 0; i < mesh.indices.size(); ++i) {
    if (i) out += ',';
    ql_base::numtext::push_u64(out, mesh.indices[i]);
  }
  out += "]}";
}

}  // namespace ql_schemas::dotbim
