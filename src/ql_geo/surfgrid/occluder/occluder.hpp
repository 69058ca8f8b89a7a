// The scene's ray-query structures for the keep test of roof and underside cells: every finite
// triangle of every prepared entity, listed per 8 m x 8 m column for the near-vertical ray
// bundles, and a uniform voxel grid for rays in any direction. Both are built once per prepared
// scene when first needed (the grid on the pool, helped by the queries that wait for it), then
// read without locks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/surfgrid/prep/prep.hpp"

namespace ql_geo::surfgrid::occluder {

using Vec3 = std::array<double, 3>;

// A ray hit: the ray parameter, and whether the ray crosses the face along its normal (leaves
// a solid) rather than against it (enters one).
struct Crossing {
  double t;
  bool exits;
};

// Which near-vertical bundle: three slightly tilted rays up or down.
enum class Bundle : std::uint8_t { Up, Down };

using Verdict = bool (*)(std::span<const Crossing>);

// An empty list is true; entries and exits must pair up, starting and ending outside.
bool crossings_pair_up(std::span<const Crossing> crossings);
// The first decisive group: an entry says outdoors, an exit says indoors; none says outdoors.
bool first_crossing_is_outdoors(std::span<const Crossing> crossings);

class VoxelGrid {
 public:
  static VoxelGrid build(std::span<const std::array<double, 9>> triangles);
  // Whether the ray from `origin` along `d` meets no triangle within reach.
  bool open(const Vec3& origin, const Vec3& d) const;

  double cell() const noexcept { return cell_; }
  std::array<std::uint64_t, 3> counts() const noexcept { return {nx_, ny_, nz_}; }

 private:
  std::vector<std::array<double, 9>> tri_;  // A, e1, e2
  Vec3 origin_{};
  double cell_ = 1.0;
  std::uint64_t nx_ = 1, ny_ = 1, nz_ = 1;
  // Voxel v lists items_[offsets_[v] .. offsets_[v + 1]), triangles ascending. u64: the item
  // count (triangle x voxel overlaps) has no bound below 2^32.
  std::unique_ptr<std::uint64_t[]> offsets_;
  std::unique_ptr<std::uint32_t[]> items_;
  double reach_ = 1.0;
};

class Occluder {
 public:
  static Occluder build(std::span<const prep::Prepped> entities);

  // 0: no cover; 1: the bundle's verdict is false; 2: it is true.
  int cover_lifted(const Vec3& point, Bundle bundle, Verdict verdict, double lift) const;
  // The crossings of a ray with the listed triangles, sorted by t (total order, stable).
  std::vector<Crossing> crossings(const Vec3& origin, const Vec3& d, std::span<const std::uint32_t> tris) const;
  // The number of sky directions open from the point (raised by 0.05), stopping at `limit`.
  std::uint32_t open_rays(const Vec3& point, std::uint32_t limit) const;

  bool has_columns() const noexcept { return listed_ || !wide_.empty(); }

 private:
  struct Key {
    std::int64_t cx, cy;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return static_cast<std::size_t>((static_cast<std::uint64_t>(k.cx) * 0x9E3779B97F4A7C15ull) ^
                                      (static_cast<std::uint64_t>(k.cy) * 0xC2B2AE3D27D4EB4Full));
    }
  };
  // A triangle whose column box is too large to list cell by cell: tested against its box on
  // every query instead (the same candidates, bounded memory).
  struct Wide {
    std::uint32_t tri;
    std::int64_t cx_lo, cx_hi, cy_lo, cy_hi;
  };
  // The column's triangles in ascending order (listed and wide merged); `scratch` holds the
  // merge when there are wide triangles, otherwise the column's own list is returned.
  std::span<const std::uint32_t> candidates(const Key& key, std::vector<std::uint32_t>& scratch) const;
  const VoxelGrid& voxels() const;

  // The column lists in stripes of x columns (column x mod kStripes), each filled by its own task.
  static constexpr std::size_t kStripes = 16;
  static std::size_t stripe(std::int64_t cx) noexcept { return static_cast<std::uint64_t>(cx) % kStripes; }
  using Columns = std::unordered_map<Key, std::vector<std::uint32_t>, KeyHash>;

  std::vector<std::array<double, 9>> tris_;
  std::array<Columns, kStripes> columns_;
  bool listed_ = false;
  std::vector<Wide> wide_;
  // Built on the pool by the first sky query; queries that arrive meanwhile help build it. Kept
  // behind a pointer (the cell is not movable) so the occluder itself stays movable.
  std::unique_ptr<ql_base::parallel::SharedOnce<VoxelGrid>> voxels_ =
      std::make_unique<ql_base::parallel::SharedOnce<VoxelGrid>>();
};

}  // namespace ql_geo::surfgrid::occluder

namespace ql_geo::surfgrid::prep {

// What the cell walk passes to the keep test: the scene's entities and its occluder slot, the
// occluder built on first use.
struct SceneOccluder {
  std::span<const Prepped> entities;
  OccluderSlot* slot;
  const occluder::Occluder& get() const;
};

}  // namespace ql_geo::surfgrid::prep

namespace ql_geo::surfgrid::cover::sky_dirs {
// 32 unit directions of the upper hemisphere on a golden-angle spiral, built once per process.
const std::array<std::array<double, 3>, 32>& DIRS();
}  // namespace ql_geo::surfgrid::cover::sky_dirs
