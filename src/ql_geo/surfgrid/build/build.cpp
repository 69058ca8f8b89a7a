/*
 * Projects a region's triangles into the 2D plane of its work frame, tests sensors against the
 * terrain, and pools the memory that region walks reuse. Per-thread walk lists are swapped out of
 * a thread_local set and put back only while their capacity stays within 1 MiB. RegionStore lends
 * heap slots from a mutex-guarded free list and creates one when none is free; reset turns every
 * slot's blocks into spares for the next call.
 */
#include "ql_geo/surfgrid/build/build.hpp"
#include "ql_geo/surfgrid/build/store.hpp"

#include <utility>

namespace ql_geo::surfgrid::build {

void project(const prep::Prepped& mesh, const work::WorkFrame& frame, std::span<const std::uint64_t> region,
                  std::vector<ProjectedTri>& out) {
  const Vec3& A = frame.anchor;
  out.clear();
  out.reserve(region.size());
  for (std::uint64_t t : region) {
    ProjectedTri pt;
    for (int c = 0; c < 3; ++c) {
      const Vec3& p = mesh.coordinates[mesh.triangles[t][c]];
      // The offset from the anchor, dotted with u and v, gives plane coordinates and drops height
      // along the normal: anchor (0,0,0), u=(1,0,0), v=(0,1,0), p=(3,4,5) gives (3,4).
      const Vec3 d{p[0] - A[0], p[1] - A[1], p[2] - A[2]};
      pt.p[c] = {frame.u[0] * d[0] + frame.u[1] * d[1] + frame.u[2] * d[2],
                 frame.v[0] * d[0] + frame.v[1] * d[1] + frame.v[2] * d[2]};
    }
    // This box lets the walk skip a triangle for a row or cell without testing its edges.
    pt.u_lo = std::min({pt.p[0].x, pt.p[1].x, pt.p[2].x});
    pt.u_hi = std::max({pt.p[0].x, pt.p[1].x, pt.p[2].x});
    pt.v_lo = std::min({pt.p[0].y, pt.p[1].y, pt.p[2].y});
    pt.v_hi = std::max({pt.p[0].y, pt.p[1].y, pt.p[2].y});
    out.push_back(pt);
  }
}

namespace {

// What a thread keeps of its walk lists between regions: a set grown past this is freed.
constexpr std::size_t kKeptScratchBytes = std::size_t{1} << 20;

// Each thread has its own set, so take and give_back need no lock.
thread_local WalkScratch kept;

template <class T>
std::size_t bytes_of(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

// Leaves an empty set behind, so a nested take on the same thread starts with empty lists.
WalkScratch WalkScratch::take() { return std::exchange(kept, {}); }

void WalkScratch::give_back(WalkScratch&& s) {
  // A larger set is not kept and is destroyed when `s` goes, which frees its memory.
  if (bytes_of(s.tris) + bytes_of(s.ccw) + bytes_of(s.row) + bytes_of(s.cell_tris) <= kKeptScratchBytes)
    kept = std::move(s);
}

bool culled_by_terrain(const terrain_sample::TerrainMesh& terrain, const Vec3& p) {
  // A bound at or below p's z means no terrain point lies above p, so sampling is skipped.
  if (auto top = terrain.height_bound(p[0], p[1]); top && *top <= p[2]) return false;
  const auto z = terrain.sample_z(p[0], p[1]);
  // With no sample at (x, y) the sensor is kept.
  return z && (std::isnan(p[2]) || p[2] < *z - CLIP_EPS);
}

}  // namespace ql_geo::surfgrid::build

namespace ql_geo::surfgrid::build {

namespace {
// Cells, and triangles of a region, a slot's lists hold before they first grow.
constexpr std::size_t kSlotCells = 4096;
constexpr std::size_t kSlotTriangles = 256;
}  // namespace

RegionStore::Slot::Slot(collector::SpareBlocks* spares) : blocks(spares) {
  walk.tris.reserve(kSlotTriangles);
  walk.ccw.reserve(kSlotTriangles);
  walk.row.reserve(kSlotTriangles);
  walk.cell_tris.reserve(9 * poly::ClipBuf::kMaxPoints);
  lists.points.reserve(kSlotCells);
  lists.cell_area.reserve(kSlotCells);
  lists.tris.values.reserve(4 * 9 * kSlotCells);
  lists.tris.counts.reserve(kSlotCells);
  lists.cells.reserve(kSlotCells);
}

RegionStore::Slot* RegionStore::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) {
    // Slots live behind unique_ptr, so a leased Slot's address stays valid when slots_ grows.
    slots_.push_back(std::make_unique<Slot>(&spares_));
    // Room for every slot in the free list, so giving one back never allocates.
    free_.reserve(slots_.size());
    return slots_.back().get();
  }
  Slot* slot = free_.back();
  free_.pop_back();
  return slot;
}

void RegionStore::give_back(Slot* slot) noexcept {
  std::lock_guard lock(mutex_);
  free_.push_back(slot);
}

namespace {

template <class T>
std::size_t capacity_of(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

std::size_t RegionStore::held_bytes() const {
  std::lock_guard lock(mutex_);
  std::size_t sum = spares_.bytes();
  for (const auto& s : slots_) {
    sum += s->blocks.reserved() + capacity_of(s->walk.tris) + capacity_of(s->walk.ccw) + capacity_of(s->walk.row) +
           capacity_of(s->walk.cell_tris) + capacity_of(s->lists.points) + capacity_of(s->lists.cell_area) +
           capacity_of(s->lists.tris.values) + capacity_of(s->lists.tris.counts) + capacity_of(s->lists.cells);
  }
  return sum;
}

void RegionStore::reset() {
  std::lock_guard lock(mutex_);
  // Spares the last call did not need are freed: the store keeps what one call used.
  spares_.clear();
  // This runs after spares_ is cleared, so the spares become exactly the blocks the last call
  // used.
  for (auto& s : slots_) s->blocks.rewind();
}

std::size_t RegionStore::kept_bytes() const {
  std::lock_guard lock(mutex_);
  std::size_t sum = 0;
  for (const auto& s : slots_) sum += s->blocks.reserved();
  return sum;
}

}  // namespace ql_geo::surfgrid::build
