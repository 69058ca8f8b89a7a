// The daylight worker's floor sensor grid, rebuilt bit for bit: the floor's top band, the grid
// rectangle (axis-aligned, or the minimum-area rectangle of the band's convex hull), the raw grid
// points, and the floor-hit test that keeps the points standing over a floor triangle. Which
// points exist and what bits they carry depend on the rounding of each step, so every formula is
// evaluated in one fixed order with no fused operations.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "ql_simprep/interior_parts/error.hpp"
#include "ql_simprep/interior_parts/mesh.hpp"
#include "ql_simprep/interior_parts/settings.hpp"

namespace ql_simprep::interior_parts::grid {

using counts::Sensor;

// One usable floor triangle with the terms of its hit test that depend on it alone (the same
// operations in the same order as when computed per point, so the same bits).
struct TriangleRecord {
  std::array<double, 3> a, b, c;
  std::array<double, 3> n;  // unit normal of (b - a) x (c - a)
  std::array<double, 3> e1, e2;
  double d11, d12, d22, inv;
};

// The uniform cell index of a floor's usable triangles: k x k cells over the padded boxes, each
// cell listing the triangles whose box covers it in triangle order. A triangle whose box covers
// many cells while the lists would grow past a fixed bound is kept aside as "wide" instead of
// being listed in every cell of its box. A point passes when any candidate triangle passes, so
// where a candidate is listed does not change the outcome, and a candidate that provably fails
// at a point need not be listed for it at all: each wide triangle is listed only over the columns
// of each cell row at which the hit test can pass for points at the floor's sensor height (from
// the test's own arithmetic, with its rounding bounded), a narrow run of columns in the cells
// themselves and a long one in a per-row list. Wide triangles past the bound of these lists are
// tested over their whole box.
struct Buckets {
  double lx = 0, ly = 0, cx = 1, cy = 1;
  double hx_bound = 0, hy_bound = 0;  // lx + k * cx, ly + k * cy
  std::uint32_t k = 1;
  std::vector<std::uint32_t> starts;  // k * k + 1 offsets into `cells`
  std::vector<std::uint32_t> cells;
  std::vector<TriangleRecord> triangles;
  std::vector<std::uint32_t> wide;  // triangle indices, in triangle order

  // The columns x0 .. x1 of one cell row at which a wide triangle may pass.
  struct Span {
    std::uint32_t triangle;
    std::uint16_t x0, x1;
  };
  std::vector<std::uint32_t> row_starts;  // k + 1 offsets into `row_spans` (empty: none)
  std::vector<Span> row_spans;
  // Wide triangles past the bound of the lists, with their box's cells x0, x1, y0, y1.
  std::vector<std::uint32_t> loose;
  std::vector<std::array<std::uint32_t, 4>> loose_cells;

  // `z` is the height of the points that will be tested (the floor's sensor height): the column
  // runs of wide triangles hold for that height only. Without it (NaN) wide triangles are tested
  // over their whole box.
  static Buckets build(const std::vector<mesh::WorldMesh>& meshes,
                       double z = std::numeric_limits<double>::quiet_NaN());
  bool empty() const noexcept { return triangles.empty(); }
};

// The floor-hit test of one raw point (x, y, z): true keeps it.
bool filter_by_floor_hit(const Buckets& buckets, double x, double y, double z) noexcept;

// The raw grid of a floor: rows j outer, columns i inner.
struct Layout {
  bool rotated = false;
  double u = 0.5, h = 0.25;  // spacing and half spacing
  double ox = 0, oy = 0;     // axis path: first point; rotated path: rectangle origin
  double s = 0, c = 1;       // sine and cosine of the rectangle's angle (rotated path)
  double z = 0;              // sensor height
  std::uint64_t nx = 0, ny = 0;

  std::uint64_t raw() const noexcept { return nx * ny; }
  Sensor point(std::uint64_t i, std::uint64_t j) const noexcept {
    const double fi = static_cast<double>(i), fj = static_cast<double>(j);
    if (rotated) {
      const double xs = fi * u + h, ys = fj * u + h;
      return {(xs * c - ys * s) + ox, (xs * s + ys * c) + oy, z};
    }
    return {fi * u + ox, fj * u + oy, z};
  }
};

// The layout of a floor's grid, refused (context "request") when the floor has no vertex or the
// grid would exceed the raw-point cap; nothing in proportion to the grid is allocated before.
std::expected<Layout, PartsError> layout(const counts::GridSettings& settings,
                                         const std::vector<mesh::WorldMesh>& meshes);

// Raw grids from this many points on are filtered on the shared pool.
inline constexpr std::uint64_t kParallelFrom = 4096;

// Hands the passing points to `sink` in raw order, a run at a time. Memory follows the runs in
// flight, never the raw grid.
void for_each_kept(const Layout& layout, const Buckets& buckets,
                   const std::function<void(std::span<const Sensor>)>& sink);

}  // namespace ql_simprep::interior_parts::grid
