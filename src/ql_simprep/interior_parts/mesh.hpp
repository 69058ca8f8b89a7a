// One model entity of an interior daylight request as world-space arrays: its payload (plain
// JSON arrays or packed Base64 arms) read, placed by its position and quaternion, then moved by
// the request's global transform. Every coordinate feeds the floor sensor grid and its digest,
// so each product and sum is evaluated in a fixed order (the build never fuses them).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_simprep/interior_parts/error.hpp"

namespace ql_simprep::interior_parts::mesh {

using Vertex = std::array<double, 3>;
using Triangle = std::array<std::uint32_t, 3>;

struct WorldMesh {
  std::vector<Vertex> vertices;
  std::vector<Triangle> triangles;  // every index below vertices.size()
};

// The quaternion (x, y, z, w) of a rotation object: x, y, z default to 0 and w to 1 when missing
// or not numbers; a value that is not an object is the identity. Never normalised.
std::array<double, 4> quaternion(const ql_base::json::Value* rotation) noexcept;
// The 3 x 3 matrix of a quaternion, row by row.
std::array<std::array<double, 3>, 3> rotation_matrix(const std::array<double, 4>& q) noexcept;
// Row i of the matrix applied to v: the three products, then the inner sum, then the outer one.
Vertex rotate(const std::array<std::array<double, 3>, 3>& r, const Vertex& v) noexcept;
// Places vertices by an entity "geometry" object's "position" and "rotation" (defaults when
// missing): rotation first, then the position added.
void place(std::vector<Vertex>& vertices, const ql_base::json::Value& geometry);

// None when the entity carries no mesh payload (not an object, no object "geometry"/"payload",
// or no coordinates key or no indices key). Errors carry context "geometry".
std::expected<std::optional<WorldMesh>, PartsError> entity_world_arrays(const ql_base::json::Value& entity,
                                                                        const ql_base::json::Value* global_transform);

// The payload's vertices ("coordinates_bin" when a string, else "coordinates"); messages open
// with `label`.
std::expected<std::vector<Vertex>, PartsError> payload_coords(const ql_base::json::Value& payload, std::string_view label);
// The payload's triangles over `vertex_count` vertices ("indices_bin" when a string, else
// "indices").
std::expected<std::vector<Triangle>, PartsError> payload_faces(const ql_base::json::Value& payload,
                                                                std::size_t vertex_count, std::string_view label);
// Strict Base64 of whole little-endian 32-bit words.
std::expected<std::vector<std::uint32_t>, PartsError> b64_words(std::string_view text, std::string_view label,
                                                                std::string_view field);

}  // namespace ql_simprep::interior_parts::mesh
