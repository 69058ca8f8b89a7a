// The terrain a capture's sensors were synthesised against, read from the "ground-geometry"
// object of a request or capture document at the precision the document gives: a coordinate
// written as a JSON number keeps the reader's double, a packed f32 is widened exactly, nothing
// is rounded through single precision. The entries are merged once, canonically.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "ql_base/json/value.hpp"
#include "ql_geo/geo_hash_terrain/geo_hash_terrain.hpp"

namespace ql_simprep::surface_capture_terrain {

using ql_geo::geo_hash_terrain::MergedTerrain;

// Nothing for an absent or empty object; otherwise the merge of every entry in document order.
// An entry's failure reads "ground geometry {quoted id}: {reason}" and ends the call; the
// merge's own refusal is its text alone.
std::expected<std::optional<MergedTerrain>, std::string> prepare_terrain_preserving_json_precision(
    const ql_base::json::Value* ground);

}  // namespace ql_simprep::surface_capture_terrain
