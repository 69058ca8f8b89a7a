#include "ql_geo/surfgrid/scene.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/surfgrid/build/build.hpp"
#include "ql_geo/surfgrid/cover/cover.hpp"
#include "ql_geo/surfgrid/numeric.hpp"
#include "ql_geo/surfgrid/output.hpp"

namespace ql_geo::surfgrid {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr int kMaxDoublings = 6;
}  // namespace

bool WorkGate::claim(std::uint64_t cells) noexcept {
  if (!budget_) return true;
  if (tripped()) return false;
  std::uint64_t cur = cells_.load(std::memory_order_relaxed), next = 0;
  do {
    next = num::sat_add(cur, cells);
  } while (!cells_.compare_exchange_weak(cur, next, std::memory_order_acq_rel));
  if (next == kMax || next > *budget_) {
    tripped_.store(true, std::memory_order_release);
    return false;
  }
  return true;
}

std::uint64_t building_cells(const work::MeshRegions& regions) noexcept {
  std::uint64_t sum = 0;
  for (const auto& f : regions.frames) sum = num::sat_add(sum, work::region_cells(f));
  return sum;
}

std::expected<void, SurfgridError> WorkGate::finish(std::span<const prep::Prepped> entities, Mode mode,
                                                    std::uint32_t version, double scene_min_z,
                                                    double grid_size) const {
  if (!budget_ || !tripped()) return {};
  std::vector<std::uint64_t> cells(entities.size());
  ql_base::parallel::for_each_index(entities.size(), [&](std::size_t i) {
    cells[i] = building_cells(work::MeshRegions::create(entities[i], mode, version, scene_min_z, grid_size));
  });
  std::uint64_t sum = 0;
  for (std::uint64_t c : cells) sum = num::sat_add(sum, c);
  if (sum == kMax)
    return std::unexpected(SurfgridError::text("surfgrid region grid cells saturated u64 and are not safe to traverse"));
  return std::unexpected(SurfgridError::budget(sum, *budget_));
}

std::expected<void, SurfgridError> check_grid_size(double grid_size) {
  if (std::isfinite(grid_size) && grid_size > 0.0) return {};
  return std::unexpected(SurfgridError::text("grid_size must be finite and greater than 0"));
}

namespace {

struct BuildingOut {
  build::MeshResult result;
  std::optional<std::string> warning;
};

std::optional<BuildingOut> synthesize_building(const prep::Prepped& entity, const prep::PreparedScene& scene,
                                               const terrain_sample::TerrainMesh* terrain,
                                               const SynthesisParams& p, WorkGate& gate,
                                               const cover::OccluderKeep& keep) {
  auto regions = work::MeshRegions::create(entity, p.mode, p.surfgrid_version, scene.scene_min_z, p.grid_size);
  if (!gate.claim(building_cells(regions))) return std::nullopt;
  double g = p.grid_size;
  BuildingOut out{build::synthesize_mesh(entity, p, regions, keep, terrain, g), std::nullopt};
  int doublings = 0;
  while (out.result.sensor_count > p.max_sensors && doublings < kMaxDoublings) {
    g *= 2.0;
    ++doublings;
    regions.frames = work::frames(scene.scene_min_z, g, entity, regions.normals, regions.regions, p.surfgrid_version);
    out.result = build::synthesize_mesh(entity, p, regions, keep, terrain, g);
  }
  if (doublings > 0) {
    std::string w = "building " + entity.uuid + ": coarsened grid ";
    ql_base::numtext::push_plain_decimal(w, p.grid_size);
    w += "m \u2192 ";
    ql_base::numtext::push_plain_decimal(w, g);
    w += "m (" + std::to_string(out.result.sensor_count) + " sensors) to fit max_sensors=" +
         std::to_string(p.max_sensors);
    out.warning = std::move(w);
  }
  return out;
}

}  // namespace

std::expected<SceneOut, SurfgridError> synthesize_scene(prep::PreparedScene scene,
                                                        const terrain_sample::TerrainMesh* terrain,
                                                        const SynthesisParams& p) {
  if (auto v = check_version(p.surfgrid_version); !v) return std::unexpected(std::move(v.error()));
  if (auto ok = check_grid_size(p.grid_size); !ok) return std::unexpected(std::move(ok.error()));
  WorkGate gate(kSynthesisCellBudget);
  const cover::OccluderKeep keep{prep::SceneOccluder{scene.entities, scene.occluder.get()}};
  std::vector<std::optional<BuildingOut>> buildings(scene.entities.size());
  ql_base::parallel::for_each_index(scene.entities.size(), [&](std::size_t i) {
    buildings[i] = synthesize_building(scene.entities[i], scene, terrain, p, gate, keep);
  });
  if (auto ok = gate.finish(scene.entities, p.mode, p.surfgrid_version, scene.scene_min_z, p.grid_size); !ok)
    return std::unexpected(std::move(ok.error()));

  SceneOut out;
  std::uint64_t total = 0;
  for (const auto& b : buildings)
    if (b) total += b->result.sensor_count;
  out.points.reserve(total);
  out.normals.reserve(total);
  if (p.partial_cells) out.cell_area.reserve(total);
  for (std::size_t i = 0; i < buildings.size(); ++i) {
    auto& b = buildings[i];
    if (!b) continue;
    const prep::Prepped& entity = scene.entities[i];
    std::uint64_t r = 0;
    for (auto& region : b->result.regions) {
      const auto base = static_cast<std::uint32_t>(out.points.size());
      out.points.insert(out.points.end(), region.points.begin(), region.points.end());
      out.normals.insert(out.normals.end(), region.normals.begin(), region.normals.end());
      out.cell_area.insert(out.cell_area.end(), region.cell_area.begin(), region.cell_area.end());
      out.cell_tris.push_back(std::move(region.tris));
      SurfaceFrame f;
      f.key = entity.uuid + "/" + std::to_string(r++);
      f.cells = std::move(region.cells);
      for (auto& c : f.cells)
        if (c) *c += base;
      f.outline = std::move(region.outline);
      f.origin = region.origin;
      f.u_axis = region.u;
      f.v_axis = region.v;
      f.grid_size = b->result.grid_size;
      f.nu = region.nu;
      f.nv = region.nv;
      out.frames.push_back(std::move(f));
    }
    out.culled_below_terrain += b->result.culled_below_terrain;
    if (b->warning) out.warnings.push_back(std::move(*b->warning));
  }
  if (out.culled_below_terrain > 0)
    out.warnings.push_back(std::to_string(out.culled_below_terrain) + " surface sensors below terrain were culled");
  if (out.points.empty())
    return std::unexpected(SurfgridError::text("analysis-surfaces found no matching surfaces in geometries"));
  out.entity_hashes.reserve(scene.entities.size());
  for (const auto& e : scene.entities) out.entity_hashes.push_back(e.leaf_hash);
  return out;
}

std::expected<Synthesized, SurfgridError> synthesize_with_terrain(const ql_base::json::Object& entries,
                                                                  const terrain_sample::TerrainMesh* terrain,
                                                                  const SynthesisParams& params) {
  auto scene = prep::prepare(entries, params.mesh_cleaning);
  if (!scene) return std::unexpected(std::move(scene.error()));
  auto out = synthesize_scene(std::move(*scene), terrain, params);
  if (!out) return std::unexpected(std::move(out.error()));
  return into_synthesized(std::move(*out), params.partial_cells, params.emit_cell_tris);
}

}  // namespace ql_geo::surfgrid
