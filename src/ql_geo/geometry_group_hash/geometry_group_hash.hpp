// The identity of one geometry group of a request, by the group's hash kind in the registry:
//
//   mesh-leaf     the mesh leaves of every mesh of the {id: mesh} object, composed (tile level)
//   instances     the instances leaves of every group of the instances document, composed
//   ground-layer  the ground-materials layer hash
//   none          no identity ("vegetation"), whatever the value
//
// Ids are never hashed, so renaming changes nothing, while a mesh or group given twice under
// two ids counts twice.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ql_base/json/error.hpp"
#include "ql_base/json/value.hpp"
#include "ql_geo/geo_error.hpp"

namespace ql_geo::geometry_group_hash {

// The identity, or nothing for a group without one.
using GroupHash = std::optional<std::string>;

std::expected<GroupHash, GeoError> geometry_group_hash(std::string_view name, const ql_base::json::Value& value);

// The same from the group's JSON text: the text is read (the whole of it, before the name is
// looked up) and the meshes of a mesh map are taken straight from the text, without a value
// tree, and hashed on the shared pool. A reading fault is the reader's error.
using TextFault = std::variant<ql_base::json::Error, GeoError>;
std::expected<GroupHash, TextFault> geometry_group_hash_text(std::string_view name, std::string_view text);

}  // namespace ql_geo::geometry_group_hash
