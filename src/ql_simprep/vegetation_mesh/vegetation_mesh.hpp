// One tree mesh of the vegetation code, as tile artifacts and the tree mesh documents carry it,
// and the triangles of a client model's template.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_simprep/vegetation/vegetation.hpp"

namespace ql_simprep::vegetation_mesh {

using Faces = std::vector<std::array<std::uint32_t, 3>>;

struct VegetationMesh {
  std::string id;
  std::vector<std::array<double, 3>> coordinates;
  std::vector<std::array<std::uint32_t, 3>> faces;
  std::optional<ql_base::json::Value> transmissivity;
  // The template's mesh id for a tree of a client model; a tree box's ordinal among the entries
  // it was made from (never negative).
  std::int64_t mesh_id = 0;

  // {"mesh_id", "coordinates" (flat, non-finite as null), "indices" (flat), "transmissivity"
  // when held}; the id is dropped.
  ql_base::json::Value into_value() &&;
};

// The same object written as compact JSON text onto `out`, byte for byte what the plain writer
// makes of into_value().
void write_mesh(std::string& out, const VegetationMesh& mesh);
// The same text from the mesh's parts, for writers that keep one copy of a template's triangles.
void write_mesh_parts(std::string& out, std::int64_t mesh_id, const std::vector<std::array<double, 3>>& vertices,
                      const Faces& faces, const ql_base::json::Value* transmissivity);

// The template's triangles, checked: coordinates in triples, indices an array of triples of
// unsigned 32-bit integers below the vertex count.
std::expected<Faces, vegetation::VegetationError> template_faces(const vegetation::ClientModel& model);

}  // namespace ql_simprep::vegetation_mesh
