/*
 * Plans exact sensor batches over in-memory meshes in a fixed order of steps. Meshes are first
 * merged by id and, when asked, seated on terrain. Each then gets a seed estimate and is welded
 * afterwards. The ids are sorted and grouped greedily under the seed budget. Each group is then
 * verified by the exact verifier, which calls Context::count; that method rebuilds a surfgrid
 * scene from the stored meshes on every call.
 */
#include "ql_simprep/surface_batch_meshes/surface_batch_meshes.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "ql_geo/mesh_weld/weld.hpp"
#include "ql_geo/surfgrid/count/count.hpp"
#include "ql_geo/surfgrid/prep/prep.hpp"
#include "ql_geo/tiling/sensor_batch/sensor_batch.hpp"
#include "ql_simprep/conform/conform.hpp"
#include "ql_simprep/surface_batch/surface_batch.hpp"

namespace ql_simprep::surface_batch_meshes {

namespace exact = ql_geo::tiling::sensor_batch_exact;
namespace sg = ql_geo::surfgrid;

// Each coordinate is rounded to single precision. Because -0.0 == 0.0, negative zero is first
// mapped to +0.0.
std::expected<PlanMesh, std::string> PlanMesh::read(std::string id, std::span<const double> coordinates,
                                                    std::span<const std::uint32_t> indices) {
  if (coordinates.size() % 3 != 0) return std::unexpected(std::string("coordinates length not a multiple of 3"));
  if (indices.size() % 3 != 0) return std::unexpected(std::string("indices length not a multiple of 3"));
  PlanMesh out;
  out.id = std::move(id);
  out.coordinates.reserve(coordinates.size() / 3);
  auto single = [](double v) { return static_cast<double>(static_cast<float>(v == 0.0 ? 0.0 : v)); };
  for (std::size_t k = 0; k < coordinates.size(); k += 3)
    out.coordinates.push_back({single(coordinates[k]), single(coordinates[k + 1]), single(coordinates[k + 2])});
  const std::size_t vertices = out.coordinates.size();
  out.triangles.reserve(indices.size() / 3);
  for (std::size_t k = 0; k < indices.size(); k += 3) {
    for (std::size_t c = 0; c < 3; ++c)
      if (indices[k + c] >= vertices)
        return std::unexpected("index " + std::to_string(indices[k + c]) + " out of range: the mesh has " +
                               std::to_string(vertices) + " vertices");
    out.triangles.push_back({indices[k], indices[k + 1], indices[k + 2]});
  }
  return out;
}

// The first occurrence of an id fixes its position in the output, and each later duplicate
// replaces its geometry, so the last one wins. For example, ids a, b, a give [a with the third
// mesh, b].
std::vector<PlanMesh> dedupe_ids(std::vector<PlanMesh> meshes) {
  std::vector<PlanMesh> out;
  out.reserve(meshes.size());
  std::unordered_map<std::string, std::size_t> at;
  at.reserve(meshes.size());
  for (PlanMesh& m : meshes) {
    auto [it, fresh] = at.try_emplace(m.id, out.size());
    if (fresh) {
      out.push_back(std::move(m));
    } else {
      out[it->second].coordinates = std::move(m.coordinates);
      out[it->second].triangles = std::move(m.triangles);
    }
  }
  return out;
}

namespace {

// What every count of one plan reads: the welded meshes by id, the parameters, the terrain and
// the budget.
struct Context {
  std::vector<PlanMesh> meshes;
  // The keys are views of the ids held in meshes, so meshes must not be changed or reallocated
  // while the map is used.
  std::unordered_map<std::string_view, std::size_t> by_id;
  const sg::SynthesisParams& params;
  const ql_geo::terrain_sample::TerrainMesh* terrain;
  std::uint64_t work_budget;

  std::expected<exact::CandidateCount, ExactBatchError> count(std::span<const std::string> ids) const {
    // The grid size is checked on each count, before any scene is prepared.
    if (!(std::isfinite(params.grid_size) && params.grid_size > 0.0))
      return std::unexpected(ExactBatchError::failed("grid_size must be finite and greater than 0"));
    // Preparation consumes its input; the meshes serve later counts too.
    std::vector<sg::prep::ReadItem> items;
    items.reserve(ids.size());
    for (const std::string& id : ids) {
      // Every id must be one that by_id holds. The groups are built only from the ids of these
      // same meshes.
      const PlanMesh& m = meshes[by_id.at(id)];
      // The mesh data is copied into the item because preparation consumes its input.
      items.push_back({m.id, std::pair{m.coordinates, m.triangles}});
    }
    auto scene = sg::prep::prepare_read(std::move(items), params.mesh_cleaning);
    if (!scene) return std::unexpected(ExactBatchError::failed(scene.error().message()));
    auto n = sg::count::count_scene(std::move(*scene), terrain, params, work_budget);
    if (!n) {
      // Running over the work budget is not a failure here. It comes back as a candidate marked
      // over budget, carrying the cell count and the budget, for the verifier to act on.
      if (n.error().kind() == sg::SurfgridError::Kind::Budget)
        return exact::CandidateCount{true, 0, n.error().cells(), n.error().work_budget()};
      return std::unexpected(ExactBatchError::failed(n.error().message()));
    }
    return exact::CandidateCount{false, *n, 0, 0};
  }
};

}  // namespace

std::expected<std::vector<ExactBatch>, ExactBatchError> plan_exact_mesh_batches_capped(
    std::vector<PlanMesh> meshes, const sg::SynthesisParams& params, const ql_geo::terrain_sample::TerrainMesh* terrain,
    bool auto_align, std::uint64_t work_budget, std::optional<double> max_sensors_per_job) {
  auto policy = surface_batch::exact_batch_policy(max_sensors_per_job);
  if (!policy) return std::unexpected(std::move(policy.error()));
  // An empty input gives an empty plan once the cap has been checked.
  if (meshes.empty()) return std::vector<ExactBatch>{};
  meshes = dedupe_ids(std::move(meshes));

  // Seating happens only when both alignment is asked for and a terrain is given.
  if (auto_align && terrain) {
    // Sorting by id fixes the order that conform_scene sees. The meshes keep this sorted order
    // from here on.
    std::stable_sort(meshes.begin(), meshes.end(), [](const PlanMesh& a, const PlanMesh& b) { return a.id < b.id; });
    std::vector<conform::Mesh> solids(meshes.size());
    for (std::size_t i = 0; i < meshes.size(); ++i) {
      solids[i].positions = std::move(meshes[i].coordinates);
      solids[i].triangles = std::move(meshes[i].triangles);
    }
    auto seated = conform::conform_scene(solids, {}, *terrain, conform::ConformOptions{});
    for (std::size_t i = 0; i < meshes.size(); ++i) {
      meshes[i].coordinates = std::move(seated.solids[i].positions);
      // The positions come from the seated result, while the triangles are taken back from the
      // input solids.
      meshes[i].triangles = std::move(solids[i].triangles);
      // Counting sees what a wire carries: single-precision values.
      for (auto& p : meshes[i].coordinates)
        for (double& v : p) v = static_cast<double>(static_cast<float>(v));
    }
  }

  // Seeds are estimated on the meshes as given; counts then work on welded meshes.
  std::vector<std::pair<std::string_view, double>> seeds;
  seeds.reserve(meshes.size());
  std::vector<double> flat;
  std::vector<std::int64_t> wide;
  for (PlanMesh& m : meshes) {
    flat.clear();
    for (const auto& p : m.coordinates) flat.insert(flat.end(), p.begin(), p.end());
    wide.clear();
    for (const auto& t : m.triangles) wide.insert(wide.end(), t.begin(), t.end());
    seeds.emplace_back(m.id, ql_geo::tiling::sensor_batch::estimate_synthesized_sensor_count(flat, wide, params.grid_size));
    if (params.mesh_cleaning == ql_geo::mesh_clean::MeshCleaning::Auto) {
      // The faces are copied so the weld can rewrite them. If the weld yields no new positions,
      // the mesh keeps its original triangles.
      auto faces = m.triangles;
      auto welded = ql_geo::mesh_weld::weld_exact(m.coordinates, faces);
      // A weld failure keeps the mesh as it was; its defect is reported by the first count.
      if (welded && *welded) {
        m.coordinates = std::move(**welded);
        m.triangles = std::move(faces);
      }
    }
  }
  // Every estimate is checked only after all meshes have been estimated and welded.
  for (const auto& [id, e] : seeds)
    if (std::isnan(e) || e < 0.0)
      return std::unexpected(ExactBatchError::invalid("exact batch estimates must be non-negative and not NaN"));

  std::stable_sort(seeds.begin(), seeds.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<std::string>> groups;
  {
    std::vector<std::string> open;
    double sum = 0.0;
    for (const auto& [id, e] : seeds) {
      // A group closes when adding the next estimate would pass the budget. For example, with a
      // budget of 100 and a=60, b=50, c=120, d=30, the groups are [a], [b], [c], [d].
      if (!open.empty() && sum + e > policy->seed_budget) {
        groups.push_back(std::move(open));
        open.clear();
        sum = 0.0;
      }
      open.emplace_back(id);
      // An estimate above the budget on its own is placed in a group by itself, and a fresh group
      // follows it.
      if (e > policy->seed_budget) {
        groups.push_back(std::move(open));
        open.clear();
        sum = 0.0;
      } else {
        sum += e;
      }
    }
    if (!open.empty()) groups.push_back(std::move(open));
  }

  Context context{std::move(meshes), {}, params, terrain, work_budget};
  context.by_id.reserve(context.meshes.size());
  // The views are made only after the meshes have been moved into the context, so they point at
  // the strings the context holds.
  for (std::size_t i = 0; i < context.meshes.size(); ++i) context.by_id.emplace(context.meshes[i].id, i);
  // The callback captures the context by reference, so it must not outlive this call.
  const exact::CountCandidate count = [&context](std::span<const std::string> ids) { return context.count(ids); };

  std::vector<exact::VerifiedCandidate> verified;
  // Groups are verified in order and their results are added to verified. The first failing group
  // ends the plan with its error.
  for (const auto& group : groups)
    if (auto ok = exact::verify_candidate(group, policy->cap, count, verified); !ok)
      return std::unexpected(std::move(ok.error()));
  return exact::attach_zero_candidates(std::move(verified), policy->cap, count);
}

}  // namespace ql_simprep::surface_batch_meshes
