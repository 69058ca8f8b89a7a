/*
 * Converts a MeshCleaning value to and from its text tag.
 */
#include "ql_geo/mesh_clean/mesh_cleaning.hpp"

namespace ql_geo::mesh_clean {

std::expected<MeshCleaning, std::string> mesh_cleaning_from_tag(std::string_view tag) {
  if (tag == "auto") return MeshCleaning::Auto;
  if (tag == "off") return MeshCleaning::Off;
  return std::unexpected("invalid mesh-cleaning '" + std::string(tag) + "' (expected one of: auto, off)");
}

// Every value other than Auto maps to "off".
std::string_view tag(MeshCleaning value) { return value == MeshCleaning::Auto ? "auto" : "off"; }

}  // namespace ql_geo::mesh_clean
