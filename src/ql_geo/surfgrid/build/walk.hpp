// The cell walk of one region, written once for every consumer: synthesis collects its sensors
// through a sink that collects the region's lists, the exact count through a sink that only counts. The
// keep test (the scene occluder's, or keep-all) is a parameter, so the walk itself never knows
// about occlusion.
//
// Cells are visited row by row (v outer, u inner). With partial cells a cell square is clipped
// against the region's triangles and kept when its covered fraction exceeds min_coverage, the
// sensor at the covered part's centroid; with the centre test a cell is kept when its centre
// lies in a triangle, the sensor at the centre. Either way the sensor is lifted by the offset
// along the normal, must pass the keep test, and is culled when it lies below the terrain.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "ql_geo/surfgrid/collector/collector.hpp"
#include "ql_geo/surfgrid/numeric.hpp"
#include "ql_geo/surfgrid/poly/clip.hpp"
#include "ql_geo/surfgrid/prep/prep.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"
#include "ql_geo/surfgrid/work/work.hpp"
#include "ql_geo/terrain_sample/terrain_mesh.hpp"

namespace ql_geo::surfgrid {

// A sensor this far below the sampled terrain (metres) is culled.
inline constexpr double CLIP_EPS = 0.1;

namespace build {

using collector::ProjectedTri;
using poly::P2;
using Vec3 = std::array<double, 3>;

// What the keep test of a cell reads about its region. `memo` is the region's one-byte memo,
// starting at 0 (unknown); the keep test owns its meaning.
struct RegionGrid {
  const work::WorkFrame& frame;
  double g;
  std::span<const ProjectedTri> tris;
  const SynthesisParams& params;
  std::uint8_t memo = 0;
};

// Keeps every cell (the walk without a scene occluder).
struct KeepAll {
  bool operator()(RegionGrid&, const Vec3&) const noexcept { return true; }
};

// The centre test: the point lies in the triangle's box widened by 1e-9 and on one side of all
// three edges (either winding, boundary included, tolerance 1e-9).
inline bool contains_centre(const ProjectedTri& t, double uc, double vc) noexcept {
  if (uc < t.u_lo - 1e-9 || uc > t.u_hi + 1e-9 || vc < t.v_lo - 1e-9 || vc > t.v_hi + 1e-9) return false;
  double s[3];
  for (int e = 0; e < 3; ++e) {
    const P2& a = t.p[e];
    const P2& b = t.p[(e + 1) % 3];
    s[e] = (b.x - a.x) * (vc - a.y) - (b.y - a.y) * (uc - a.x);
  }
  return (s[0] >= -1e-9 && s[1] >= -1e-9 && s[2] >= -1e-9) || (s[0] <= 1e-9 && s[1] <= 1e-9 && s[2] <= 1e-9);
}

// The region's triangles in plane coordinates from the anchor, in region order, into `out`
// (replacing what it held).
void project(const prep::Prepped& mesh, const work::WorkFrame& frame, std::span<const std::uint64_t> region,
                  std::vector<ProjectedTri>& out);

// The working lists of one region's walk. A scene walks thousands of small regions, so a
// synthesis keeps one set per slot of its region store, and the count one per thread between
// regions and calls, instead of allocating it per region.
struct WalkScratch {
  std::vector<ProjectedTri> tris;      // the region's projected triangles
  std::vector<std::array<P2, 3>> ccw;  // the same counter-clockwise, for clipping
  std::vector<std::uint32_t> row;      // candidate triangles of the current row band
  std::vector<float> cell_tris;        // the current cell's lifted pieces

  // Taken from the calling thread's set for the life of one region, and given back after unless
  // it grew past a small bound. A nested walk on the same thread (a thread waiting for pool work
  // may run another region) finds the set taken and starts an empty one.
  static WalkScratch take();
  static void give_back(WalkScratch&& s);
};

// Holds a thread's walk lists for one region.
class ScratchLease {
 public:
  ScratchLease() : s_(WalkScratch::take()) {}
  ~ScratchLease() { WalkScratch::give_back(std::move(s_)); }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  WalkScratch& operator*() noexcept { return s_; }
  WalkScratch* operator->() noexcept { return &s_; }

 private:
  WalkScratch s_;
};

// Whether a sensor at p is culled by the terrain: a dense height bound at or below p's z keeps
// it without sampling; otherwise it is culled when a height exists and p's z is below it by
// more than CLIP_EPS, or is NaN.
bool culled_by_terrain(const terrain_sample::TerrainMesh& terrain, const Vec3& p);

// Sink interface:
//   bool wants_triangles() const;                     // lift and fan clipped pieces
//   void origin(const Vec3&);                         // before the first cell
//   void empty_cell();
//   void kept_cell(const Vec3& position, double fraction, std::span<const float> triangles);
//   bool done() const;                                // optional: true ends the walk after a kept cell
// Returns the number of sensors culled below the terrain.
// `scratch` lends the walk its working lists (not `scratch.tris`, which may hold `tris`).
template <class Sink, class Keep>
std::uint64_t walk_region(const work::WorkFrame& f, std::span<const ProjectedTri> tris, const SynthesisParams& params,
                          double g, const terrain_sample::TerrainMesh* terrain, const Keep& keep, Sink& sink,
                          WalkScratch& scratch) {
  const double h = g / 2.0;
  const Vec3& P = f.plane_point;
  const Vec3& u = f.u;
  const Vec3& v = f.v;
  const Vec3& n = f.normal;
  const double off = params.offset;
  const bool partial = params.partial_cells;
  const bool lift_tris = partial && sink.wants_triangles();
  auto world = [&](double x, double y) -> Vec3 {
    return {P[0] + x * u[0] + y * v[0] + off * n[0], P[1] + x * u[1] + y * v[1] + off * n[1],
            P[2] + x * u[2] + y * v[2] + off * n[2]};
  };

  // Clip triangles: the same points counter-clockwise.
  auto& ccw = scratch.ccw;
  ccw.clear();
  if (partial) {
    ccw.reserve(tris.size());
    for (const auto& t : tris) {
      const auto& p = t.p;
      const double c = (p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[1].y - p[0].y) * (p[2].x - p[0].x);
      ccw.push_back(c < 0 ? std::array<P2, 3>{p[0], p[2], p[1]} : p);
    }
  }
  RegionGrid grid{f, g, tris, params, 0};
  poly::ClipBuf clip;
  auto& row = scratch.row;
  auto& cell_tris = scratch.cell_tris;
  row.clear();
  cell_tris.clear();
  std::uint64_t culled = 0;
  const double g2 = g * g;

  for (std::uint32_t j = 0; j < f.nv32; ++j) {
    const double vc = f.v_min + (static_cast<double>(j) + 0.5) * g;
    if (partial) {
      row.clear();
      for (std::uint32_t k = 0; k < tris.size(); ++k)
        if (!(tris[k].v_lo - 1e-9 > vc + h || vc - h > tris[k].v_hi + 1e-9)) row.push_back(k);
    }
    for (std::uint32_t i = 0; i < f.nu32; ++i) {
      const double uc = f.u_min + (static_cast<double>(i) + 0.5) * g;
      if (i == 0 && j == 0) sink.origin(world(uc, vc));
      Vec3 pos;
      double fraction = 1.0;
      bool has = false;
      cell_tris.clear();
      if (!partial) {
        for (const auto& t : tris)
          if (contains_centre(t, uc, vc)) {
            pos = world(uc, vc);
            has = true;
            break;
          }
      } else {
        const std::array<P2, 4> square{P2{uc - h, vc - h}, P2{uc + h, vc - h}, P2{uc + h, vc + h}, P2{uc - h, vc + h}};
        double covered = 0.0, wx = 0.0, wy = 0.0;
        for (std::uint32_t k : row) {
          const auto& t = tris[k];
          if (t.u_lo - 1e-9 > uc + h || uc - h > t.u_hi + 1e-9 || t.v_lo - 1e-9 > vc + h || vc - h > t.v_hi + 1e-9)
            continue;
          const auto q = clip.clip_ccw(square, ccw[k]);
          const std::size_t m = q.size();
          double a2 = 0.0, cx = 0.0, cy = 0.0;
          for (std::size_t e = 0; e < m; ++e) {
            const P2& p0 = q[e];
            const P2& p1 = q[e + 1 == m ? 0 : e + 1];
            const double c = p0.x * p1.y - p0.y * p1.x;
            a2 += c;
            cx += c * (p0.x + p1.x);
            cy += c * (p0.y + p1.y);
          }
          const double area = m >= 3 ? std::fabs(a2) / 2.0 : 0.0;
          if (!(area > 0.0)) continue;
          double mx, my;
          if (std::fabs(a2) < 1e-18) {
            mx = 0.0, my = 0.0;
            for (const P2& p : q) mx += p.x, my += p.y;
            mx /= static_cast<double>(m), my /= static_cast<double>(m);
          } else {
            mx = cx / (3.0 * a2), my = cy / (3.0 * a2);
          }
          covered += area;
          wx += area * mx;
          wy += area * my;
          if (lift_tris) {
            const Vec3 w0 = world(q[0].x, q[0].y);
            for (std::size_t k2 = 1; k2 + 1 < m; ++k2) {
              const Vec3 w1 = world(q[k2].x, q[k2].y), w2 = world(q[k2 + 1].x, q[k2 + 1].y);
              for (const Vec3* w : {&w0, &w1, &w2})
                for (double c : *w) cell_tris.push_back(static_cast<float>(c));
            }
          }
        }
        fraction = std::min(covered / g2, 1.0);
        if (fraction > params.min_coverage) {
          pos = world(wx / covered, wy / covered);
          has = true;
        }
      }
      if (has && !keep(grid, pos)) has = false;
      if (has && terrain && culled_by_terrain(*terrain, pos)) {
        has = false;
        ++culled;
      }
      if (has) {
        sink.kept_cell(pos, fraction, cell_tris);
        // A sink that only needs to know whether a count passes a bound ends the walk there.
        if constexpr (requires { sink.done(); })
          if (sink.done()) return culled;
      } else {
        sink.empty_cell();
      }
    }
  }
  return culled;
}

}  // namespace build
}  // namespace ql_geo::surfgrid
