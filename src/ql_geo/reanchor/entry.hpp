// Rewriting one document entry from frame 0 into frame 1, in place: a mesh (both "coordinates"
// and "indices") has its flat x, y ordinates mapped; a ground-material layer ("features") has
// every geometry's positions mapped and its "bbox" members dropped; null passes unchanged.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ql_base/json/value.hpp"
#include "ql_geo/reanchor/affine.hpp"

namespace ql_geo::reanchor {

// UnknownEntry, BadMesh or BadFeature on failure; the entry may then be partly rewritten.
std::expected<void, ReanchorError> reanchor_entry(std::string_view key, ql_base::json::Value& entry,
                                                  const Affine& affine);

// One GeoJSON geometry; a non-object (null included) is left as it is.
std::expected<void, std::string> reanchor_geometry(ql_base::json::Value& geometry, const Affine& affine);

// One geometry's "coordinates": a position or nested arrays of positions.
std::expected<void, std::string> reanchor_positions(ql_base::json::Value& coordinates, const Affine& affine);

// "the re-anchored coordinate is not finite"
std::string overflowed();

}  // namespace ql_geo::reanchor
