/*
 * Merges terrain patches into one mesh in a single canonical order, whatever order the caller
 * lists them in. Each patch's own mesh-leaf digest is computed first. That digest, then the
 * coordinate bit patterns, then the indices decide the sort. Lengths are summed with overflow
 * checks before anything is copied. Coordinates are then concatenated and each patch's indices are
 * shifted by the number of vertices ahead of it. `merge_terrain_leaf` hashes the merged result
 * with the same mesh-leaf rule.
 */
#include "ql_geo/geo_hash_terrain/geo_hash_terrain.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "ql_geo/geo_hash/geo_hash.hpp"

namespace ql_geo::geo_hash_terrain {

namespace {

// Held as u64 so vertex offsets and rebased indices, computed in 64 bits, can be compared against
// the u32 range without wrapping.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Points into the caller's span, so it is valid only for the length of one merge call.
struct Keyed {
  ql_base::digest::Sha256 leaf;
  const TerrainPatch* patch;
};

// Coordinates compared by their bit patterns as u64 (so every negative sorts after every
// positive, and -0.0 after 0.0), a proper prefix first.
bool coordinates_less(std::span<const double> a, std::span<const double> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](double x, double y) {
    return std::bit_cast<std::uint64_t>(x) < std::bit_cast<std::uint64_t>(y);
  });
}

bool canonical_less(const Keyed& a, const Keyed& b) {
  // The tie-breaks below matter only when two patches share a leaf digest; fully equal patches
  // compare equal, and their order cannot change the output.
  if (a.leaf != b.leaf) return a.leaf < b.leaf;
  if (coordinates_less(a.patch->coordinates, b.patch->coordinates)) return true;
  if (coordinates_less(b.patch->coordinates, a.patch->coordinates)) return false;
  return std::lexicographical_compare(a.patch->indices.begin(), a.patch->indices.end(), b.patch->indices.begin(),
                                      b.patch->indices.end());
}

GeoError merge_error(const std::string& what) { return GeoError::not_hashable("merge_terrain_mesh: " + what); }

}  // namespace

std::expected<MergedTerrain, GeoError> merge_terrain_mesh(std::span<const TerrainPatch> entries) {
  // An empty input is refused, so no merge ever stands in for a scene without terrain.
  if (entries.empty()) return std::unexpected(merge_error("no entries \u2014 represent a terrain-less scene as absence"));
  std::vector<Keyed> order;
  order.reserve(entries.size());
  for (const auto& patch : entries) {
    auto leaf = geo_hash::entity_hash_mesh_digest(patch.coordinates, patch.indices);
    // Leaves are computed in input order, so the first bad patch in input order is the error
    // returned.
    if (!leaf) return std::unexpected(leaf.error());
    order.push_back({*leaf, &patch});
  }
  // Stable, so patches that compare equal keep their input order.
  std::stable_sort(order.begin(), order.end(), canonical_less);

  // Totals are summed in size_t with overflow checks before `reserve`, so a huge sum fails here
  // instead of wrapping to a small reservation.
  std::size_t coordinate_total = 0, index_total = 0;
  for (const auto& k : order) {
    if (__builtin_add_overflow(coordinate_total, k.patch->coordinates.size(), &coordinate_total))
      return std::unexpected(merge_error("coordinates length overflow"));
    if (__builtin_add_overflow(index_total, k.patch->indices.size(), &index_total))
      return std::unexpected(merge_error("indices length overflow"));
  }

  MergedTerrain out;
  out.coordinates.reserve(coordinate_total);
  out.indices.reserve(index_total);
  for (const auto& k : order) {
    // Vertices already copied. For example, a first patch of 4 vertices (12 coordinates) gives the
    // second patch offset 4, so its index 0 becomes 4.
    const std::uint64_t offset = out.coordinates.size() / 3;
    if (offset > kU32Max)
      return std::unexpected(merge_error(std::to_string(offset) + " merged vertices exceed u32"));
    out.coordinates.insert(out.coordinates.end(), k.patch->coordinates.begin(), k.patch->coordinates.end());
    for (const std::uint32_t index : k.patch->indices) {
      // The u32 index widens to u64 when added to the u64 offset, so the sum cannot wrap before it
      // is range-checked.
      const std::uint64_t rebased = index + offset;
      if (rebased > kU32Max)
        return std::unexpected(
            merge_error("index " + std::to_string(index) + " + offset " + std::to_string(offset) + " overflows u32"));
      out.indices.push_back(static_cast<std::uint32_t>(rebased));
    }
  }
  return out;
}

std::expected<ql_base::digest::Sha256, GeoError> merge_terrain_leaf(std::span<const TerrainPatch> entries) {
  auto merged = merge_terrain_mesh(entries);
  if (!merged) return std::unexpected(merged.error());
  // The leaf is taken over the merged mesh itself, not composed from the patch leaves.
  return geo_hash::entity_hash_mesh_digest(merged->coordinates, merged->indices);
}

}  // namespace ql_geo::geo_hash_terrain
