// The sensor-layout identity: which sensors a surface synthesis produces and in which order.
// Two syntheses with one layout identity return values that align index for index.
//
//   "ql-geo/sensor-layout/v1", surfgrid_version (u32), N, the N entity leaves in walk order
//   (never sorted), 0 | 1 + terrain leaf, mode tag (framed), grid_size, offset, min_coverage
//   (f64, -0.0 as +0.0), max_sensors (u64), partial_cells (u8), mesh-cleaning tag (framed)
//
// `emit_cell_tris` only decides whether render triangles ride along, so it is not hashed.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ql_geo/geo_error.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash/preimage.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"

namespace ql_geo::geo_hash_layout {

// The refusal of a text that is not a 64-char lowercase-hex identity, quoting it.
GeoError not_identity(std::string_view text);

// The fields the layout and mask identities share, checked as they are written: the terrain
// flag and hash (the hash checked first), and the mode tag followed by the three floats
// (grid_size, offset, min_coverage; a non-finite value is refused naming the field, -0.0 is
// written as +0.0). `Writer` is a preimage writer (`geo_hash::Preimage` or a short buffer).
template <class Writer>
std::expected<void, GeoError> write_terrain(Writer& pre, std::optional<std::string_view> terrain) {
  if (terrain) {
    if (!geo_hash::is_identity(*terrain)) return std::unexpected(not_identity(*terrain));
    pre.u8(1);
    pre.bytes(*terrain);
  } else {
    pre.u8(0);
  }
  return {};
}

// The refusal of a non-finite float field, naming it and its value ("NaN", "inf", "-inf").
GeoError no_canonical_form(const char* name, double value);

template <class Writer>
std::expected<void, GeoError> write_mode_and_floats(Writer& pre, const surfgrid::SynthesisParams& p) {
  pre.framed(p.mode.tag());
  const std::pair<const char*, double> floats[] = {
      {"grid_size", p.grid_size}, {"offset", p.offset}, {"min_coverage", p.min_coverage}};
  for (const auto& [name, value] : floats) {
    if (!std::isfinite(value)) return std::unexpected(no_canonical_form(name, value));
    pre.f64_bits(value == 0.0 ? 0.0 : value);
  }
  return {};
}

// Checks in preimage order: entity hashes, terrain hash, then the three floats (non-finite
// refused naming the field).
std::expected<std::string, GeoError> sensor_layout_hash(std::span<const std::string> entity_hashes,
                                                        std::optional<std::string_view> terrain_hash,
                                                        const surfgrid::SynthesisParams& params);
std::expected<std::string, GeoError> sensor_layout_hash(std::span<const std::string_view> entity_hashes,
                                                        std::optional<std::string_view> terrain_hash,
                                                        const surfgrid::SynthesisParams& params);

}  // namespace ql_geo::geo_hash_layout
