// The streaming reader of a {id: mesh} object: each mesh object's members are captured straight
// from the JSON text (coordinates into f64 lists, indices into u32 lists, blobs as texts, every
// other member parsed and dropped) without a value tree, and each capture is later turned into
// the mesh ql_geo::mesh::read would give for the same object, with the same failure texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_geo/mesh_wire/bin_tag.hpp"
#include "ql_geo/mesh_wire/read.hpp"

namespace ql_geo::mesh_wire {

namespace values {

// An "indices" member as captured: the list while every element so far is a wire index, else
// the first offence only.
struct IndicesMember {
  enum class State : std::uint8_t { Absent, List, NonInteger, TooLarge };
  State state = State::Absent;
  std::vector<std::uint32_t> list;
  std::uint64_t too_large = 0;  // the first integer above 4294967295 (State::TooLarge)
};

// A member kept only when it holds a JSON string; any other value leaves it absent.
struct StringOnly {
  std::optional<std::string> text;
};

}  // namespace values

struct WireMesh {
  values::IndicesMember indices;
  values::StringOnly coordinates_bin;
  std::optional<std::vector<double>> coordinates;
  bool coordinates_non_numeric = false;  // some element of "coordinates" was not a number
  values::StringOnly indices_bin;
  BinTag coordinates_bin_encoding;
  BinTag indices_bin_encoding;

  // Consumes the capture.
  static std::expected<mesh::ReadMesh, std::string> read(WireMesh&& mesh);
};

// Entries in the order of their first key; a repeated key keeps that position and the mesh of
// its last occurrence. A non-object entry becomes an empty capture.
using WireMeshes = std::vector<std::pair<std::string, WireMesh>>;

// Reads one mesh value at the reader's position: an object is captured, any other value is
// passed over and gives an empty capture. Any JSON fault ends the read with the reader's error.
std::expected<WireMesh, ql_base::json::Error> read_wire_mesh(ql_base::json::PullReader& reader);

// Reads the object at the reader's position (its closing brace included). Any JSON fault ends
// the read with the reader's error; nothing partial is returned.
std::expected<WireMeshes, ql_base::json::Error> read_wire_meshes(ql_base::json::PullReader& reader);

// A whole document that is one {id: mesh} object.
std::expected<WireMeshes, ql_base::json::Error> read_wire_meshes(std::string_view text);

}  // namespace ql_geo::mesh_wire
