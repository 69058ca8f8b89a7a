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

std::vector<JobResult> refuse_all(std::size_t n, const std::string& message) {
  return std::vector<JobResult>(n, JobResult(std::unexpect, message));
}

// What the jobs of one tile share, read-only.
struct TileShared {
  artifacts::facade::TileMeshes meshes;
  std::optional<ql_geo::tiling::site_assign::layers::text::TileSource> vegetation;
  std::optional<ql_geo::tiling::site_assign::layers::text::TileSource> ground_materials;
  std::optional<std::string> ground_refusal;
  std::string ground;  // the capture's ground text, when a capture is asked for
  MeshIndex by_id;     // the "geometries" meshes by id, when a capture is asked for
  artifacts::Centre centre{};
};

JobResult job_parts(const FacadeSite& site, std::uint64_t tile, const TileShared& shared, const FacadeJob& job,
                    const FacadeFramesRequest& request) {
  const IdSet active(job.active_ids.begin(), job.active_ids.end());
  FacadeJobParts parts;
  std::optional<TileGeometry> selection;
  if (request.identity || request.artifact)
    selection = artifacts::facade::select(shared.meshes, shared.vegetation, shared.ground_materials, active);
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
  if (request.capture.kind != CaptureChoice::Kind::None)
    parts.capture = write_capture(shared.by_id, active, shared.ground, request.capture);
  if (request.artifact) {
    auto frame = artifacts::facade::selected_frame(std::move(*selection), site.tiles[tile].tile_id, false,
                                                   shared.centre, *request.artifact);
    if (!frame) return std::unexpected(std::move(frame.error()));
    parts.artifact = JobFrame{std::move(frame->frame), std::move(frame->target_ids)};
  }
  return parts;
}

}  // namespace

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

std::vector<JobResult> facade_tile_jobs(const FacadeSite& site, std::uint64_t tile,
                                        std::span<const FacadeJob* const> jobs, const FacadeFramesRequest& request) {
  const std::size_t tile_count = site.tiles.size();
  if (tile >= tile_count || tile >= site.assignment->tile_count())
    return refuse_all(jobs.size(), "facade tile " + std::to_string(tile) + " is outside the site");
  const bool capture = request.capture.kind != CaptureChoice::Kind::None;
  const GeometrySelector level = request.identity || request.artifact ? GeometrySelector::All
                                 : capture                            ? GeometrySelector::BuildingsGround
                                                                      : GeometrySelector::Ground;
  auto geometry = ql_geo::tiling::site_assign::layers::tile_geometry_inner(
      *site.assignment, tile, *site.layers, site.geometries_slim, site.context_slim, level);
  if (!geometry) return refuse_all(jobs.size(), geometry.error());

  TileShared shared;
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
  if (capture) shared.by_id = index_meshes(shared.meshes.geometries);
  shared.vegetation = std::move(geometry->vegetation);
  shared.ground_materials = std::move(geometry->ground_materials);

  std::vector<JobResult> out(jobs.size(), JobResult(std::unexpect, std::string()));
  auto one = [&](std::size_t k) { out[k] = job_parts(site, tile, shared, *jobs[k], request); };
  if (jobs.size() == 1)
    one(0);
  else
    ql_base::parallel::for_each_index(jobs.size(), one);
  return out;
}

std::vector<JobResult> facade_frames(const FacadeSite& site, std::span<const FacadeJob> jobs,
                                     const FacadeFramesRequest& request) {
  const std::vector<TileGroup> groups = group_by_tile(jobs);
  std::vector<std::vector<JobResult>> per_group(groups.size());
  auto one = [&](std::size_t g) {
    std::vector<const FacadeJob*> mine;
    mine.reserve(groups[g].jobs.size());
    for (std::size_t i : groups[g].jobs) mine.push_back(&jobs[i]);
    per_group[g] = facade_tile_jobs(site, groups[g].tile, mine, request);
  };
  if (groups.size() == 1)
    one(0);
  else
    ql_base::parallel::for_each_index(groups.size(), one);
  std::vector<std::optional<JobResult>> slots(jobs.size());
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (std::size_t k = 0; k < groups[g].jobs.size(); ++k) slots[groups[g].jobs[k]] = std::move(per_group[g][k]);
  std::vector<JobResult> out;
  out.reserve(jobs.size());
  for (auto& s : slots) {
    if (!s) throw std::logic_error("every job belongs to exactly one tile");
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace ql_simprep::site_handle::facade_frames
