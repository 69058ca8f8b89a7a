// The text of a site's meshes, made once per site: every member of a mesh object except its
// geometry already written as canonical JSON and in key order, with the triangle indices decoded
// once. A tile body then pastes these texts around freshly re-anchored coordinates, so no JSON
// value is serialised per tile, and rolls the leaf identities of the written meshes into the
// group hash.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/tiling/site_assign/id_map/id_map.hpp"

namespace ql_geo::tiling::site_assign::arena::mesh_text {

using MemberText = std::pair<std::string, std::string>;  // key, canonical text of the value

struct MeshText {
  // Every member but the coordinates, in JavaScript key order (stable). The packed coordinate
  // blob and its encoding tag are left out too: the body carries the re-anchored "coordinates",
  // and a stale blob beside them would win in every reader.
  std::vector<MemberText> member_texts;
  // Present only when readable and a whole number of triangles; not checked against vertices.
  std::optional<std::vector<std::uint32_t>> indices;

  friend bool operator==(const MeshText&, const MeshText&) = default;
};

// "a mesh must be a JSON object" for any other value. Unreadable indices are never an error:
// the mesh simply has none.
std::expected<MeshText, std::string> mesh_text(const ql_base::json::Value& mesh);

struct MeshGroup {
  std::vector<MeshText> meshes;  // one per packed entry, in packed order

  // The mesh text of the document member named by each packed id; a missing id fails with
  // "{group key}: the packed site names {quoted id} but the group does not hold it".
  static std::expected<MeshGroup, std::string> prepare(std::span<const std::string> ids,
                                                       const id_map::IdMap& document, std::string_view group_key);
};

// Appends `"id":{...}` with the coordinates member placed in key order among the member texts.
void write_mesh(std::string& out, std::string_view id, std::span<const MemberText> member_texts,
                std::span<const double> coordinates);

// An upper bound of the bytes write_mesh appends, so a tile buffer is sized once.
std::size_t mesh_size_bound(std::string_view id, std::span<const MemberText> member_texts,
                            std::size_t coordinate_count) noexcept;

// The tile-level composition of the leaves written; none for no leaves, for any absent leaf or
// when the composition refuses.
std::optional<std::string> mesh_group_hash(std::vector<std::optional<std::string>> leaves);

}  // namespace ql_geo::tiling::site_assign::arena::mesh_text
