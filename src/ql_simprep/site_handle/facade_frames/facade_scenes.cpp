/*
 * Packs the facade jobs of each tile into one shared encoded scene when it can. scene_group gives
 * every job a contiguous range of that scene's target list, and facade_scenes runs the groups on
 * the pool, collects the scenes and puts each answer at its job's original position. A tile whose
 * building count reaches `own_frame_members` gets one frame per job instead. A tile-wide failure
 * gives every job of that tile the same message; such failures are a tile out of range, a repeated
 * id, a job with no target, overlapping jobs or an encoding error.
 */
#include "ql_simprep/site_handle/facade_frames/facade_scenes.hpp"

#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_simprep/site_artifacts/facade.hpp"
#include "ql_simprep/site_artifacts/tile.hpp"

namespace ql_simprep::site_handle::facade_frames {
namespace {

using ql_geo::tiling::site_assign::layers::GeometrySelector;
using ql_geo::tiling::site_assign::layers::TileGeometry;
using ql_geo::tiling::site_assign::layers::TileMesh;
namespace artifacts = ql_simprep::site_artifacts;

// Every one of the n jobs gets the same message, and the group has no scene.
GroupScene tile_wide(std::size_t n, const std::string& message) {
  return GroupScene{std::nullopt, std::vector<FacadeSceneJob>(n, FacadeSceneJob(message))};
}

// Each id is passed through debug_quote::quoted, and the results are joined by ", " inside
// brackets for refusal messages.
std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += ql_base::debug_quote::quoted(ids[i]);
  }
  return out + "]";
}

// Jobs of a tile too large for 32-bit ranges: each encoded on its own.
GroupScene own_frames(const FacadeSite& site, std::uint64_t tile, TileGeometry& geometry,
                      std::span<const FacadeJob* const> jobs, artifacts::Centre centre,
                      const artifacts::encode::ArtifactLimits& limits) {
  // The meshes are moved out of `geometry`, so the caller must not read them afterwards.
  artifacts::facade::TileMeshes meshes;
  if (geometry.geometries) meshes.geometries = std::move(*geometry.geometries);
  if (geometry.context_geometry) meshes.context_geometry = std::move(*geometry.context_geometry);
  meshes.ground_geometry = std::move(geometry.ground_geometry);
  meshes.site_has_context_document = site.context_slim != nullptr;
  GroupScene out{std::nullopt, std::vector<FacadeSceneJob>(jobs.size())};
  // Each job selects its own ids from the shared meshes and encodes a separate frame. Its answer
  // is a JobFrame or the frame's error, never SceneTargets.
  auto one = [&](std::size_t k) {
    const IdSet active(jobs[k]->active_ids.begin(), jobs[k]->active_ids.end());
    auto frame = artifacts::facade::selected_frame(
        artifacts::facade::select(meshes, geometry.vegetation, geometry.ground_materials, active),
        site.tiles[tile].tile_id, false, centre, limits);
    if (frame)
      out.jobs[k] = JobFrame{std::move(frame->frame), std::move(frame->target_ids)};
    else
      out.jobs[k] = std::move(frame.error());
  };
  if (jobs.size() == 1)
    one(0);
  else
    ql_base::parallel::for_each_index(jobs.size(), one);
  return out;
}

}  // namespace

GroupScene scene_group(const FacadeSite& site, std::uint64_t tile, std::span<const FacadeJob* const> jobs,
                       const artifacts::encode::ArtifactLimits& limits, std::uint64_t own_frame_members) {
  if (tile >= site.tiles.size() || tile >= site.assignment->tile_count())
    return tile_wide(jobs.size(), "facade tile " + std::to_string(tile) + " is outside the site");
  auto geometry = ql_geo::tiling::site_assign::layers::tile_geometry_inner(
      *site.assignment, tile, *site.layers, site.geometries_slim, site.context_slim, GeometrySelector::All);
  if (!geometry) return tile_wide(jobs.size(), geometry.error());
  const auto& entry = site.tiles[tile];
  const artifacts::Centre centre = artifacts::tile_centre(site.site_lon, site.site_lat, entry.row, entry.col, site.step_m);
  std::vector<TileMesh> members;
  if (geometry->geometries) members = std::move(*geometry->geometries);
  // Large tiles skip the range layout; the members go back into the geometry for own_frames to
  // move.
  if (members.size() >= own_frame_members) {
    geometry->geometries = std::move(members);
    return own_frames(site, tile, *geometry, jobs, centre, limits);
  }
  const auto wrapped = [&](const std::string& inner) { return "facade tile " + entry.tile_id + ": " + inner; };

  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(members.size());
  // A repeated id refuses the whole tile, since `position` maps each id to one member.
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!position.try_emplace(members[i].id, i).second)
      return tile_wide(jobs.size(), wrapped("a building id repeats in the tile"));

  std::vector<bool> taken(members.size(), false);
  std::vector<std::size_t> order;
  order.reserve(members.size());
  std::map<std::vector<std::size_t>, std::pair<std::uint32_t, std::uint32_t>> ranges;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> job_range(jobs.size());
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    std::vector<std::size_t> mine;
    {
      std::unordered_set<std::string_view> seen;
      // Each id counts once and ids not in the tile are dropped; sorting then makes equal target
      // sets compare equal across jobs.
      for (const std::string& id : jobs[k]->active_ids)
        if (seen.insert(id).second)
          if (auto it = position.find(id); it != position.end()) mine.push_back(it->second);
    }
    std::sort(mine.begin(), mine.end());
    if (mine.empty())
      return tile_wide(jobs.size(), wrapped("a facade job has no target in the tile: " + id_list(jobs[k]->active_ids)));
    // Jobs with the same target set share one range. With members A, B, C, D and jobs [C, A], [B],
    // [A, C], order becomes [0, 2, 1], with ranges (0, 2), (2, 1) and again (0, 2).
    if (auto it = ranges.find(mine); it != ranges.end()) {
      job_range[k] = it->second;
      continue;
    }
    // Only identical sets may share members; a partial overlap refuses the tile, because no single
    // contiguous range could serve both jobs.
    for (std::size_t p : mine)
      if (taken[p])
        return tile_wide(jobs.size(), wrapped("two facade jobs share some targets: " + id_list(jobs[k]->active_ids)));
    for (std::size_t p : mine) taken[p] = true;
    const std::pair<std::uint32_t, std::uint32_t> range{static_cast<std::uint32_t>(order.size()),
                                                        static_cast<std::uint32_t>(mine.size())};
    order.insert(order.end(), mine.begin(), mine.end());
    job_range[k] = range;
    ranges.emplace(std::move(mine), range);
  }
  // Untaken members follow all job ranges, so they stay in the scene without falling inside any
  // range; in the example above D is appended as position 3.
  for (std::size_t p = 0; p < members.size(); ++p)
    if (!taken[p]) order.push_back(p);

  TileGeometry selection;
  std::vector<TileMesh> targets;
  targets.reserve(order.size());
  for (std::size_t p : order) targets.push_back(std::move(members[p]));
  selection.geometries = std::move(targets);
  // Context is carried only when the site keeps a context document.
  if (site.context_slim) selection.context_geometry = std::move(geometry->context_geometry);
  selection.ground_geometry = std::move(geometry->ground_geometry);
  selection.vegetation = std::move(geometry->vegetation);
  selection.ground_materials = std::move(geometry->ground_materials);
  // One frame for the whole tile; each job's range is then used as an index span into its
  // target_ids.
  auto frame = artifacts::facade::selected_frame(std::move(selection), entry.tile_id, false, centre, limits);
  if (!frame) return tile_wide(jobs.size(), frame.error());
  GroupScene out{std::move(frame->frame), {}};
  out.jobs.reserve(jobs.size());
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const auto [start, count] = job_range[k];
    // Scene index 0 is a placeholder that facade_scenes replaces; the id copy stops at the end of
    // target_ids.
    SceneTargets t{0, start, count, {}};
    const auto& ids = frame->target_ids;
    for (std::size_t i = start; i < std::size_t{start} + count && i < ids.size(); ++i) t.target_ids.push_back(ids[i]);
    out.jobs.push_back(std::move(t));
  }
  return out;
}

FacadeScenes facade_scenes(const FacadeSite& site, std::span<const FacadeJob> jobs,
                           const artifacts::encode::ArtifactLimits& limits, std::uint64_t own_frame_members) {
  const std::vector<TileGroup> groups = group_by_tile(jobs);
  std::vector<GroupScene> per_group(groups.size());
  auto one = [&](std::size_t g) {
    std::vector<const FacadeJob*> mine;
    mine.reserve(groups[g].jobs.size());
    for (std::size_t i : groups[g].jobs) mine.push_back(&jobs[i]);
    per_group[g] = scene_group(site, groups[g].tile, mine, limits, own_frame_members);
  };
  if (groups.size() == 1)
    one(0);
  else
    ql_base::parallel::for_each_index(groups.size(), one);
  FacadeScenes out;
  std::vector<std::optional<FacadeSceneJob>> slots(jobs.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    GroupScene& r = per_group[g];
    // The index is the count before this push, so only groups that produced a scene take one:
    // groups [scene, own frames, scene] get scenes 0 and 1.
    const std::size_t scene = out.scenes.size();
    if (r.scene) out.scenes.push_back(FacadeScene{std::move(*r.scene), groups[g].tile});
    // Slots fill by original job position; a group returning fewer answers than jobs leaves a slot
    // empty, and the check below then throws.
    for (std::size_t k = 0; k < groups[g].jobs.size() && k < r.jobs.size(); ++k) {
      if (auto* t = std::get_if<SceneTargets>(&r.jobs[k])) t->scene = scene;
      slots[groups[g].jobs[k]] = std::move(r.jobs[k]);
    }
  }
  out.jobs.reserve(jobs.size());
  for (auto& s : slots) {
    if (!s) throw std::logic_error("every job belongs to exactly one tile");
    out.jobs.push_back(std::move(*s));
  }
  return out;
}

}  // namespace ql_simprep::site_handle::facade_frames
