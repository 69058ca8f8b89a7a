/*
 * Builds a shared terrain handle from ground-geometry text and serves slicings of it through a
 * one-entry cache. from_document parses the text, keeps a validation failure as text instead of
 * returning it, prepares a slicer over the same object, and stores the group hash when one is
 * produced. slice compares the request key with the cached key under the mutex. On a match it
 * returns the cached TerrainSlice; otherwise it slices anew, wraps the result with empty memo
 * cells and replaces the cache.
 */
#include "ql_geo/tiling/terrain_handle/terrain_handle.hpp"

#include "ql_base/json/reader.hpp"
#include "ql_geo/geometry_group_hash/geometry_group_hash.hpp"

namespace ql_geo::tiling::terrain_handle {

namespace json = ql_base::json;

namespace {

bool same_box(const std::optional<Box>& a, const std::optional<Box>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  for (std::size_t i = 0; i < 4; ++i)
    if (!((*a)[i] == (*b)[i])) return false;
  return true;
}

}  // namespace

bool SliceKey::matches(const SliceKey& o) const noexcept {
  if (terrain_margin_m.has_value() != o.terrain_margin_m.has_value()) return false;
  if (terrain_margin_m && !(*terrain_margin_m == *o.terrain_margin_m)) return false;
  if (tiles != o.tiles) return false;
  if (solids.size() != o.solids.size() || scales.size() != o.scales.size()) return false;
  for (std::size_t i = 0; i < solids.size(); ++i)
    if (!same_box(solids[i], o.solids[i])) return false;
  for (std::size_t i = 0; i < scales.size(); ++i)
    if (!(scales[i] == o.scales[i])) return false;
  return config == o.config;
}

std::shared_ptr<TerrainSlice> TerrainSlice::make(terrain::SlicedTerrain sliced) {
  auto slice = std::make_shared<TerrainSlice>();
  slice->leaf_cells.reserve(sliced.tiles.size());
  for (const auto& meshes : sliced.tiles) slice->leaf_cells.emplace_back(meshes.size());
  slice->tile_cells = std::vector<ql_base::once_cell::OnceCell<TileTerrain>>(sliced.tiles.size());
  // Moved last: the cell counts above are read from sliced before it is taken over.
  slice->sliced = std::move(sliced);
  return slice;
}

std::expected<std::shared_ptr<SiteTerrain>, std::string> SiteTerrain::from_document(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected("ground_geometry: " + document.error().message());
  if (!document->is_object()) return std::unexpected(std::string("ground_geometry must be a JSON object"));
  std::optional<std::string> invalid;
  if (auto checked = terrain::validate_terrain(document->as_object()); !checked) invalid = checked.error().message();
  auto slicer = terrain_prepare::TerrainSlicer::from_document(document->as_object());
  std::optional<std::string> group_hash;
  // The hash result is doubly wrapped: an error and an absent value both leave group_hash unset.
  if (auto hash = geometry_group_hash::geometry_group_hash("ground-geometry", *document); hash && *hash)
    group_hash = std::move(**hash);
  return std::shared_ptr<SiteTerrain>(new SiteTerrain(std::move(slicer), std::move(invalid), std::move(group_hash)));
}

std::expected<std::shared_ptr<const TerrainSlice>, std::string> SiteTerrain::slice(const SliceKey& key) {
  std::lock_guard lock(cache_mutex_);
  if (cache_ && cache_->first.matches(key)) return cache_->second;
  // No site origin is passed, so the slicing depends only on the key's fields and can be reused
  // across sites.
  auto sliced = slicer_.slice(key.tiles, key.config, key.terrain_margin_m, key.solids, std::nullopt);
  if (!sliced) return std::unexpected(sliced.error().message());
  std::shared_ptr<const TerrainSlice> slice = TerrainSlice::make(std::move(*sliced));
  // Emplace replaces any previous pair; a failed slicing returned earlier without touching cache_.
  cache_.emplace(key, slice);
  return slice;
}

}  // namespace ql_geo::tiling::terrain_handle
