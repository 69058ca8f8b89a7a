// One building's coplanar surface regions and their grid frames. `MeshRegions::create` selects
// triangles by mode and version, grows edge-connected coplanar regions, orders them by a key of
// their seed's plane, and lays one grid frame over each. Every later per-building step (cells,
// exact count, budget) reads this record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ql_geo/surfgrid/prep/prep.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"

namespace ql_geo::surfgrid::work {

using Vec3 = std::array<double, 3>;

// The grid of one region: a plane, two in-plane unit axes, the rectangle the region's vertices
// span from the anchor, and the cell counts at the grid size.
struct WorkFrame {
  Vec3 normal{};
  Vec3 u{};
  Vec3 v{};  // normal x u: (u, v, normal) is right-handed
  Vec3 anchor{};       // first vertex of the seed triangle
  Vec3 plane_point{};  // the anchor moved along the normal onto the region's mean plane
  double u_min = 0.0;
  double v_min = 0.0;
  std::uint64_t nu = 1;
  std::uint64_t nv = 1;
  std::uint32_t nu32 = 1;  // clamped: the cell loops use these
  std::uint32_t nv32 = 1;
  bool up = false;    // normal z above 0.5
  bool down = false;  // normal z below -0.5
};

// nu x nv saturating at 2^64 - 1; an absent frame counts 0.
std::uint64_t region_cells(const std::optional<WorkFrame>& frame) noexcept;

struct MeshRegions {
  std::vector<Vec3> normals;  // per triangle; (0, 0, 0) for a degenerate one
  std::vector<std::vector<std::uint64_t>> regions;  // canonical order, members ascending
  std::vector<std::optional<WorkFrame>> frames;     // one per region; absent at ground level
  std::uint32_t version = SURFGRID_VERSION;

  static MeshRegions create(const prep::Prepped& mesh, Mode mode, std::uint32_t version, double scene_min_z,
                            double grid_size);
};

// Unit normal of every triangle (right-handed, (0, 0, 0) below a cross-product length of 1e-12).
std::vector<Vec3> triangle_normals(const prep::Prepped& mesh);

// Whether a triangle with unit normal z component `nz` is a surface of the mode (inclusive
// thresholds; downward surfaces only from version 7).
bool selects(Mode mode, std::uint32_t version, double nz) noexcept;

// One frame per region, in region order (absent for a horizontal region at ground level).
std::vector<std::optional<WorkFrame>> frames(double scene_min_z, double grid_size, const prep::Prepped& mesh,
                                             std::span<const Vec3> normals,
                                             std::span<const std::vector<std::uint64_t>> regions,
                                             std::uint32_t version);

}  // namespace ql_geo::surfgrid::work
