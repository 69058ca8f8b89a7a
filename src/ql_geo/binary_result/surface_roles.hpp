// The section roles a surface frame must carry, in order: values and their bitmap; cell areas
// and their bitmap when some surface has them; triangle offsets, coordinates and mask when some
// surface has them; and for schema 2 the eleven table sections.
#pragma once

#include <cstdint>
#include <vector>

namespace ql_geo::binary_result::surface_roles {

inline std::vector<std::uint16_t> expected_roles(std::uint8_t schema, bool has_cell_area, bool has_cell_tris) {
  std::vector<std::uint16_t> roles = {1, 2};
  if (has_cell_area) roles.insert(roles.end(), {3, 4});
  if (has_cell_tris) roles.insert(roles.end(), {5, 6, 7});
  if (schema == 2)
    for (std::uint16_t r = 8; r <= 18; ++r) roles.push_back(r);
  return roles;
}

}  // namespace ql_geo::binary_result::surface_roles
