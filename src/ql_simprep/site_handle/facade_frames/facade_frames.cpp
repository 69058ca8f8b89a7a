/*
 * Answers a batch of facade jobs by tile. group_by_tile collects each tile's job positions, and
 * facade_frames runs facade_tile_jobs once per group. That call prepares a TileShared holding the
 * geometry at the narrowest selector the request needs, the ground check, the ground text, the
 * centre and the capture index, and job_parts then reads it for every job of the tile. Each result
 * goes into the slot of the job's original position in `out`, so groups and jobs run on the pool
 * with no ordering between them. A tile-wide failure fills every slot of that tile with one
 * message; a job failure fills only its own slot.
 */
#include "ql_simprep/site_handle/facade_frames/facade_frames.hpp"

#include <stdexcept>
#include <unordered_map>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/tiling/site_assign/arena/arena.hpp"
#include "ql_simprep/site_artifacts/facade.hpp"
#include "ql_simprep/site_artifacts/tile.hpp"

namespace ql_simprep::site_handle::facade_frames {
namespace {

using ql_geo::tiling::site_assign::layers::GeometrySelector;
using ql_geo::tiling::site_assign::layers::TileGeometry;
namespace artifacts = ql_simprep::site_artifacts;

// What the jobs of one tile share, read-only.
struct TileShared {
  // Holds the tile's meshes for all its jobs; `by_id` keeps pointers and views into
  // `meshes.geometries`, so it is usable only while this struct lives.
  artifacts::facade::TileMeshes meshes;
  std::optional<ql_geo::tiling::site_assign::layers::text::TileSource> vegetation;
  std::optional<ql_geo::tiling::site_assign::layers::text::TileSource> ground_materials;
  // The message, prefixed with the tile number, that job_parts returns for any job asking for a
  // body.
  std::optional<std::string> ground_refusal;
  std::string ground;  // the capture's ground text, when a capture is asked for
  // A capture's targets: the built meshes by id when the jobs need the tile's meshes anyway,
  // else the packed members by id.
  MeshIndex by_id;
  // Present only for a capture without identity or artifact, and only when index_members agreed
  // with the tile; `by_id` then stays empty.
  std::optional<MemberIndex> members;
  artifacts::Centre centre{};
};

// The selection is made once for identity and artifact, identity reads it first, and the artifact
// step moves it out last. The first failing part (ground refusal, body or frame) turns the whole
// job into that error and drops parts already made.
JobResult job_parts(const FacadeSite& site, std::uint64_t tile, const TileShared& shared, const FacadeJob& job,
                    const FacadeFramesRequest& request) {
  FacadeJobParts parts;
  std::optional<TileGeometry> selection;
  if (request.identity || request.artifact)
    selection = artifacts::facade::select(shared.meshes, shared.vegetation, shared.ground_materials,
                                          IdSet(job.active_ids.begin(), job.active_ids.end()));
  if (request.identity)
    parts.identity = JobIdentity{artifacts::presence_mask(*selection), selection->mesh_group_hashes()};
  if (request.body) {
    if (shared.ground_refusal) return std::unexpected(*shared.ground_refusal);
    const ql_geo::tiling::site_assign::arena::Documents documents{site.geometries_slim, site.context_slim, nullptr,
                                                                  nullptr, nullptr};
    auto body = ql_geo::tiling::site_assign::arena::facade_body(*site.assignment, site.tiles.size(), *site.layers,
                                                                documents, tile, job.active_ids);
    if (!body) return std::unexpected(std::move(body.error()));
    parts.body = std::move(*body);
  }
  // Uses the packed members when facade_tile_jobs built them, else the mesh index, which takes the
  // job's id list as given, repeats included.
  if (request.capture.kind != CaptureChoice::Kind::None)
    parts.capture = shared.members ? write_capture(*shared.members, job.active_ids, shared.ground, request.capture)
                                   : write_capture(shared.by_id, std::span<const std::string>(job.active_ids),
                                                   shared.ground, request.capture);
  if (request.artifact) {
    // Moves the selection, so no later step may read it.
    auto frame = artifacts::facade::selected_frame(std::move(*selection), site.tiles[tile].tile_id, false,
                                                   shared.centre, *request.artifact);
    if (!frame) return std::unexpected(std::move(frame.error()));
    parts.artifact = JobFrame{std::move(frame->frame), std::move(frame->target_ids)};
  }
  return parts;
}

}  // namespace

// Groups keep first-appearance order. For job tiles [5, 2, 5] the result is {5: [0, 2]}, {2: [1]},
// since try_emplace stores the new group's index only for an unseen tile.
std::vector<TileGroup> group_by_tile(std::span<const FacadeJob> jobs) {
  std::vector<TileGroup> groups;
  std::unordered_map<std::uint64_t, std::size_t> at;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto [it, fresh] = at.try_emplace(jobs[i].tile, groups.size());
    if (fresh) groups.push_back(TileGroup{jobs[i].tile, {}});
    groups[it->second].jobs.push_back(i);
  }
  return groups;
}

void facade_tile_jobs(const FacadeSite& site, std::uint64_t tile, std::span<const FacadeJob> jobs,
                      std::span<const std::size_t> positions, const FacadeFramesRequest& request,
                      std::span<JobResult> out) {
  auto refuse_all = [&](const std::string& message) {
    for (std::size_t p : positions) out[p] = JobResult(std::unexpect, message);
  };
  const std::size_t tile_count = site.tiles.size();
  // Both bounds are checked because both tiles[tile] and the assignment's per-tile data are read
  // below.
  if (tile >= tile_count || tile >= site.assignment->tile_count())
    return refuse_all("facade tile " + std::to_string(tile) + " is outside the site");
  const bool capture = request.capture.kind != CaptureChoice::Kind::None;
  const bool selects = request.identity || request.artifact;
  TileShared shared;
  // A capture without a selection reads its targets in place: the tile's meshes are not built.
  if (capture && !selects)
    shared.members = index_members(*site.assignment, tile, *site.layers, site.geometries_slim);
  // All layers for a selection; buildings plus ground for a capture that could not use packed
  // members; ground alone for a body-only request or a capture from packed members.
  const GeometrySelector level = selects                             ? GeometrySelector::All
                                 : capture && !shared.members        ? GeometrySelector::BuildingsGround
                                                                     : GeometrySelector::Ground;
  auto geometry = ql_geo::tiling::site_assign::layers::tile_geometry_inner(
      *site.assignment, tile, *site.layers, site.geometries_slim, site.context_slim, level);
  if (!geometry) return refuse_all(geometry.error());

  // A failed check does not refuse the tile; only jobs asking for a body see it.
  if (request.body && geometry->ground_geometry)
    if (auto ok = artifacts::terrain_cap::check_ground(*geometry->ground_geometry); !ok)
      shared.ground_refusal = "tile " + std::to_string(tile) + ": " + ok.error();
  if (capture) shared.ground = ground_text(geometry->ground_geometry);
  const auto& entry = site.tiles[tile];
  shared.centre = artifacts::tile_centre(site.site_lon, site.site_lat, entry.row, entry.col, site.step_m);
  if (geometry->geometries) shared.meshes.geometries = std::move(*geometry->geometries);
  if (geometry->context_geometry) shared.meshes.context_geometry = std::move(*geometry->context_geometry);
  shared.meshes.ground_geometry = std::move(geometry->ground_geometry);
  shared.meshes.site_has_context_document = site.context_slim != nullptr;
  // Indexed after the move, so its views and pointers refer to the meshes stored in `shared` that
  // every job reads.
  if (capture && !shared.members) shared.by_id = index_meshes(shared.meshes.geometries);
  shared.vegetation = std::move(geometry->vegetation);
  shared.ground_materials = std::move(geometry->ground_materials);

  auto one = [&](std::size_t k) { out[positions[k]] = job_parts(site, tile, shared, jobs[positions[k]], request); };
  if (positions.size() == 1)
    one(0);
  else
    ql_base::parallel::for_each_index(positions.size(), one);
}

std::vector<JobResult> facade_frames(const FacadeSite& site, std::span<const FacadeJob> jobs,
                                     const FacadeFramesRequest& request) {
  const std::vector<TileGroup> groups = group_by_tile(jobs);
  // Every job is answered in place; a slot left unset would be a grouping fault.
  std::vector<JobResult> out(jobs.size(), JobResult(std::unexpect, std::string()));
  auto one = [&](std::size_t g) { facade_tile_jobs(site, groups[g].tile, jobs, groups[g].jobs, request, out); };
  if (groups.size() == 1)
    one(0);
  else
    ql_base::parallel::for_each_index(groups.size(), one);
  std::size_t answered = 0;
  for (const TileGroup& g : groups) answered += g.jobs.size();
  // group_by_tile gives each position to exactly one group, so a count mismatch signals a grouping
  // fault, not bad input.
  if (answered != jobs.size()) throw std::logic_error("every job belongs to exactly one tile");
  return out;
}

}  // namespace ql_simprep::site_handle::facade_frames
