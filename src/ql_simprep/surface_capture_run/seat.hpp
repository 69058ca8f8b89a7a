// How a facade job reads its "terrain-alignment" and the terrain it seats its solids on, in the
// terms a capture run asks for them: the facade batch's own readers, so a re-synthesis seats
// exactly as the job did (the seat terrain through single precision, unlike the culling terrain).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "ql_base/json/value.hpp"
#include "ql_geo/geo_hash_terrain/geo_hash_terrain.hpp"

namespace ql_simprep::surface_capture_run {

// Whether the value asks to seat the solids: absent or not a string, and "auto-align", seat;
// "assume-aligned" and "as-is" do not; any other string is refused.
std::expected<bool, std::string> alignment_seats(const ql_base::json::Value* value);

// The seat terrain of a "ground-geometry" object: nothing without entries with triangles, else
// their canonical merge.
std::expected<std::optional<ql_geo::geo_hash_terrain::MergedTerrain>, std::string> seat_terrain(
    const ql_base::json::Value* ground);

}  // namespace ql_simprep::surface_capture_run
