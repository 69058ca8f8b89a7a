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

// Collects a region's sensors into a RegionOut.
class CollectSink {
 public:
  CollectSink(collector::RegionOut& out, const work::WorkFrame& frame, bool partial, bool triangles)
      : out_(out), partial_(partial), triangles_(triangles) {
    out_.normal = frame.normal;
  }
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
  collector::RegionOut& out_;
  bool partial_;
  bool triangles_;
};

// The per-region step: the region's RegionOut (absent when it kept no sensor or has no frame)
// and its culled count.
template <class Keep>
std::pair<std::optional<collector::RegionOut>, std::uint64_t> region_step(
    const prep::Prepped& mesh, std::span<const std::uint64_t> region, const std::optional<work::WorkFrame>& frame,
    const SynthesisParams& params, double g, const terrain_sample::TerrainMesh* terrain, const Keep& keep) {
  if (!frame) return {std::nullopt, 0};
  ScratchLease scratch;
  project(mesh, *frame, region, scratch->tris);
  const std::span<const ProjectedTri> tris = scratch->tris;
  collector::RegionOut out;
  out.cells.reserve(static_cast<std::size_t>(std::uint64_t{frame->nu32} * frame->nv32));
  // Reserved up front only up to a bound: a region with more sensors grows its lists, so an
  // over-estimate never commits gigabytes before the first cell is walked.
  const std::size_t estimate = static_cast<std::size_t>(std::min<std::uint64_t>(sensor_estimate(*frame, tris, g), 1u << 22));
  const bool triangles = params.emit_cell_tris && params.partial_cells;
  out.points.reserve(estimate);
  if (params.partial_cells) out.cell_area.reserve(estimate);
  if (triangles) {
    out.tris.values.reserve(estimate * 18);
    out.tris.counts.reserve(estimate);
  }
  CollectSink sink(out, *frame, params.partial_cells, triangles);
  const std::uint64_t culled = walk_region(*frame, tris, params, g, terrain, keep, sink, *scratch);
  if (out.points.empty()) return {std::nullopt, culled};
  out.outline = outline::cell_outline(tris, frame->u_min, frame->v_min, g);
  out.u = frame->u;
  out.v = frame->v;
  out.nu = frame->nu32;
  out.nv = frame->nv32;
  return {std::move(out), culled};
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

// The building's sensors at grid size `g` (which may be a coarsened value of params.grid_size).
template <class Keep>
MeshResult synthesize_mesh(const prep::Prepped& mesh, const SynthesisParams& params, const work::MeshRegions& regions,
                           const Keep& keep, const terrain_sample::TerrainMesh* terrain, double g) {
  const std::size_t count = std::min(regions.regions.size(), regions.frames.size());
  auto steps = map_regions(count, [&](std::size_t k) {
    return region_step(mesh, regions.regions[k], regions.frames[k], params, g, terrain, keep);
  });
  MeshResult out;
  out.grid_size = g;
  for (auto& [region, culled] : steps) {
    out.culled_below_terrain += culled;
    if (!region) continue;
    out.sensor_count += region->points.size();
    out.regions.push_back(std::move(*region));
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

}  // namespace ql_geo::surfgrid::build
