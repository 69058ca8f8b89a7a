// The identity of a sensor mask exactly as a synthesis ships it for one geometry (named by a
// geometry hash the host already holds), one optional terrain and one set of parameters,
// including whether cell triangles ride along. Hosts key cached masks by it without running a
// synthesis.
//
//   "ql-geo/mask/v1", surfgrid_version (u32), geo_hash (64 bytes), 0 | 1 + terrain hash,
//   mode tag (framed), grid_size, offset, min_coverage (f64, -0.0 as +0.0), max_sensors (u64),
//   partial_cells (u8), emit_cell_tris (u8), mesh-cleaning tag (framed)
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ql_geo/geo_error.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"

namespace ql_geo::surfgrid {

inline constexpr std::string_view kMaskTag = "ql-geo/mask/v1";

// Checks in preimage order: the geometry hash, the terrain hash, then the three floats (a
// non-finite value is refused naming the field). The parameters' own rules are the caller's
// (`check_params`); the version is written as given.
std::expected<std::string, GeoError> mask_hash(std::string_view geo_hash, std::optional<std::string_view> terrain_hash,
                                               const SynthesisParams& params);

}  // namespace ql_geo::surfgrid
