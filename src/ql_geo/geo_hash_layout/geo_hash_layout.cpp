#include "ql_geo/geo_hash_layout/geo_hash_layout.hpp"

#include <cmath>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash/preimage.hpp"

namespace ql_geo::geo_hash_layout {

std::string_view tag(LayoutMode mode) {
  switch (mode) {
    case LayoutMode::Facades: return "facades";
    case LayoutMode::Roofs: return "roofs";
    case LayoutMode::All: return "all";
  }
  return "facades";
}

namespace {

GeoError not_identity(std::string_view text) {
  return GeoError::not_hashable(ql_base::debug_quote::quoted(text) + " is not a 64-char lowercase-hex hash");
}

template <class Text>
std::expected<std::string, GeoError> layout_hash(std::span<const Text> entities,
                                                 std::optional<std::string_view> terrain, const LayoutParams& p) {
  geo_hash::Preimage pre(geo_hash::kSensorLayoutTag);
  pre.bytes(std::string_view(reinterpret_cast<const char*>(&p.surfgrid_version), 4));
  pre.u64(entities.size());
  for (const auto& entity : entities) {
    if (!geo_hash::is_identity(entity)) return std::unexpected(not_identity(entity));
    pre.bytes(std::string_view(entity));
  }
  if (terrain) {
    if (!geo_hash::is_identity(*terrain)) return std::unexpected(not_identity(*terrain));
    pre.u8(1);
    pre.bytes(*terrain);
  } else {
    pre.u8(0);
  }
  pre.framed(tag(p.mode));
  const std::pair<const char*, double> floats[] = {
      {"grid_size", p.grid_size}, {"offset", p.offset}, {"min_coverage", p.min_coverage}};
  for (const auto& [name, value] : floats) {
    if (!std::isfinite(value))
      return std::unexpected(GeoError::not_hashable(std::string(name) + " is " + ql_base::numtext::plain_decimal(value) +
                                                    ", which has no canonical byte form"));
    pre.f64_bits(value == 0.0 ? 0.0 : value);
  }
  pre.u64(p.max_sensors);
  pre.u8(p.partial_cells ? 1 : 0);
  pre.framed(mesh_clean::tag(p.mesh_cleaning));
  return geo_hash::hex_lower(pre.finish());
}

}  // namespace

std::expected<std::string, GeoError> sensor_layout_hash(std::span<const std::string> entity_hashes,
                                                        std::optional<std::string_view> terrain_hash,
                                                        const LayoutParams& params) {
  return layout_hash(entity_hashes, terrain_hash, params);
}
std::expected<std::string, GeoError> sensor_layout_hash(std::span<const std::string_view> entity_hashes,
                                                        std::optional<std::string_view> terrain_hash,
                                                        const LayoutParams& params) {
  return layout_hash(entity_hashes, terrain_hash, params);
}

}  // namespace ql_geo::geo_hash_layout
