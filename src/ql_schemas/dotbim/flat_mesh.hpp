// The flat mesh of the dotbim-style documents: a mesh number, x, y, z triples and index triples,
// written as {"mesh_id":…,"coordinates":[…],"indices":[…]} in that member order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ql_schemas::dotbim {

struct FlatMesh {
  std::uint32_t mesh_id = 0;
  std::vector<double> coordinates;
  std::vector<std::uint32_t> indices;
};

// Appends the mesh as compact JSON: doubles in the rendered number text (an integral value keeps
// ".0"), a value that is not finite as null.
void write(std::string& out, const FlatMesh& mesh);

}  // namespace ql_schemas::dotbim
