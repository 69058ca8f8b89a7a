// The "auto"/"off" switch for mesh cleaning in the surface-synthesis paths.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ql_geo::mesh_clean {

enum class MeshCleaning { Auto, Off };

// Exactly "auto" or "off" (whole text, case-sensitive, no trimming); anything else fails with
// "invalid mesh-cleaning '{tag}' (expected one of: auto, off)".
std::expected<MeshCleaning, std::string> mesh_cleaning_from_tag(std::string_view tag);

std::string_view tag(MeshCleaning value);

}  // namespace ql_geo::mesh_clean
