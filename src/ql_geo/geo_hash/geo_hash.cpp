/*
 * Computes content identities: each function checks its input, streams a domain tag and its fields
 * into a Preimage, and returns the SHA-256 as 64 lowercase hex characters (the mesh leaf returns
 * the raw digest). compose_hash accepts only children that pass is_identity, sorts views of them
 * and hashes their count and bytes. The mesh digest hashes the packing's own output block by
 * block, and the instances leaf hashes raw f64 bit patterns after checking stride and finiteness.
 * Each Preimage is fed its fields in order and finished once.
 */
#include "ql_geo/geo_hash/geo_hash.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/geo_hash/preimage.hpp"
#include "ql_geo/packing/packing.hpp"

namespace ql_geo::geo_hash {

std::string hex_lower(const ql_base::digest::Sha256& digest) { return ql_base::digest::to_hex(digest); }

bool is_identity(std::string_view text) noexcept {
  // Identities are checked on every short hash call: one table look-up per byte, without an
  // early exit, so the loop has no data-dependent branch.
  static constexpr auto kHexDigit = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = 1;
    for (int c = 'a'; c <= 'f'; ++c) t[c] = 1;
    return t;
  }();
  // The length test comes first; after it, ok stays 1 only if every byte maps to 1, so "A" (absent
  // from the table) refuses an uppercase hash.
  if (text.size() != 64) return false;
  unsigned ok = 1;
  for (const char c : text) ok &= kHexDigit[static_cast<unsigned char>(c)];
  return ok != 0;
}

std::expected<ComposeLevel, GeoError> compose_level(std::string_view text) {
  if (text == "tile") return ComposeLevel::Tile;
  if (text == "layer") return ComposeLevel::Layer;
  // The match is exact and case-sensitive: "Tile" is refused.
  return std::unexpected(GeoError::not_hashable("invalid compose level '" + std::string(text) +
                                                "' (expected one of: tile, layer)"));
}

namespace {

template <class Text>
std::expected<std::string, GeoError> compose(std::span<const Text> children, ComposeLevel level) {
  // Children are checked in input order, so the error names the first bad child.
  for (const auto& child : children)
    if (!is_identity(child))
      return std::unexpected(
          GeoError::not_hashable(ql_base::debug_quote::quoted(child) + " is not a 64-char lowercase-hex hash"));
  // References only: the children are sorted as a multiset without copying a text.
  std::vector<std::string_view> order(children.begin(), children.end());
  // Sorting makes the identity independent of input order while keeping duplicates: ["b","a","a"]
  // hashes as count 3, then a, a, b.
  std::sort(order.begin(), order.end());
  Preimage pre(level == ComposeLevel::Tile ? kTileTag : kLayerTag);
  // No per-child length follows the count because each child has already been checked to be
  // exactly 64 bytes.
  pre.u64(order.size());
  for (const auto child : order) pre.bytes(child);
  return hex_lower(pre.finish());
}

}  // namespace

std::expected<std::string, GeoError> compose_hash(std::span<const std::string_view> children, ComposeLevel level) {
  return compose(children, level);
}
std::expected<std::string, GeoError> compose_hash(std::span<const std::string> children, ComposeLevel level) {
  return compose(children, level);
}

std::expected<ql_base::digest::Sha256, GeoError> entity_hash_mesh_digest(std::span<const double> coordinates,
                                                                         std::span<const std::uint32_t> indices) {
  // The packers are the one place that decides what the wire can carry: hashing their bytes
  // keeps packing and hashing from ever disagreeing. They run on blocks (of whole triples), so
  // no packed copy of a large mesh is ever held.
  if (coordinates.size() % 3 != 0) return std::unexpected(GeoError::coordinates_length(coordinates.size()));
  // A multiple of 3, so each coordinate block holds whole triples; 30000 values go in blocks of
  // 12288, 12288 and 5424.
  constexpr std::size_t kBlock = 3 * 4096;
  Preimage pre(kMeshTag);
  // The recorded length is 4 bytes per value: 3 vertices are 9 values, recorded as 36.
  pre.u64(4 * std::uint64_t{coordinates.size()});
  for (std::size_t at = 0; at < coordinates.size(); at += kBlock) {
    auto bytes = packing::coordinates_to_bytes(coordinates.subspan(at, std::min(kBlock, coordinates.size() - at)));
    // A packing error on any block ends the hash with that error; the partial preimage is dropped.
    if (!bytes) return std::unexpected(bytes.error());
    pre.bytes(*bytes);
  }
  pre.u64(4 * std::uint64_t{indices.size()});
  for (std::size_t at = 0; at < indices.size(); at += kBlock) {
    auto bytes = packing::indices_to_bytes(indices.subspan(at, std::min(kBlock, indices.size() - at)));
    if (!bytes) return std::unexpected(bytes.error());
    pre.bytes(*bytes);
  }
  return pre.finish();
}

std::expected<std::string, GeoError> entity_hash_instances(std::string_view template_id,
                                                           std::span<const double> values,
                                                           std::string_view registry_version) {
  if (values.size() % 4 != 0)
    return std::unexpected(GeoError::not_hashable(std::to_string(values.size()) +
                                                  " instance values is not a whole number of trees (wire stride "
                                                  "is 4 f64: [scale_xy, scale_z, tx, ty])"));
  // Refused before anything is hashed, naming the index of the first non-finite value.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i]))
      return std::unexpected(GeoError::not_hashable("instance value " + std::to_string(i) + " is " +
                                                    ql_base::numtext::plain_decimal(values[i]) +
                                                    ", which has no canonical byte form"));
  Preimage pre(kInstancesTag);
  // Both texts are length-framed, so ("ab", "c") and ("a", "bc") give different preimages.
  pre.framed(template_id);
  pre.framed(registry_version);
  // The count is values, not bytes: 2 trees are 8 values, followed by 64 raw native bytes.
  pre.u64(values.size());
  pre.bytes(std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * 8));
  return hex_lower(pre.finish());
}

}  // namespace ql_geo::geo_hash
