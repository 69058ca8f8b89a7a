// One terrain document read once and shared by several sites: the prepared terrain, the result
// of the terrain check, the group hash of the whole terrain, and a one-entry cache of the last
// per-tile slicing, so that a second site over the same tiles reuses the slices and their hash
// memos instead of slicing again.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ql_base/digest/digest.hpp"
#include "ql_base/json/value.hpp"
#include "ql_base/once_cell/once_cell.hpp"
#include "ql_geo/tiling/config/config.hpp"
#include "ql_geo/tiling/terrain/terrain.hpp"
#include "ql_geo/tiling/terrain_prepare/terrain_prepare.hpp"
#include "ql_geo/tiling/tiles/tiles.hpp"

namespace ql_geo::tiling::terrain_handle {

using Box = std::array<double, 4>;  // [lo_x, lo_y, hi_x, hi_y], site frame

// The identity of one slicing request.
struct SliceKey {
  std::optional<double> terrain_margin_m;
  std::vector<tiles::TileEntry> tiles;  // site order
  std::vector<std::optional<Box>> solids;  // per tile
  std::vector<double> scales;              // per tile
  config::TilingConfig config;

  // Floats compare numerically: a NaN never matches and -0.0 matches 0.0; a margin given and
  // one absent never match.
  bool matches(const SliceKey& other) const noexcept;
};

// A tile's merged terrain mesh (coordinates, indices), none, or the text of the merge's failure.
using TileTerrain = std::variant<std::string, std::optional<std::pair<std::vector<double>, std::vector<std::uint32_t>>>>;

// One slicing, shared by the cache and by every site that uses it; its cells are filled at most
// once each by the sites' tile work (through a shared const slice: the cells are its only
// writable part, each synchronised on its own).
struct TerrainSlice {
  terrain::SlicedTerrain sliced;
  mutable std::vector<std::vector<ql_base::once_cell::OnceCell<std::optional<ql_base::digest::Sha256>>>> leaf_cells;
  mutable std::vector<ql_base::once_cell::OnceCell<TileTerrain>> tile_cells;

  // Takes over a sliced terrain with empty cells: one leaf cell per sliced mesh of each tile,
  // one tile cell per tile.
  static std::shared_ptr<TerrainSlice> make(terrain::SlicedTerrain sliced);
};

class SiteTerrain {
 public:
  // Reads the ground-geometry document: "ground_geometry: {reader text}" when it is not JSON,
  // "ground_geometry must be a JSON object" when it is another value. A failed terrain check
  // is kept (`invalid`), not raised; the slicer is always built; a hash that cannot be
  // computed leaves `group_hash` absent.
  static std::expected<std::shared_ptr<SiteTerrain>, std::string> from_document(std::string_view text);

  const terrain_prepare::TerrainSlicer& slicer() const noexcept { return slicer_; }
  const std::optional<std::string>& invalid() const noexcept { return invalid_; }
  const std::optional<std::string>& group_hash() const noexcept { return group_hash_; }

  // The slicing for `key` (its tiles, solids, margin and sizes; no site origin): the cached one
  // on a match, else a new one that replaces the cache entry. One mutex is held from the
  // comparison to the storing, so a second caller with the same key waits and then hits. A
  // failed slicing keeps the previous entry and returns the slicer's message.
  std::expected<std::shared_ptr<const TerrainSlice>, std::string> slice(const SliceKey& key);

 private:
  SiteTerrain(terrain_prepare::TerrainSlicer slicer, std::optional<std::string> invalid,
              std::optional<std::string> group_hash)
      : slicer_(std::move(slicer)), invalid_(std::move(invalid)), group_hash_(std::move(group_hash)) {}

  terrain_prepare::TerrainSlicer slicer_;
  std::optional<std::string> invalid_;
  std::optional<std::string> group_hash_;
  std::mutex cache_mutex_;
  std::optional<std::pair<SliceKey, std::shared_ptr<const TerrainSlice>>> cache_;
};

}  // namespace ql_geo::tiling::terrain_handle
