// Facade batch planning of a tile range: which buildings each tile senses the facades of, cut
// into jobs by replaying an earlier plan, by a sensor estimate, or by the exact planner under a
// per-job cap of retained sensors; then each job keyed so that keys stay stable between runs.
// Tiles are planned in waves of consecutive tiles, at most one per worker and at most eight, so
// that only a bounded number of tiles' geometry is alive at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ql_geo/tiling/site_assign/id_map/id_map.hpp"
#include "ql_geo/tiling/site_assign/layers/layers.hpp"
#include "ql_geo/tiling/site_assign/site_assign.hpp"
#include "ql_geo/tiling/terrain_handle/terrain_handle.hpp"
#include "ql_geo/tiling/tiles/tiles.hpp"
#include "ql_simprep/site_handle/facade_request/facade_request.hpp"
#include "ql_simprep/surface_batch_meshes/surface_batch_meshes.hpp"

namespace ql_simprep::site_handle::facade_batches {

using facade_request::FacadePolicy;
using facade_request::SavedRecord;
using ql_geo::tiling::site_assign::layers::TileMesh;
using ql_geo::tiling::terrain_handle::TileTerrain;
using surface_batch_meshes::PlanMesh;

// What planning reads of a prepared site.
struct SiteView {
  const ql_geo::tiling::site_assign::SiteAssignment* assignment = nullptr;
  const ql_geo::tiling::site_assign::layers::SiteLayers* layers = nullptr;
  const ql_geo::tiling::site_assign::id_map::IdMap* geometries_slim = nullptr;  // null: none kept
  const ql_geo::tiling::site_assign::id_map::IdMap* context_slim = nullptr;
  std::span<const ql_geo::tiling::tiles::TileEntry> tiles;
};

// One planned job.
struct FacadeBatch {
  std::optional<std::uint64_t> sensor_count;
  std::vector<std::string> active_ids;
  std::optional<std::string> saved_key;
  std::uint64_t tile_index = 0;

  friend bool operator==(const FacadeBatch&, const FacadeBatch&) = default;
};

// A planned job with its key.
struct FacadeBatchRecord {
  FacadeBatch batch;
  std::string key;
};

// Building id to the tile of the first saved record that lists it. Only a record whose tile is
// inside the site and holds the id among its members fixes ownership: any other claim would make
// the building a target of no tile and drop it from every job.
using SavedFacadeOwners =
    std::unordered_map<std::string, std::uint64_t, ql_geo::tiling::site_assign::id_map::TextHash, std::equal_to<>>;
SavedFacadeOwners saved_owners(const ql_geo::tiling::site_assign::SiteAssignment& assignment,
                               std::span<const SavedRecord> saved);

// A tile's facade targets, in member order: the ids its saved owner names this tile for, and
// otherwise its owned core.
std::vector<std::string_view> select_facade_members(std::uint64_t tile, std::span<const std::string_view> members,
                                                    std::span<const std::string_view> core,
                                                    const SavedFacadeOwners* owners);

// The replay of a tile's saved records: their jobs unchanged once the records claim exactly the
// tile's targets, each id by one record.
std::expected<std::vector<FacadeBatch>, std::string> replay(std::uint64_t tile,
                                                            std::span<const std::string_view> targets,
                                                            std::span<const SavedRecord* const> saved);

// A tile mesh as the exact planner reads it: "mesh {id} has no readable indices", or
// "geometry {id}: {reason}".
std::expected<PlanMesh, std::string> plan_mesh(const TileMesh& mesh);

// A tile's planning terrain from its ground meshes: none without ground or triangles, a refusal
// text, or one merged mesh.
TileTerrain fresh_facade_tile_batches(const std::optional<std::vector<TileMesh>>& ground);

// The jobs of tiles [start, end) in tile order, or the first refusal in tile order. `waves`
// overrides the wave size (tests); by default it is the pool's concurrency, 1 to 8.
std::expected<std::vector<FacadeBatch>, std::string> facade_batches_capped(
    const SiteView& site, std::uint64_t start, std::uint64_t end, const FacadePolicy& policy,
    const std::optional<std::vector<SavedRecord>>& saved, double max_sensors_per_job, bool cap_given,
    std::optional<std::size_t> waves = std::nullopt);

// Keys over runs of one tile: a saved key is kept; a run of one takes the tile id; otherwise
// "{tile id}#batch{position in the run}".
std::vector<FacadeBatchRecord> assign_keys(std::vector<FacadeBatch> batches,
                                           std::span<const ql_geo::tiling::tiles::TileEntry> tiles);

// The compact JSON array of the records.
std::string write_records(std::span<const FacadeBatchRecord> records);

// The whole request: read, planned over [start, end) and keyed (the range is checked only once
// the request was read).
std::expected<std::vector<FacadeBatchRecord>, std::string> facade_batches_request(const SiteView& site,
                                                                                  std::uint64_t start,
                                                                                  std::uint64_t end,
                                                                                  std::string_view request);

}  // namespace ql_simprep::site_handle::facade_batches
