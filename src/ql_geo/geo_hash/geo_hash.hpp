// Content identities: SHA-256 over a preimage that starts with an ASCII domain tag and frames
// every variable field with its u64 little-endian length, written as 64 lowercase hex
// characters. The service keys its result cache and geometry references by these texts, so
// every byte of every preimage is fixed.
//
//   mesh leaf       "ql-geo/entity/mesh/v1", C, the coordinate blob bytes, I, the index blob bytes
//   instances leaf  "ql-geo/entity/instances/v1", template, registry version, n, n raw f64
//   composition     "ql-geo/tile/v1" or "ql-geo/layer/v1", N, the N children sorted by bytes
//
// Every refusal is GeoError::not_hashable (or a packing error for the mesh leaf): a hash that
// accepted a malformed input would silently split the cache.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ql_base/digest/digest.hpp"
#include "ql_geo/geo_error.hpp"

namespace ql_geo::geo_hash {

inline constexpr std::string_view kMeshTag = "ql-geo/entity/mesh/v1";
inline constexpr std::string_view kInstancesTag = "ql-geo/entity/instances/v1";
inline constexpr std::string_view kGroundLayerTag = "ql-geo/entity/ground-layer/v1";
inline constexpr std::string_view kTileTag = "ql-geo/tile/v1";
inline constexpr std::string_view kLayerTag = "ql-geo/layer/v1";
inline constexpr std::string_view kSensorLayoutTag = "ql-geo/sensor-layout/v1";
inline constexpr std::string_view kConfigTag = "ql-geo/config/v1";

// The identity text of a digest: two lowercase hex characters per byte, high nibble first.
std::string hex_lower(const ql_base::digest::Sha256& digest);

// Whether a text is an identity: exactly 64 bytes of 0-9 a-f.
bool is_identity(std::string_view text) noexcept;

// The level of a composition selects its tag and nothing else. Compositions made inside the
// module are always at the tile level; the layer level is a host's choice.
enum class ComposeLevel : std::uint8_t { Tile, Layer };

// "tile" or "layer", exactly; anything else is refused naming the text as given.
std::expected<ComposeLevel, GeoError> compose_level(std::string_view text);

// The multiset digest of child identities: every child is checked in input order, then the
// children are ordered by their bytes (duplicates kept) and streamed into the digest after the
// level's tag and their count. The input is neither copied nor reordered.
std::expected<std::string, GeoError> compose_hash(std::span<const std::string_view> children,
                                                  ComposeLevel level = ComposeLevel::Tile);
std::expected<std::string, GeoError> compose_hash(std::span<const std::string> children,
                                                  ComposeLevel level = ComposeLevel::Tile);

// The mesh leaf digest over exactly the wire packing bytes of the coordinates and the indices,
// under the packing's own range rules (coordinates are checked whole before any index).
std::expected<ql_base::digest::Sha256, GeoError> entity_hash_mesh_digest(std::span<const double> coordinates,
                                                                         std::span<const std::uint32_t> indices);

// The instances leaf: four raw f64 per tree (scale_xy, scale_z, tx, ty), hashed as their bit
// patterns, so 0.0 and -0.0 differ; partial trees and non-finite values are refused.
std::expected<std::string, GeoError> entity_hash_instances(std::string_view template_id,
                                                           std::span<const double> values,
                                                           std::string_view registry_version);

}  // namespace ql_geo::geo_hash
