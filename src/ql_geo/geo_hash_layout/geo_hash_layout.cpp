/*
 * Builds the sensor-layout identity by writing one preimage in a fixed order and returning its
 * lowercase-hex digest: tag, version, entity count and leaves, terrain, mode and three floats,
 * sensor cap, partial-cells byte, mesh-cleaning tag. Each field is checked just before it is
 * written, so the first bad field in that order is the one reported. The two public overloads
 * differ only in how callers hold the entity texts and share one template.
 */
#include "ql_geo/geo_hash_layout/geo_hash_layout.hpp"

#include <cmath>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash/preimage.hpp"

namespace ql_geo::geo_hash_layout {

GeoError not_identity(std::string_view text) {
  return GeoError::not_hashable(ql_base::debug_quote::quoted(text) + " is not a 64-char lowercase-hex hash");
}

GeoError no_canonical_form(const char* name, double value) {
  return GeoError::not_hashable(std::string(name) + " is " + ql_base::numtext::plain_decimal(value) +
                                ", which has no canonical byte form");
}

namespace {

template <class Text>
std::expected<std::string, GeoError> layout_hash(std::span<const Text> entities,
                                                 std::optional<std::string_view> terrain, const surfgrid::SynthesisParams& p) {
  geo_hash::Preimage pre(geo_hash::kSensorLayoutTag);
  // The four bytes of the u32 version as they lie in memory, not a decimal or framed form.
  pre.bytes(std::string_view(reinterpret_cast<const char*>(&p.surfgrid_version), 4));
  // The count goes ahead of the leaves so the end of the list is fixed, and an entity cannot be
  // read as the terrain flag that follows.
  pre.u64(entities.size());
  for (const auto& entity : entities) {
    // Leaves are written in the order given, never sorted; any text that is not an identity stops
    // the hash at that entity.
    if (!geo_hash::is_identity(entity)) return std::unexpected(not_identity(entity));
    pre.bytes(std::string_view(entity));
  }
  if (auto ok = write_terrain(pre, terrain); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = write_mode_and_floats(pre, p); !ok) return std::unexpected(std::move(ok.error()));
  pre.u64(p.max_sensors);
  // The flag becomes exactly one byte, 0 or 1.
  pre.u8(p.partial_cells ? 1 : 0);
  pre.framed(mesh_clean::tag(p.mesh_cleaning));
  return geo_hash::hex_lower(pre.finish());
}

}  // namespace

std::expected<std::string, GeoError> sensor_layout_hash(std::span<const std::string> entity_hashes,
                                                        std::optional<std::string_view> terrain_hash,
                                                        const surfgrid::SynthesisParams& params) {
  return layout_hash(entity_hashes, terrain_hash, params);
}
std::expected<std::string, GeoError> sensor_layout_hash(std::span<const std::string_view> entity_hashes,
                                                        std::optional<std::string_view> terrain_hash,
                                                        const surfgrid::SynthesisParams& params) {
  return layout_hash(entity_hashes, terrain_hash, params);
}

}  // namespace ql_geo::geo_hash_layout
