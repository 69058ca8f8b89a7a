/*
 * Turns a prepared scene into sensors: the version and grid size are checked, every building's
 * regions are framed in parallel, and the scene is refused when its summed region grid cells
 * exceed the u32 budget. Each building is then synthesised in parallel, its grid doubled while it
 * would keep more than max_sensors, with its region lists going into one shared store. The kept
 * regions are laid out in walk order, each with the scene index of its first sensor. plan_columns,
 * take_frames, write_compact_cells and write_columns only read those pieces, while assemble copies
 * them into one SceneOut. WorkGate is a separate saturating cell counter whose finish recounts the
 * scene at the requested grid once it has tripped.
 */
#include "ql_geo/surfgrid/scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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
// The value sat_add saturates at: a total equal to it means the true count is lost, so it is
// refused with its own text rather than compared with a budget.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// With six doublings the coarsest grid a building can end on is 64 times the requested one.
constexpr int kMaxDoublings = 6;
}  // namespace

// The compare-exchange loop makes each claim add to the shared total atomically, so concurrent
// claimers each see a total that includes their own cells; a failed compare_exchange_weak reloads
// cur and recomputes next. Example: budget 100, total 80, claim 30 gives next 110, which trips the
// gate and returns false, and the 30 stays in the total.
bool WorkGate::claim(std::uint64_t cells) noexcept {
  // Without a budget nothing is counted, so tripped() stays false and finish reports success.
  if (!budget_) return true;
  // A claim that checks after the trip fails without adding to the total.
  if (tripped()) return false;
  std::uint64_t cur = cells_.load(std::memory_order_relaxed), next = 0;
  do {
    next = num::sat_add(cur, cells);
  } while (!cells_.compare_exchange_weak(cur, next, std::memory_order_acq_rel));
  // A saturated total is refused even when the budget itself is 2^64-1.
  if (next == kMax || next > *budget_) {
    tripped_.store(true, std::memory_order_release);
    return false;
  }
  return true;
}

// Saturating, so a building of very large regions ends at kMax instead of wrapping to a small
// count that would pass the budget.
std::uint64_t building_cells(const work::MeshRegions& regions) noexcept {
  std::uint64_t sum = 0;
  for (const auto& f : regions.frames) sum = num::sat_add(sum, work::region_cells(f));
  return sum;
}

std::expected<void, SurfgridError> WorkGate::finish(std::span<const prep::Prepped> entities, Mode mode,
                                                    std::uint32_t version, double scene_min_z,
                                                    double grid_size) const {
  // Recounting happens only after a trip. It re-frames every entity at grid_size, walked or not,
  // so the reported total does not depend on which buildings claimed before the trip.
  if (!budget_ || !tripped()) return {};
  std::vector<std::uint64_t> cells(entities.size());
  ql_base::parallel::for_each_index(entities.size(), [&](std::size_t i) {
    cells[i] = building_cells(work::MeshRegions::create(entities[i], mode, version, scene_min_z, grid_size));
  });
  std::uint64_t sum = 0;
  for (std::uint64_t c : cells) sum = num::sat_add(sum, c);
  // A saturated sum gets the text error; only a finite total is reported as Budget against the
  // caller's budget.
  if (sum == kMax)
    return std::unexpected(SurfgridError::text("surfgrid region grid cells saturated u64 and are not safe to traverse"));
  return std::unexpected(SurfgridError::budget(sum, *budget_));
}

// NaN fails isfinite, so NaN, both infinities, zero and negatives are all refused.
std::expected<void, SurfgridError> check_grid_size(double grid_size) {
  if (std::isfinite(grid_size) && grid_size > 0.0) return {};
  return std::unexpected(SurfgridError::text("grid_size must be finite and greater than 0"));
}

namespace {

struct BuildingOut {
  build::MeshResult result;
  std::optional<std::string> warning;
};

// regions is taken by value because its frames are rewritten on each doubling. Example: grid_size
// 0.5 with three doublings builds once at 4.0.
BuildingOut synthesize_building(const prep::Prepped& entity, work::MeshRegions regions, double scene_min_z,
                                const terrain_sample::TerrainMesh* terrain, const SynthesisParams& p,
                                const cover::OccluderKeep& keep, build::RegionStore& store) {
  // The cell edge is decided before any sensor is kept: while the building would keep more than
  // the cap, a count that stops just past the cap says so, and the edge doubles (at most six
  // times). The count at a grid is the sensor count a build at that grid gives, so the decided
  // grid is the one building and coarsening would end on; only that grid is built, and a fine
  // grid that coarsening discards costs part of a walk, never its sensors.
  double g = p.grid_size;
  int doublings = 0;
  while (doublings < kMaxDoublings && build::keeps_more_than(entity, regions, p, g, terrain, keep, p.max_sensors)) {
    g *= 2.0;
    ++doublings;
    // Only the frames are recomputed at the new edge; the regions and their normals are kept from
    // the requested grid.
    regions.frames = work::frames(scene_min_z, g, entity, regions.normals, regions.regions, p.surfgrid_version);
  }
  // The single build, at the decided edge, writes its lists into the store that all buildings
  // share.
  BuildingOut out{build::synthesize_mesh(entity, p, regions, keep, terrain, g, store), std::nullopt};
  if (doublings > 0) {
    // A building still above the cap after six doublings keeps its last result, with the same
    // warning.
    std::string w = "building " + entity.uuid + ": coarsened grid ";
    // The warning reads, e.g., "building b: coarsened grid 1m → 4m (N sensors) to fit
    // max_sensors=M" after two doublings.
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

// Version and grid size are checked first because the frames computed next depend on both.
std::expected<ScenePieces, SurfgridError> synthesize_pieces(prep::PreparedScene scene,
                                                            const terrain_sample::TerrainMesh* terrain,
                                                            const SynthesisParams& p,
                                                            std::unique_ptr<build::RegionStore> lent) {
  if (auto v = check_version(p.surfgrid_version); !v) return std::unexpected(std::move(v.error()));
  if (auto ok = check_grid_size(p.grid_size); !ok) return std::unexpected(std::move(ok.error()));
  // Every building's regions first, so the scene's region grid cells at the requested grid are
  // known before any cell is walked: a scene over the budget is refused with the total the gate
  // would report, before any building does work the refusal would throw away.
  const std::size_t n = scene.entities.size();
  std::vector<work::MeshRegions> regions(n);
  ql_base::parallel::for_each_index(n, [&](std::size_t i) {
    regions[i] = work::MeshRegions::create(scene.entities[i], p.mode, p.surfgrid_version, scene.scene_min_z,
                                           p.grid_size);
  });
  std::uint64_t cells = 0;
  for (const auto& r : regions) cells = num::sat_add(cells, building_cells(r));
  if (cells == kMax)
    return std::unexpected(SurfgridError::text("surfgrid region grid cells saturated u64 and are not safe to traverse"));
  // A total of exactly 4294967295 passes; one more cell is refused with Budget.
  if (cells > kSynthesisCellBudget) return std::unexpected(SurfgridError::budget(cells, kSynthesisCellBudget));
  // One keep is built for the whole scene and shared by every worker; it reads the entities and
  // the scene's occluder slot by pointer, so the scene must stay alive until the loop below ends.
  const cover::OccluderKeep keep{prep::SceneOccluder{scene.entities, scene.occluder.get()}};
  auto store = lent ? std::move(lent) : std::make_unique<build::RegionStore>();
  // A lent store is reset here so regions of an earlier synthesis do not stay in it.
  store->reset();
  std::vector<BuildingOut> buildings(n);
  // Each worker writes only its own slot; regions[i] is moved into the building, so the regions
  // vector is not read again.
  ql_base::parallel::for_each_index(n, [&](std::size_t i) {
    buildings[i] = synthesize_building(scene.entities[i], std::move(regions[i]), scene.scene_min_z, terrain, p, keep,
                                       *store);
  });

  // Only the small records are walked here; the sensors stay where the buildings put them.
  ScenePieces out;
  out.store = std::move(store);
  // The walk is sequential in entity order so first_sensor is a running prefix sum. Example:
  // building A keeps regions of 3 and 5 points (first sensors 0 and 3), and B's first region
  // starts at 8.
  for (std::size_t i = 0; i < buildings.size(); ++i) {
    auto& b = buildings[i];
    out.culled_below_terrain += b.result.culled_below_terrain;
    if (b.warning) out.warnings.push_back(std::move(*b.warning));
    // A building without kept regions adds no Building entry, so Region::building indexes kept
    // buildings, not entities; its warning and culled count were still taken above.
    if (b.result.regions.empty()) continue;
    const std::size_t at = out.buildings.size();
    for (std::size_t k = 0; k < b.result.regions.size(); ++k) {
      // k is the region's position among the building's kept regions, which frame_of turns into
      // the frame key's number.
      out.regions.push_back({at, k, out.sensors});
      out.sensors += b.result.regions[k].points.size();
    }
    out.buildings.push_back({scene.entities[i].uuid, b.result.grid_size, std::move(b.result.regions)});
  }
  if (out.culled_below_terrain > 0)
    out.warnings.push_back(std::to_string(out.culled_below_terrain) + " surface sensors below terrain were culled");
  // A scene without sensors is refused even though warnings were gathered.
  if (out.sensors == 0)
    return std::unexpected(SurfgridError::text("analysis-surfaces found no matching surfaces in geometries"));
  out.entity_hashes.reserve(scene.entities.size());
  // Hashes come from every prepared entity, including those that kept no region; the scene is
  // owned here, so they are moved out.
  for (auto& e : scene.entities) out.entity_hashes.push_back(std::move(e.leaf_hash));
  return out;
}

std::expected<ColumnPlan, SurfgridError> plan_columns(const ScenePieces& pieces, const SynthesisParams& params) {
  ColumnPlan plan;
  plan.sensors = pieces.sensors;
  plan.cell_area = params.partial_cells;
  plan.cell_tris = params.emit_cell_tris;
  // Unless both partial cells and cell triangles are on, there are no per-sensor offsets to check:
  // tri_values stays 0 and region_tri_base stays empty.
  if (!plan.cell_tris || !plan.cell_area) return plan;
  // Each region's scalar count and whether one of its spans is malformed, on the pool; then the
  // running total in sensor order. A region that is malformed or would reach 2**32 is walked again
  // span by span, so the refusal is the one a single ordered walk meets first.
  struct RegionSum {
    std::uint64_t values = 0;
    bool bad_span = false;
  };
  // Each count is clamped to the values left, so counts past the end give short or empty spans; f
  // returning false stops the walk. Example: 20 values with counts {9,9,9} give spans 9, 9 and 2.
  auto spans = [&](std::size_t j, auto&& f) {
    const auto& at = pieces.regions[j];
    const collector::TrisView& tris = pieces.buildings[at.building].regions[at.number].tris;
    std::size_t used = 0;
    for (std::uint32_t count : tris.counts) {
      const std::size_t n = std::min<std::size_t>(count, tris.values.size() - used);
      used += n;
      if (!f(n)) return;
    }
  };
  std::vector<RegionSum> sums(pieces.regions.size());
  ql_base::parallel::for_each_index(sums.size(), [&](std::size_t j) {
    spans(j, [&](std::size_t n) {
      // The assignment yields true, so the negation stops the walk at the first malformed span;
      // the region's partial sum no longer matters because it is walked again below.
      if (n % 9 != 0) return !(sums[j].bad_span = true);
      sums[j].values += n;
      return true;
    });
  });
  plan.region_tri_base.reserve(pieces.regions.size());
  std::uint64_t total = 0;
  for (std::size_t j = 0; j < sums.size(); ++j) {
    plan.region_tri_base.push_back(total);
    // The fast path takes a well formed region whose values keep the total below 2^32. Example:
    // total 4294967000 and a region of 400 values would reach 4294967400, so that region is walked
    // span by span instead.
    if (!sums[j].bad_span && total + sums[j].values < (std::uint64_t{1} << 32)) {
      total += sums[j].values;
      continue;
    }
    std::optional<std::string> refusal;
    // The ordered walk stops at the first span that is malformed or carries the running total to
    // 2^32 or more, and that span's refusal is the one returned.
    spans(j, [&](std::size_t n) {
      if (n % 9 != 0) refusal = "cell triangle span " + std::to_string(n) + " is not a multiple of 9";
      else if ((total += n) >= (std::uint64_t{1} << 32))
        refusal = "cell triangle scalar count " + std::to_string(total) + " exceeds 2**32-1";
      return !refusal;
    });
    if (refusal) return std::unexpected(SurfgridError::text(std::move(*refusal)));
  }
  // The total stays below 2^32 here, so every end offset fits the u32 offsets column.
  plan.tri_values = total;
  return plan;
}

namespace {

// The frame of one region; its cells become scene sensor indices (u32, as the index domain is).
SurfaceFrame frame_of(const collector::RegionOut& region, const ScenePieces::Building& building, std::size_t number,
                      std::uint64_t first_sensor, bool outline = true, bool cells = true) {
  // The key is the uuid and the region number, e.g. "b/2". Cells are local sensor indices plus the
  // region's first sensor, narrowed to u32: local 4 with first sensor 100 becomes 104; a missing
  // cell stays empty.
  SurfaceFrame f;
  f.key = building.uuid + "/" + std::to_string(number);
  const auto base = static_cast<std::uint32_t>(first_sensor);
  if (cells) {
    f.cells.reserve(region.cells.size());
    for (const auto& c : region.cells) f.cells.push_back(c ? std::optional<std::uint32_t>(*c + base) : std::nullopt);
  }
  if (outline) f.outline.assign(region.outline.begin(), region.outline.end());
  f.origin = region.origin;
  f.u_axis = region.u;
  f.v_axis = region.v;
  f.grid_size = building.grid_size;
  f.nu = region.nu;
  f.nv = region.nv;
  return f;
}

}  // namespace

std::vector<SurfaceFrame> take_frames(const ScenePieces& pieces, bool outlines, bool cells) {
  std::vector<SurfaceFrame> frames(pieces.regions.size());
  // Each index writes only its own frame, so the regions need no locking.
  ql_base::parallel::for_each_index(pieces.regions.size(), [&](std::size_t j) {
    const ScenePieces::Region& at = pieces.regions[j];
    const ScenePieces::Building& building = pieces.buildings[at.building];
    frames[j] = frame_of(building.regions[at.number], building, at.number, at.first_sensor, outlines, cells);
  });
  return frames;
}

// to[j] must hold the region's cell count times 8 bytes. memcpy stores each value byte by byte, so
// the destination needs no alignment.
void write_compact_cells(const ScenePieces& pieces, std::span<const std::span<std::byte>> to) {
  ql_base::parallel::for_each_index(pieces.regions.size(), [&](std::size_t j) {
    const ScenePieces::Region& at = pieces.regions[j];
    const collector::RegionOut& region = pieces.buildings[at.building].regions[at.number];
    const auto base = static_cast<std::uint32_t>(at.first_sensor);  // as the frames' cells are
    std::byte* out = to[j].data();
    for (std::size_t i = 0; i < region.cells.size(); ++i) {
      const auto& c = region.cells[i];
      // The index is narrowed to u32 before widening, as in frame_of, so a present cell never
      // exceeds 2^32-1 and cannot equal the missing-cell value.
      const std::uint64_t v = c ? std::uint64_t{static_cast<std::uint32_t>(*c + base)} : ~std::uint64_t{0};
      std::memcpy(out + i * sizeof v, &v, sizeof v);
    }
  });
}

// first_sensor values are prefix sums, so the regions write disjoint byte ranges of every column
// and can run in parallel.
void write_columns(const ScenePieces& pieces, const ColumnPlan& plan, const Columns& to) {
  static_assert(sizeof(Vec3) == 3 * sizeof(double), "a point is three packed doubles");
  // The leading zero is written once, outside the loop; region j then writes the entries after its
  // own first sensor.
  if (!to.cell_tris_offsets.empty()) std::memset(to.cell_tris_offsets.data(), 0, sizeof(std::uint32_t));
  const bool per_sensor_tris = plan.cell_tris && plan.cell_area;
  ql_base::parallel::for_each_index(pieces.regions.size(), [&](std::size_t j) {
    const ScenePieces::Region& at = pieces.regions[j];
    const collector::RegionOut& region = pieces.buildings[at.building].regions[at.number];
    const std::size_t n = region.points.size();
    const std::size_t first = at.first_sensor;
    if (n) std::memcpy(to.points.data() + first * sizeof(Vec3), region.points.data(), n * sizeof(Vec3));
    std::byte* normals = to.normals.data() + first * sizeof(Vec3);
    // Every sensor of a region gets that region's single normal.
    for (std::size_t k = 0; k < n; ++k) std::memcpy(normals + k * sizeof(Vec3), region.normal.data(), sizeof(Vec3));
    if (plan.cell_area && !region.cell_area.empty())
      std::memcpy(to.cell_area.data() + first * sizeof(float), region.cell_area.data(),
                  region.cell_area.size() * sizeof(float));
    if (per_sensor_tris) {
      const std::uint64_t base = plan.region_tri_base[j];
      // Offsets are cumulative from the region's base. Example: base 18 with counts {9,9} writes
      // 27 and 36 at entries first+1 and first+2, so each sensor's entry is the end of its span.
      std::byte* offsets = to.cell_tris_offsets.data() + (first + 1) * sizeof(std::uint32_t);
      std::size_t used = 0;
      for (std::size_t k = 0; k < region.tris.counts.size(); ++k) {
        used += std::min<std::size_t>(region.tris.counts[k], region.tris.values.size() - used);
        // The narrowing fits because plan_columns refused any running total of 2^32 or more.
        const auto end = static_cast<std::uint32_t>(base + used);
        std::memcpy(offsets + k * sizeof(std::uint32_t), &end, sizeof end);
      }
      if (used) std::memcpy(to.cell_tris.data() + base * sizeof(float), region.tris.values.data(), used * sizeof(float));
    }
  });
}

// The lists are sized once in advance so every region can be copied into its own range in
// parallel. Cell triangles stay per region rather than being flattened.
SceneOut assemble(ScenePieces pieces) {
  SceneOut out;
  out.points.resize(pieces.sensors);
  out.normals.resize(pieces.sensors);
  std::uint64_t areas = 0;
  for (const auto& at : pieces.regions) areas += pieces.buildings[at.building].regions[at.number].cell_area.size();
  out.cell_area.resize(areas);
  out.cell_tris.resize(pieces.regions.size());
  out.frames.resize(pieces.regions.size());
  // A region keeps a cell area for every sensor or for none, so the areas of the regions before
  // it start where its first sensor does (or the list is empty).
  ql_base::parallel::for_each_index(pieces.regions.size(), [&](std::size_t j) {
    const ScenePieces::Region& at = pieces.regions[j];
    const ScenePieces::Building& building = pieces.buildings[at.building];
    const collector::RegionOut& region = building.regions[at.number];
    const auto first = static_cast<std::ptrdiff_t>(at.first_sensor);
    std::copy(region.points.begin(), region.points.end(), out.points.begin() + first);
    std::fill_n(out.normals.begin() + first, region.points.size(), region.normal);
    if (!region.cell_area.empty()) std::copy(region.cell_area.begin(), region.cell_area.end(), out.cell_area.begin() + first);
    out.cell_tris[j].values.assign(region.tris.values.begin(), region.tris.values.end());
    out.cell_tris[j].counts.assign(region.tris.counts.begin(), region.tris.counts.end());
    out.frames[j] = frame_of(region, building, at.number, at.first_sensor);
  });
  out.warnings = std::move(pieces.warnings);
  out.entity_hashes = std::move(pieces.entity_hashes);
  out.culled_below_terrain = pieces.culled_below_terrain;
  return out;
}

// No store is lent, so each call makes a new one. assemble copies every list out of it, so the
// store can go with the pieces when assemble returns.
std::expected<SceneOut, SurfgridError> synthesize_scene(prep::PreparedScene scene,
                                                        const terrain_sample::TerrainMesh* terrain,
                                                        const SynthesisParams& p) {
  auto pieces = synthesize_pieces(std::move(scene), terrain, p);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  return assemble(std::move(*pieces));
}

// The first failure returns at once: preparation errors come before synthesis errors, and
// into_synthesized gets the partial-cell and cell-triangle flags.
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
