/*
 * Plans facade sensing jobs for a tile range. `facade_batches_capped` derives the saved owners
 * once, then runs `Plan::tile` over waves of consecutive tiles; each tile picks its targets, then
 * either replays its saved records (exact policy with saved records) or loads its geometry and
 * plans with the exact planner, which samples a merged per-tile terrain, or with the legacy
 * sensor-estimate batcher. Jobs are joined in tile order, keyed by `assign_keys` and written as
 * JSON by `write_records`; `facade_batches_request` chains reading, planning and keying.
 */
#include "ql_simprep/site_handle/facade_batches/facade_batches.hpp"

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/geo_hash_terrain/geo_hash_terrain.hpp"
#include "ql_geo/terrain_sample/terrain_mesh.hpp"
#include "ql_geo/tiling/sensor_batch/sensor_batch.hpp"

namespace ql_simprep::site_handle::facade_batches {
namespace {

using ql_base::debug_quote::quoted;
using ql_geo::tiling::site_assign::SiteAssignment;
using ql_geo::tiling::site_assign::id_map::TextHash;
using ql_geo::tiling::site_assign::layers::GeometrySelector;
using IdSet = std::unordered_set<std::string_view, TextHash, std::equal_to<>>;
using TileJobs = std::expected<std::vector<FacadeBatch>, std::string>;

// One refusal text for every way saved records can disagree with the selected targets.
constexpr std::string_view kMismatch = "saved exact facade membership does not match selected geometry";

// The planning terrain of one tile: the slice's once-cell when the site keeps one, so the merge
// runs once per slice; otherwise built on every call.
TileTerrain planning_terrain(const SiteView& site, std::size_t tile,
                             const std::optional<std::vector<TileMesh>>& ground) {
  // A tile past the slice's cells, or a site without a terrain slice, falls back to a fresh build
  // on each call.
  const auto& slice = site.layers->terrain;
  if (slice && tile < slice->tile_cells.size())
    return slice->tile_cells[tile].get_or_init([&] { return fresh_facade_tile_batches(ground); });
  return fresh_facade_tile_batches(ground);
}

// The first target mesh that cannot be read refuses the whole tile.
TileJobs exact_plan(const SiteView& site, std::size_t tile, const std::vector<const TileMesh*>& targets,
                    const std::optional<std::vector<TileMesh>>& ground, const facade_request::ExactPolicy& policy,
                    double cap, bool cap_given) {
  std::vector<PlanMesh> meshes;
  meshes.reserve(targets.size());
  for (const TileMesh* m : targets) {
    auto mesh = plan_mesh(*m);
    if (!mesh) return std::unexpected(std::move(mesh.error()));
    meshes.push_back(std::move(*mesh));
  }
  const TileTerrain terrain = planning_terrain(site, tile, ground);
  if (const auto* refusal = std::get_if<std::string>(&terrain)) return std::unexpected(*refusal);
  const auto& merged = std::get<1>(terrain);
  std::optional<ql_geo::terrain_sample::TerrainMesh> sampler;
  // No merged terrain plans without a sampler; a merged mesh that is empty or unreadable is
  // refused rather than silently ignored.
  if (merged) {
    if (!merged->first.empty() && !merged->second.empty())
      sampler = ql_geo::terrain_sample::TerrainMesh::create(merged->first, merged->second);
    if (!sampler) return std::unexpected(std::string("prepared terrain is not a readable mesh"));
  }
  // The cap reaches the planner only when the request gave one; otherwise it is nullopt whatever
  // `cap` holds.
  auto plan = surface_batch_meshes::plan_exact_mesh_batches_capped(
      std::move(meshes), policy.params, sampler ? &*sampler : nullptr, policy.auto_align, policy.work_budget,
      cap_given ? std::optional<double>(cap) : std::nullopt);
  if (!plan) return std::unexpected(plan.error().message());
  std::vector<FacadeBatch> out;
  out.reserve(plan->size());
  for (auto& b : *plan)
    out.push_back(FacadeBatch{b.sensor_count, std::move(b.building_ids), std::nullopt, tile});
  return out;
}

// Legacy jobs copy each mesh into a `Building`; a mesh without indices gets an empty index list
// instead of a refusal, and the jobs carry no sensor count.
TileJobs legacy_plan(std::size_t tile, const std::vector<const TileMesh*>& targets,
                     const facade_request::LegacyPolicy& policy) {
  std::vector<ql_geo::tiling::sensor_batch::Building> buildings;
  buildings.reserve(targets.size());
  for (const TileMesh* m : targets) {
    ql_geo::tiling::sensor_batch::Building b;
    b.id = std::string(m->id);
    b.coordinates = m->coordinates;
    if (m->indices) b.indices.assign(m->indices->begin(), m->indices->end());
    buildings.push_back(std::move(b));
  }
  auto batches =
      ql_geo::tiling::sensor_batch::batch_buildings_by_sensor_estimate(buildings, policy.grid_size,
                                                                        policy.max_estimated_sensors);
  std::vector<FacadeBatch> out;
  out.reserve(batches.size());
  for (auto& ids : batches) out.push_back(FacadeBatch{std::nullopt, std::move(ids), std::nullopt, tile});
  return out;
}

// References the caller's inputs and is read from every worker through the const `tile`, so it
// must not outlive the `facade_batches_capped` call.
struct Plan {
  const SiteView& site;
  const FacadePolicy& policy;
  const std::optional<std::vector<SavedRecord>>& saved;
  const SavedFacadeOwners* owners;
  double cap;
  bool cap_given;

  TileJobs tile(std::size_t p) const {
    auto ids = site.assignment->tile_ids(p);
    if (!ids) return std::unexpected(std::move(ids.error()));
    const auto targets = select_facade_members(p, ids->members, ids->core, owners);
    // No targets gives no jobs and skips loading the tile's geometry.
    if (targets.empty()) return std::vector<FacadeBatch>{};
    const auto* exact = std::get_if<facade_request::ExactPolicy>(&policy);
    // Replay happens only under the exact policy; with the legacy policy saved records still shape
    // ownership through `owners`, but the tile is planned afresh.
    if (saved && exact) {
      std::vector<const SavedRecord*> mine;
      for (const SavedRecord& r : *saved)
        if (r.tile_index == p) mine.push_back(&r);
      return replay(p, targets, mine);
    }
    auto geometry = ql_geo::tiling::site_assign::layers::tile_geometry_inner(
        *site.assignment, p, *site.layers, site.geometries_slim, site.context_slim, GeometrySelector::BuildingsGround);
    if (!geometry) return std::unexpected(std::move(geometry.error()));
    // Meshes are kept in the tile's geometry order, not target order, and a target with no mesh is
    // simply absent.
    const IdSet wanted(targets.begin(), targets.end());
    std::vector<const TileMesh*> meshes;
    if (geometry->geometries)
      for (const TileMesh& m : *geometry->geometries)
        if (wanted.contains(m.id)) meshes.push_back(&m);
    if (exact) return exact_plan(site, p, meshes, geometry->ground_geometry, *exact, cap, cap_given);
    return legacy_plan(p, meshes, std::get<facade_request::LegacyPolicy>(policy));
  }
};

}  // namespace

// A tile's member set is built only the first time a record names it. Records naming a tile
// outside the site are skipped, an id not among that tile's members is ignored, and `try_emplace`
// keeps the first record's tile when several list the same id.
SavedFacadeOwners saved_owners(const SiteAssignment& assignment, std::span<const SavedRecord> saved) {
  SavedFacadeOwners owners;
  std::unordered_map<std::uint64_t, IdSet> members;  // built once per tile a record names
  for (const SavedRecord& r : saved) {
    if (r.tile_index >= assignment.tile_count()) continue;
    auto [it, fresh] = members.try_emplace(r.tile_index);
    if (fresh)
      for (std::size_t i : assignment.members[r.tile_index]) it->second.insert(assignment.buildings.ids[i]);
    for (const std::string& id : r.active_ids)
      if (it->second.contains(id)) owners.try_emplace(id, r.tile_index);
  }
  return owners;
}

std::vector<std::string_view> select_facade_members(std::uint64_t tile, std::span<const std::string_view> members,
                                                    std::span<const std::string_view> core,
                                                    const SavedFacadeOwners* owners) {
  // The tile's core ids, the fallback targets for ids no saved record owns.
  const IdSet owned(core.begin(), core.end());
  std::vector<std::string_view> targets;
  for (std::string_view id : members) {
    // An id with a saved owner goes only to that owner's tile, core or not; an id listed by tiles
    // 2 and 3 but owned by 3 is a target of tile 3 alone.
    if (owners && !owners->empty()) {
      if (auto it = owners->find(id); it != owners->end()) {
        if (it->second == tile) targets.push_back(id);
        continue;
      }
    }
    if (owned.contains(id)) targets.push_back(id);
  }
  return targets;
}

// Ids within one record may repeat (the claim already belongs to `k`), but two records claiming
// one id refuse. Afterwards the claimed set must equal the target set: for targets {a, b}, records
// [{a}] fail on size and [{a, c}, {b}] on `c`.
std::expected<std::vector<FacadeBatch>, std::string> replay(std::uint64_t tile,
                                                            std::span<const std::string_view> targets,
                                                            std::span<const SavedRecord* const> saved) {
  const IdSet target_set(targets.begin(), targets.end());
  // Claimed id to the record that claims it: one building sensed by two jobs would give it
  // twice the sensors downstream.
  std::unordered_map<std::string_view, std::size_t, TextHash, std::equal_to<>> claimed;
  std::vector<FacadeBatch> out;
  out.reserve(saved.size());
  for (std::size_t k = 0; k < saved.size(); ++k) {
    const SavedRecord& r = *saved[k];
    for (const std::string& id : r.active_ids) {
      auto [it, fresh] = claimed.try_emplace(id, k);
      if (!fresh && it->second != k) return std::unexpected(std::string(kMismatch));
    }
    // The record's ids, count and key are copied unchanged into the job.
    out.push_back(FacadeBatch{r.sensor_count, r.active_ids, r.key, tile});
  }
  if (claimed.size() != target_set.size()) return std::unexpected(std::string(kMismatch));
  for (const auto& [id, k] : claimed)
    if (!target_set.contains(id)) return std::unexpected(std::string(kMismatch));
  return out;
}

std::expected<PlanMesh, std::string> plan_mesh(const TileMesh& mesh) {
  if (!mesh.indices) return std::unexpected("mesh " + quoted(mesh.id) + " has no readable indices");
  auto read = PlanMesh::read(std::string(mesh.id), mesh.coordinates, *mesh.indices);
  if (!read) return std::unexpected("geometry " + quoted(mesh.id) + ": " + read.error());
  return read;
}

// Ground meshes are read, deduplicated by id, and meshes with no triangles dropped; each remaining
// one is flattened into a coordinate list and an index list and all are merged into one mesh. No
// ground, or no triangle left, gives an empty optional, meaning no terrain; a read or merge
// failure gives its text as the refusal.
TileTerrain fresh_facade_tile_batches(const std::optional<std::vector<TileMesh>>& ground) {
  using Merged = std::optional<std::pair<std::vector<double>, std::vector<std::uint32_t>>>;
  if (!ground || ground->empty()) return Merged{};
  std::vector<PlanMesh> meshes;
  meshes.reserve(ground->size());
  for (const TileMesh& m : *ground) {
    auto mesh = plan_mesh(m);
    if (!mesh) return std::move(mesh.error());
    meshes.push_back(std::move(*mesh));
  }
  meshes = surface_batch_meshes::dedupe_ids(std::move(meshes));
  std::vector<std::vector<double>> coordinates;
  std::vector<std::vector<std::uint32_t>> indices;
  for (const PlanMesh& m : meshes) {
    if (m.triangles.empty()) continue;
    auto& c = coordinates.emplace_back();
    c.reserve(3 * m.coordinates.size());
    for (const auto& v : m.coordinates) c.insert(c.end(), v.begin(), v.end());
    auto& i = indices.emplace_back();
    i.reserve(3 * m.triangles.size());
    for (const auto& t : m.triangles) i.insert(i.end(), t.begin(), t.end());
  }
  if (coordinates.empty()) return Merged{};
  std::vector<ql_geo::geo_hash_terrain::TerrainPatch> patches;
  patches.reserve(coordinates.size());
  for (std::size_t k = 0; k < coordinates.size(); ++k) patches.push_back({coordinates[k], indices[k]});
  auto merged = ql_geo::geo_hash_terrain::merge_terrain_mesh(patches);
  if (!merged) return merged.error().message();
  return Merged{std::pair{std::move(merged->coordinates), std::move(merged->indices)}};
}

std::expected<std::vector<FacadeBatch>, std::string> facade_batches_capped(
    const SiteView& site, std::uint64_t start, std::uint64_t end, const FacadePolicy& policy,
    const std::optional<std::vector<SavedRecord>>& saved, double max_sensors_per_job, bool cap_given,
    std::optional<std::size_t> waves) {
  // An empty range (start == end) passes and yields no jobs.
  const std::size_t count = site.assignment->tile_count();
  if (!(start <= end && end <= count))
    return std::unexpected("facade tiles " + std::to_string(start) + ".." + std::to_string(end) + " are outside the " +
                           std::to_string(count) + "-tile site");
  std::optional<SavedFacadeOwners> owners;
  if (saved) owners = saved_owners(*site.assignment, *saved);
  const Plan plan{site, policy, saved, owners ? &*owners : nullptr, max_sensors_per_job, cap_given};
  // A wave size of 0 becomes 1 and anything above 8 becomes 8; 20 tiles with waves of 8 run as 8,
  // 8 and 4.
  const std::size_t wave =
      std::clamp<std::size_t>(waves.value_or(ql_base::parallel::concurrency()), std::size_t{1}, std::size_t{8});
  std::vector<FacadeBatch> out;
  std::vector<std::optional<TileJobs>> results;
  for (std::uint64_t first = start; first < end; first += wave) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(wave, end - first));
    // The slots are reset each wave, so only one wave's tile results are held at a time.
    results.assign(n, std::nullopt);
    if (n == 1)
      results[0].emplace(plan.tile(first));
    else
      ql_base::parallel::for_each_index(n, [&](std::size_t k) { results[k].emplace(plan.tile(first + k)); });
    for (auto& r : results) {
      // Waves run in order and stop at the first failing slot, so the error is the first in tile
      // order and later waves never run.
      if (!*r) return std::unexpected(std::move(r->error()));
      for (auto& b : **r) out.push_back(std::move(b));
    }
  }
  return out;
}

// Runs are consecutive batches of one tile index, as planning emits them in tile order. A saved
// key is kept, but still counts toward the run's positions: tile "t7" with three fresh jobs gives
// "t7#batch0", "t7#batch1", "t7#batch2", and with one gives "t7".
std::vector<FacadeBatchRecord> assign_keys(std::vector<FacadeBatch> batches,
                                           std::span<const ql_geo::tiling::tiles::TileEntry> tiles) {
  std::vector<FacadeBatchRecord> out;
  out.reserve(batches.size());
  for (std::size_t i = 0; i < batches.size();) {
    std::size_t j = i;
    while (j < batches.size() && batches[j].tile_index == batches[i].tile_index) ++j;
    const std::string_view tile_id =
        batches[i].tile_index < tiles.size() ? std::string_view(tiles[batches[i].tile_index].tile_id) : "";
    for (std::size_t k = i; k < j; ++k) {
      std::string key;
      if (batches[k].saved_key)
        key = *batches[k].saved_key;
      else if (j - i == 1)
        key = tile_id;
      else
        key = std::string(tile_id) + "#batch" + std::to_string(k - i);
      out.push_back(FacadeBatchRecord{std::move(batches[k]), std::move(key)});
    }
    i = j;
  }
  return out;
}

// Each record's fields are written in a fixed order, with `null` for a missing sensor count or
// saved key.
std::string write_records(std::span<const FacadeBatchRecord> records) {
  using ql_base::json::push_string;
  std::string out;
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    const FacadeBatch& b = records[i].batch;
    if (i) out.push_back(',');
    out += R"({"tile_index":)";
    ql_base::numtext::push_u64(out, b.tile_index);
    out += R"(,"active_ids":[)";
    for (std::size_t k = 0; k < b.active_ids.size(); ++k) {
      if (k) out.push_back(',');
      push_string(out, b.active_ids[k]);
    }
    out += R"(],"sensor_count":)";
    if (b.sensor_count)
      ql_base::numtext::push_u64(out, *b.sensor_count);
    else
      out += "null";
    out += R"(,"saved_key":)";
    if (b.saved_key)
      push_string(out, *b.saved_key);
    else
      out += "null";
    out += R"(,"key":)";
    push_string(out, records[i].key);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::expected<std::vector<FacadeBatchRecord>, std::string> facade_batches_request(const SiteView& site,
                                                                                  std::uint64_t start,
                                                                                  std::uint64_t end,
                                                                                  std::string_view request) {
  // The request is read against the site's tiles first; the range itself is checked only in
  // `facade_batches_capped`.
  auto read = facade_request::read_request(request, site.tiles);
  if (!read) return std::unexpected(std::move(read.error()));
  auto batches =
      facade_batches_capped(site, start, end, read->policy, read->saved, read->max_sensors_per_job, read->cap_given);
  if (!batches) return std::unexpected(std::move(batches.error()));
  return assign_keys(std::move(*batches), site.tiles);
}

}  // namespace ql_simprep::site_handle::facade_batches
