// Reading one wire mesh object from a parsed JSON value: vertex positions from "coordinates_bin"
// (a Base64 f32 blob) or "coordinates" (a flat number array), triangles from "indices_bin" (a
// Base64 u32 blob) or "indices" (a flat array under the wire-index rule), every index checked
// against the vertex count. Positions are always single-precision values widened to f64, so a
// mesh reads the same whichever form carried it. The streaming reader of {id: mesh} maps
// (mesh_wire/wire_mesh.hpp) gives the same meshes and the same failure texts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ql_base/json/value.hpp"

namespace ql_geo::mesh {

struct ReadMesh {
  std::vector<std::array<double, 3>> positions;         // each ordinate exactly an f32 value
  std::vector<std::array<std::uint32_t, 3>> triangles;  // each index below positions.size()

  friend bool operator==(const ReadMesh&, const ReadMesh&) = default;
};

// A blob's "*_bin_encoding" tag (absent, null or "raw": raw Base64; "deflate": a zlib stream
// inside the Base64) is honoured; any other tag fails with the UnknownBinEncoding message.
// Failures are message texts; the first one in the order object shape, coordinates, indices,
// index count, index range wins.
std::expected<ReadMesh, std::string> read(const ql_base::json::Value& value);

}  // namespace ql_geo::mesh
