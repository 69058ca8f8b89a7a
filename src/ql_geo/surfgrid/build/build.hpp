// One building's sensors: every (region, frame) pair walked into a RegionOut, in region order;
// regions run one after another below 16 and on the pool from 16, gathered in region order.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/surfgrid/build/store.hpp"
#include "ql_geo/surfgrid/build/walk.hpp"
#include "ql_geo/surfgrid/collector/collector.hpp"
#include "ql_geo/surfgrid/outline/outline.hpp"

namespace ql_geo::surfgrid::build {

// Regions of one building run on the pool from this many.
inline constexpr std::size_t kParallelRegions = 16;

struct MeshResult {
  std::vector<collector::RegionOut> regions;  // the regions that kept a sensor, in region order
  double grid_size = 0.0;
  std::uint64_t sensor_count = 0;
  std::uint64_t culled_below_terrain = 0;  // over every region, also those that kept nothing
};

// Collects a region's sensors into its lists.
class CollectSink {
 public:
  CollectSink(collector::RegionLists& out, bool partial, bool triangles)
      : out_(out), partial_(partial), triangles_(triangles) {}
  bool wants_triangles() const noexcept { return triangles_; }
  void origin(const Vec3& o) { out_.origin = o; }
  void empty_cell() { out_.cells.emplace_back(); }
  void kept_cell(const Vec3& position, double fraction, std::span<const float> tris) {
    out_.cells.emplace_back(static_cast<std::uint32_t>(out_.points.size()));
    out_.points.push_back(position);
    if (partial_) out_.cell_area.push_back(static_cast<float>(fraction));
    if (partial_ && triangles_) {
      out_.tris.values.insert(out_.tris.values.end(), tris.begin(), tris.end());
      out_.tris.counts.push_back(static_cast<std::uint32_t>(std::min<std::size_t>(tris.size(), 0xFFFFFFFFu)));
    }
  }

 private:
  collector::RegionLists& out_;
  bool partial_;
  bool triangles_;
};

// The per-region step: the region's RegionOut (absent when it kept no sensor or has no frame),
// its lists kept in `store`, and its culled count. The walk runs in a leased slot's lists, so
// a region allocates nothing unless it is larger than every region its slot walked before.
template <class Keep>
std::pair<std::optional<collector::RegionOut>, std::uint64_t> region_step(
    const prep::Prepped& mesh, std::span<const std::uint64_t> region, const std::optional<work::WorkFrame>& frame,
    const SynthesisParams& params, double g, const terrain_sample::TerrainMesh* terrain, const Keep& keep,
    RegionStore& store) {
  if (!frame) return {std::nullopt, 0};
  RegionStore::Lease slot(store);
  WalkScratch& scratch = slot->walk;
  collector::RegionLists& lists = slot->lists;
  project(mesh, *frame, region, scratch.tris);
  const std::span<const ProjectedTri> tris = scratch.tris;
  lists.clear();
  const bool triangles = params.emit_cell_tris && params.partial_cells;
  CollectSink sink(lists, params.partial_cells, triangles);
  const std::uint64_t culled = walk_region(*frame, tris, params, g, terrain, keep, sink, scratch);
  if (lists.points.empty()) return {std::nullopt, culled};
  collector::Blocks& blocks = slot->blocks;
  collector::RegionOut out;
  out.points = blocks.keep(lists.points);
  out.normal = frame->normal;
  out.cell_area = blocks.keep(lists.cell_area);
  out.tris = {blocks.keep(lists.tris.values), blocks.keep(lists.tris.counts)};
  out.cells = blocks.keep(lists.cells);
  const std::span<float> outline = blocks.take<float>(outline::cell_outline_size(tris));
  outline::cell_outline(tris, frame->u_min, frame->v_min, g, outline);
  out.outline = outline;
  out.origin = lists.origin;
  out.u = frame->u;
  out.v = frame->v;
  out.nu = frame->nu32;
  out.nv = frame->nv32;
  return {out, culled};
}

// Runs `step(k)` for the first `count` regions, sequentially below 16 and on the pool from 16,
// the results in region order.
template <class Step>
auto map_regions(std::size_t count, Step&& step) {
  using R = std::invoke_result_t<Step&, std::size_t>;
  std::vector<std::optional<R>> slots(count);
  if (count < kParallelRegions) {
    for (std::size_t k = 0; k < count; ++k) slots[k].emplace(step(k));
  } else {
    ql_base::parallel::for_each_index(count, [&](std::size_t k) { slots[k].emplace(step(k)); });
  }
  std::vector<R> out;
  out.reserve(count);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// The building's sensors at grid size `g` (which may be a coarsened value of params.grid_size),
// their lists kept in `store`.
template <class Keep>
MeshResult synthesize_mesh(const prep::Prepped& mesh, const SynthesisParams& params, const work::MeshRegions& regions,
                           const Keep& keep, const terrain_sample::TerrainMesh* terrain, double g, RegionStore& store) {
  const std::size_t count = std::min(regions.regions.size(), regions.frames.size());
  auto steps = map_regions(count, [&](std::size_t k) {
    return region_step(mesh, regions.regions[k], regions.frames[k], params, g, terrain, keep, store);
  });
  MeshResult out;
  out.grid_size = g;
  out.regions.reserve(steps.size());
  for (auto& [region, culled] : steps) {
    out.culled_below_terrain += culled;
    if (!region) continue;
    out.sensor_count += region->points.size();
    out.regions.push_back(*region);
  }
  return out;
}

}  // namespace ql_geo::surfgrid::build

namespace ql_geo::surfgrid::build {

// Counts the cells that would append a sensor; builds nothing.
class CountSink {
 public:
  bool wants_triangles() const noexcept { return false; }
  void origin(const Vec3&) noexcept {}
  void empty_cell() noexcept {}
  void kept_cell(const Vec3&, double, std::span<const float>) noexcept {
    if (count_ == std::numeric_limits<std::uint64_t>::max())
      overflow_ = true;
    else
      ++count_;
  }
  std::uint64_t count() const noexcept { return count_; }
  bool overflow() const noexcept { return overflow_; }

 private:
  std::uint64_t count_ = 0;
  bool overflow_ = false;
};

// The per-region count: the same walk as the per-region step, through a counting sink.
template <class Keep>
std::expected<std::uint64_t, SurfgridError> count_mesh(const prep::Prepped& mesh, std::span<const std::uint64_t> region,
                                                       const std::optional<work::WorkFrame>& frame,
                                                       const SynthesisParams& params, double g,
                                                       const terrain_sample::TerrainMesh* terrain, const Keep& keep) {
  if (!frame) return std::uint64_t{0};
  ScratchLease scratch;
  project(mesh, *frame, region, scratch->tris);
  CountSink sink;
  walk_region(*frame, scratch->tris, params, g, terrain, keep, sink, *scratch);
  if (sink.overflow()) return std::unexpected(SurfgridError::text("retained surface sensor count exceeds u64"));
  return sink.count();
}

// Counts kept cells until the count passes a bound, then ends the walk.
class BoundedCountSink {
 public:
  explicit BoundedCountSink(std::uint64_t bound) noexcept : bound_(bound) {}
  bool wants_triangles() const noexcept { return false; }
  void origin(const Vec3&) noexcept {}
  void empty_cell() noexcept {}
  void kept_cell(const Vec3&, double, std::span<const float>) noexcept { ++count_; }
  bool done() const noexcept { return count_ > bound_; }
  std::uint64_t count() const noexcept { return count_; }

 private:
  std::uint64_t bound_;
  std::uint64_t count_ = 0;
};

// Whether the building keeps more than `bound` sensors at grid size `g`: the regions' cells are
// walked in region order as a count (nothing is kept) and the walk ends as soon as the count
// passes the bound. A building with no more grid cells than the bound cannot pass it, so it is
// not walked at all.
template <class Keep>
bool keeps_more_than(const prep::Prepped& mesh, const work::MeshRegions& regions, const SynthesisParams& params,
                     double g, const terrain_sample::TerrainMesh* terrain, const Keep& keep, std::uint64_t bound) {
  std::uint64_t cells = 0;
  for (const auto& f : regions.frames) cells = num::sat_add(cells, work::region_cells(f));
  if (cells <= bound) return false;
  const std::size_t count = std::min(regions.regions.size(), regions.frames.size());
  std::uint64_t kept = 0;
  ScratchLease scratch;
  for (std::size_t k = 0; k < count; ++k) {
    if (!regions.frames[k]) continue;
    project(mesh, *regions.frames[k], regions.regions[k], scratch->tris);
    BoundedCountSink sink(bound - kept);
    walk_region(*regions.frames[k], scratch->tris, params, g, terrain, keep, sink, *scratch);
    if (sink.done()) return true;
    kept += sink.count();
  }
  return false;
}

}  // namespace ql_geo::surfgrid::build
