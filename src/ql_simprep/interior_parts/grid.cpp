#include "ql_simprep/interior_parts/grid.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_simprep/interior_parts/stable_sort.hpp"

namespace ql_simprep::interior_parts::grid {

namespace {

using P2 = std::array<double, 2>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kCap = 1e8;
// Cell-list entries beyond which wide triangles are kept aside (4 bytes each: 128 MiB).
constexpr std::uint64_t kMaxListed = std::uint64_t{1} << 25;
// A triangle covering more cells than this may be kept aside.
constexpr std::uint64_t kWideCells = 64;

// "Less" of the band sort: by x, then by y; values that do not compare count as equal.
bool band_less(const P2& a, const P2& b) noexcept {
  if (a[0] < b[0]) return true;
  if (b[0] < a[0]) return false;
  return a[1] < b[1];
}

double cross(const P2& o, const P2& a, const P2& p) noexcept {
  return (a[0] - o[0]) * (p[1] - o[1]) - (a[1] - o[1]) * (p[0] - o[0]);
}

std::vector<P2> convex_hull(const std::vector<P2>& pts) {
  std::vector<P2> lower, upper;
  lower.reserve(pts.size());
  upper.reserve(pts.size());
  for (const auto& p : pts) {
    while (lower.size() >= 2 && cross(lower[lower.size() - 2], lower.back(), p) <= 0) lower.pop_back();
    lower.push_back(p);
  }
  for (std::size_t k = pts.size(); k-- > 0;) {
    const auto& p = pts[k];
    while (upper.size() >= 2 && cross(upper[upper.size() - 2], upper.back(), p) <= 0) upper.pop_back();
    upper.push_back(p);
  }
  std::vector<P2> hull;
  hull.reserve(lower.size() + upper.size());
  hull.insert(hull.end(), lower.begin(), lower.end() - 1);
  hull.insert(hull.end(), upper.begin(), upper.end() - 1);
  return hull;
}

// max(ceil(q), 0) as a count; a quotient that does not compare gives 0.
double grid_count(double q) noexcept {
  const double c = std::ceil(q);
  return c > 0 ? c : 0.0;
}

void push_fixed3(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  out.append(buf, r.ptr);
}

PartsError too_fine(double u, double ex, double ey) {
  std::string m = "grid-size ";
  ql_base::numtext::push_scientific(m, u);
  m += " m is too fine for a floor ";
  push_fixed3(m, ex);
  m += " x ";
  push_fixed3(m, ey);
  m += " m (over ";
  ql_base::numtext::push_scientific(m, kCap);
  m += " raw grid points before floor-hit filtering) \u2014 use a coarser grid-size";
  return PartsError(std::move(m), "request");
}

// floor(v) clamped to a cell 0 .. k - 1: negatives and values that do not compare are cell 0,
// never a plain conversion.
std::uint32_t to_cell(double v, std::uint32_t k) noexcept {
  const double f = std::floor(v);
  if (!(f > 0)) return 0;
  if (f >= static_cast<double>(k - 1)) return k - 1;
  return static_cast<std::uint32_t>(f);
}

bool hits(const TriangleRecord& t, double x, double y, double z) noexcept {
  const double denom = -t.n[2];
  if (std::fabs(denom) <= 1e-5) return false;
  const double drop = (t.n[2] * (t.a[2] - z) + (t.n[0] * (t.a[0] - x) + t.n[1] * (t.a[1] - y))) / denom;
  if (!(drop > -1e-6)) return false;
  const double pz = z - drop;
  const double v0 = x - t.a[0], v1 = y - t.a[1], v2 = pz - t.a[2];
  const double d1p = t.e1[0] * v0 + t.e1[1] * v1 + t.e1[2] * v2;
  const double d2p = t.e2[0] * v0 + t.e2[1] * v1 + t.e2[2] * v2;
  const double beta = (t.d22 * d1p - t.d12 * d2p) * t.inv;
  const double gamma = (t.d11 * d2p - t.d12 * d1p) * t.inv;
  const double alpha = 1.0 - beta - gamma;
  constexpr double kHi = 1.0000000000001, kLo = -1e-13;
  if (!(alpha < kHi && alpha > kLo && beta < kHi && beta > kLo && gamma < kHi && gamma > kLo)) return false;
  // Finite as a 32-bit float: below the midpoint between the largest float and 2^128, beyond
  // which the conversion rounds to infinity.
  const double lifted = drop + 0.01;
  return std::fabs(lifted) < 0x1.ffffffp+127;
}

// Wide triangles: a run of fewer columns than this goes into the cells, a longer one into the
// row list; the runs listed in cells and the row entries each have a bound of their own (64 MiB).
constexpr std::uint32_t kNarrowRun = 8;
constexpr std::uint64_t kMaxRunCells = std::uint64_t{1} << 24;
constexpr std::uint64_t kMaxRowSpans = std::uint64_t{1} << 23;

// Calls f(y, x0, x1) for each cell row y of the box's cells `rect` with the columns x0 .. x1 of
// that row (inside the box) at which the hit test of `t` can pass for a point at height z.
//
// In exact arithmetic, with the triangle's stored terms, the test's barycentric coordinates are
// affine in the point's offset from a: the drop to the plane cancels z, leaving
// v = (x', y', -(n.x x' + n.y y') / n.z), so beta, gamma and 1 - beta - gamma are linear in
// (x', y'). The test's own rounding moves each computed coordinate from its exact value by at most
// a few units of rounding times the same expression taken over absolute values, which is bounded
// over the box; the three lower limits, loosened by that bound, are half-planes, and a point
// outside any of them cannot pass. The half-planes are intersected in extended precision with
// their own rounding bounded, and the columns are widened by one on each side (the point's own
// cell is found with rounding) and the rows taken one wider above and below.
template <class F>
void for_each_run(const Buckets& b, const TriangleRecord& t, double z, const std::array<std::uint32_t, 4>& rect,
                  F&& f) {
  using LD = long double;
  // The test passes over such a triangle at every point.
  if (!(std::fabs(t.n[2]) > 1e-5)) return;
  const auto whole = [&] {
    for (std::uint32_t y = rect[2]; y <= rect[3]; ++y) f(y, rect[0], rect[1]);
  };
  constexpr double kU = 0x1p-53;
  constexpr LD kUL = std::numeric_limits<LD>::epsilon() / 2;
  constexpr LD kZeroBelow = 0x1p26L * kUL;
  // The offsets the points of the box's cells (and one cell around) can take from a.
  const double xlo = b.lx + (static_cast<double>(rect[0]) - 1) * b.cx;
  const double xhi = b.lx + (static_cast<double>(rect[1]) + 2) * b.cx;
  const double ylo = b.ly + (static_cast<double>(rect[2]) - 1) * b.cy;
  const double yhi = b.ly + (static_cast<double>(rect[3]) + 2) * b.cy;
  const double xm = std::fmax(std::fabs(xlo - t.a[0]), std::fabs(xhi - t.a[0])) * (1 + 8 * kU);
  const double ym = std::fmax(std::fabs(ylo - t.a[1]), std::fabs(yhi - t.a[1])) * (1 + 8 * kU);

  const LD nx = t.n[0], ny = t.n[1], nz = t.n[2];
  const LD qx = -nx / nz, qy = -ny / nz;  // v.z = qx x' + qy y'
  const LD aqx = std::fabs(qx), aqy = std::fabs(qy);
  const LD e1x = t.e1[0], e1y = t.e1[1], e1z = t.e1[2], e2x = t.e2[0], e2y = t.e2[1], e2z = t.e2[2];
  const LD f1x = e1x + e1z * qx, f1y = e1y + e1z * qy, f2x = e2x + e2z * qx, f2y = e2y + e2z * qy;
  const LD g1x = std::fabs(e1x) + std::fabs(e1z) * aqx, g1y = std::fabs(e1y) + std::fabs(e1z) * aqy;
  const LD g2x = std::fabs(e2x) + std::fabs(e2z) * aqx, g2y = std::fabs(e2y) + std::fabs(e2z) * aqy;
  const LD d11 = t.d11, d12 = t.d12, d22 = t.d22, inv = t.inv;
  const LD a11 = std::fabs(d11), a12 = std::fabs(d12), a22 = std::fabs(d22), ainv = std::fabs(inv);
  const LD bx = (d22 * f1x - d12 * f2x) * inv, by = (d22 * f1y - d12 * f2y) * inv;
  const LD gx = (d11 * f2x - d12 * f1x) * inv, gy = (d11 * f2y - d12 * f1y) * inv;
  const LD abx = (a22 * g1x + a12 * g2x) * ainv, aby = (a22 * g1y + a12 * g2y) * ainv;
  const LD agx = (a11 * g2x + a12 * g1x) * ainv, agy = (a11 * g2y + a12 * g1y) * ainv;

  // The test's own rounding, as its expression over absolute values at the box's far corner.
  const double anz = std::fabs(t.n[2]);
  const double drop = (anz * std::fabs(t.a[2] - z) + std::fabs(t.n[0]) * xm + std::fabs(t.n[1]) * ym) / anz;
  const double vz = (std::fabs(z) + drop + std::fabs(t.a[2])) * (1 + 8 * kU);
  const double p1 = std::fabs(t.e1[0]) * xm + std::fabs(t.e1[1]) * ym + std::fabs(t.e1[2]) * vz;
  const double p2 = std::fabs(t.e2[0]) * xm + std::fabs(t.e2[1]) * ym + std::fabs(t.e2[2]) * vz;
  const LD mb = (static_cast<LD>(std::fabs(t.d22)) * p1 + static_cast<LD>(std::fabs(t.d12)) * p2) * ainv;
  const LD mg = (static_cast<LD>(std::fabs(t.d11)) * p2 + static_cast<LD>(std::fabs(t.d12)) * p1) * ainv;
  const LD ext_b = kZeroBelow * (abx * xm + aby * ym), ext_g = kZeroBelow * (agx * xm + agy * ym);
  const LD eb = 1e-13L + 64 * kU * mb + ext_b;
  const LD eg = 1e-13L + 64 * kU * mg + ext_g;
  const LD ea = 1e-13L + 64 * kU * (mb + mg) + 16 * kU + ext_b + ext_g;

  struct Half {
    LD px, py, rhs, zero;  // px x' + py y' >= rhs; |px| up to `zero` may be rounding alone
  };
  const Half halves[3] = {{bx, by, -eb, kZeroBelow * abx},
                          {gx, gy, -eg, kZeroBelow * agx},
                          {-(bx + gx), -(by + gy), -1 - ea, kZeroBelow * (abx + agx)}};
  for (const Half& h : halves)
    if (!std::isfinite(h.px) || !std::isfinite(h.py) || !std::isfinite(h.rhs) || !std::isfinite(h.zero)) {
      whole();
      return;
    }
  const LD ax = t.a[0], ay = t.a[1];
  for (std::uint32_t y = rect[2]; y <= rect[3]; ++y) {
    const LD y0 = static_cast<LD>(b.ly + (static_cast<double>(y) - 1) * b.cy) - ay;
    const LD y1 = static_cast<LD>(b.ly + (static_cast<double>(y) + 2) * b.cy) - ay;
    LD lo = -std::numeric_limits<LD>::infinity(), hi = std::numeric_limits<LD>::infinity();
    bool none = false;
    for (const Half& h : halves) {
      const LD q = h.rhs - std::max(h.py * y0, h.py * y1);  // px x' >= q somewhere in the band
      if (std::fabs(h.px) <= h.zero) {
        none = none || q > 0;
        continue;
      }
      const LD at = q / h.px;
      if (h.px > 0)
        lo = std::max(lo, at);
      else
        hi = std::min(hi, at);
    }
    if (std::isnan(lo) || std::isnan(hi)) {
      f(y, rect[0], rect[1]);
      continue;
    }
    if (none || lo > hi) continue;
    lo -= 1e-6L * std::fabs(lo);
    hi += 1e-6L * std::fabs(hi);
    const LD c0 = std::floor((ax + lo - static_cast<LD>(b.lx)) / static_cast<LD>(b.cx)) - 1;
    const LD c1 = std::floor((ax + hi - static_cast<LD>(b.lx)) / static_cast<LD>(b.cx)) + 1;
    if (c0 > static_cast<LD>(rect[1]) || c1 < static_cast<LD>(rect[0])) continue;
    const std::uint32_t x0 = c0 <= static_cast<LD>(rect[0]) ? rect[0] : static_cast<std::uint32_t>(c0);
    const std::uint32_t x1 = c1 >= static_cast<LD>(rect[1]) ? rect[1] : static_cast<std::uint32_t>(c1);
    f(y, x0, x1);
  }
}

}  // namespace

Buckets Buckets::build(const std::vector<mesh::WorldMesh>& meshes, double z) {
  Buckets b;
  struct Box {
    double x0, x1, y0, y1;
  };
  std::vector<Box> boxes;
  for (const auto& m : meshes) {
    for (const auto& tri : m.triangles) {
      const auto& a = m.vertices[tri[0]];
      const auto& bb = m.vertices[tri[1]];
      const auto& c = m.vertices[tri[2]];
      const std::array<double, 3> e1{bb[0] - a[0], bb[1] - a[1], bb[2] - a[2]};
      const std::array<double, 3> e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
      const std::array<double, 3> n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                    e1[0] * e2[1] - e1[1] * e2[0]};
      const double n2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
      if (!(n2 > 0)) continue;
      const double len = std::sqrt(n2);
      if (!(std::fabs(n[2]) / len > 1e-5)) continue;
      TriangleRecord r;
      r.a = a;
      r.b = bb;
      r.c = c;
      r.n = {n[0] / len, n[1] / len, n[2] / len};
      r.e1 = e1;
      r.e2 = e2;
      r.d11 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
      r.d12 = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
      r.d22 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
      r.inv = 1.0 / (r.d11 * r.d22 - r.d12 * r.d12);
      b.triangles.push_back(r);

      const double minx = std::fmin(std::fmin(a[0], bb[0]), c[0]), maxx = std::fmax(std::fmax(a[0], bb[0]), c[0]);
      const double miny = std::fmin(std::fmin(a[1], bb[1]), c[1]), maxy = std::fmax(std::fmax(a[1], bb[1]), c[1]);
      double big = 1.0;
      for (double v : {a[0], a[1], bb[0], bb[1], c[0], c[1]}) big = std::fmax(big, std::fabs(v));
      const double pad = (1e-9 * std::fmax(maxx - minx, maxy - miny) + 1e-6) + 1e-12 * big;
      boxes.push_back({minx - pad, maxx + pad, miny - pad, maxy + pad});
    }
  }
  if (b.triangles.empty()) return b;

  double lx = kInf, ly = kInf, hx = -kInf, hy = -kInf;
  for (const auto& bx : boxes) {
    lx = std::fmin(lx, bx.x0);
    ly = std::fmin(ly, bx.y0);
    hx = std::fmax(hx, bx.x1);
    hy = std::fmax(hy, bx.y1);
  }
  const double root = std::ceil(std::sqrt(static_cast<double>(b.triangles.size())));
  const std::uint32_t k = root >= 512 ? 512u : std::max(1u, static_cast<std::uint32_t>(root));
  b.k = k;
  b.lx = lx;
  b.ly = ly;
  b.cx = std::fmax(hx - lx, 1e-9) / k;
  b.cy = std::fmax(hy - ly, 1e-9) / k;
  b.hx_bound = lx + static_cast<double>(k) * b.cx;
  b.hy_bound = ly + static_cast<double>(k) * b.cy;

  // Each box's cell rectangle, and the list size counted before anything is listed.
  std::vector<std::array<std::uint32_t, 4>> rects(boxes.size());
  std::uint64_t total = 0;
  for (std::size_t t = 0; t < boxes.size(); ++t) {
    const auto& bx = boxes[t];
    rects[t] = {to_cell((bx.x0 - lx) / b.cx, k), to_cell((bx.x1 - lx) / b.cx, k), to_cell((bx.y0 - ly) / b.cy, k),
                to_cell((bx.y1 - ly) / b.cy, k)};
    total += std::uint64_t{rects[t][1] - rects[t][0] + 1} * (rects[t][3] - rects[t][2] + 1);
  }
  // 0: listed over its box; 1: wide, listed over its column runs; 2: wide and loose.
  std::vector<char> kind(boxes.size(), 0);
  std::uint64_t run_cells = 0, row_entries = 0;
  if (total > kMaxListed) {
    for (std::size_t t = 0; t < boxes.size(); ++t) {
      const std::uint64_t area = std::uint64_t{rects[t][1] - rects[t][0] + 1} * (rects[t][3] - rects[t][2] + 1);
      if (area <= kWideCells) continue;
      b.wide.push_back(static_cast<std::uint32_t>(t));
      std::uint64_t in_cells = 0, in_rows = 0;
      if (std::isfinite(z))
        for_each_run(b, b.triangles[t], z, rects[t], [&](std::uint32_t, std::uint32_t x0, std::uint32_t x1) {
          if (x1 - x0 < kNarrowRun)
            in_cells += x1 - x0 + 1;
          else
            ++in_rows;
        });
      if (std::isfinite(z) && run_cells + in_cells <= kMaxRunCells && row_entries + in_rows <= kMaxRowSpans) {
        kind[t] = 1;
        run_cells += in_cells;
        row_entries += in_rows;
      } else {
        kind[t] = 2;
        b.loose.push_back(static_cast<std::uint32_t>(t));
        b.loose_cells.push_back(rects[t]);
      }
    }
  }
  // Every listing of triangle t, in triangle order: its box's cells, or its narrow runs' cells
  // and its long runs' rows.
  auto list = [&](std::size_t t, auto&& cell, auto&& row) {
    if (kind[t] == 0) {
      const auto& r = rects[t];
      for (std::uint32_t y = r[2]; y <= r[3]; ++y)
        for (std::uint32_t x = r[0]; x <= r[1]; ++x) cell(std::size_t{y} * k + x);
    } else if (kind[t] == 1) {
      for_each_run(b, b.triangles[t], z, rects[t], [&](std::uint32_t y, std::uint32_t x0, std::uint32_t x1) {
        if (x1 - x0 < kNarrowRun) {
          for (std::uint32_t x = x0; x <= x1; ++x) cell(std::size_t{y} * k + x);
        } else {
          row(y, x0, x1);
        }
      });
    }
  };
  const std::size_t ncells = std::size_t{k} * k;
  std::vector<std::uint32_t> counts(ncells + 1, 0);
  std::vector<std::uint32_t> row_counts(row_entries != 0 ? k : 0, 0);
  for (std::size_t t = 0; t < rects.size(); ++t)
    list(t, [&](std::size_t c) { ++counts[c]; }, [&](std::uint32_t y, std::uint32_t, std::uint32_t) { ++row_counts[y]; });
  b.starts.assign(ncells + 1, 0);
  for (std::size_t i = 0; i < ncells; ++i) b.starts[i + 1] = b.starts[i] + counts[i];
  b.cells.resize(b.starts[ncells]);
  std::vector<std::uint32_t> fill(b.starts.begin(), b.starts.end() - 1);
  std::vector<std::uint32_t> row_fill;
  if (row_entries != 0) {
    b.row_starts.assign(std::size_t{k} + 1, 0);
    for (std::uint32_t y = 0; y < k; ++y) b.row_starts[y + 1] = b.row_starts[y] + row_counts[y];
    b.row_spans.resize(b.row_starts[k]);
    row_fill.assign(b.row_starts.begin(), b.row_starts.end() - 1);
  }
  for (std::size_t t = 0; t < rects.size(); ++t) {
    const auto tri = static_cast<std::uint32_t>(t);
    list(
        t, [&](std::size_t c) { b.cells[fill[c]++] = tri; },
        [&](std::uint32_t y, std::uint32_t x0, std::uint32_t x1) {
          b.row_spans[row_fill[y]++] = {tri, static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(x1)};
        });
  }
  return b;
}

bool filter_by_floor_hit(const Buckets& b, double x, double y, double z) noexcept {
  if (b.triangles.empty()) return false;
  if (!(b.lx <= x && x <= b.hx_bound && b.ly <= y && y <= b.hy_bound)) return false;
  const std::uint32_t cx = to_cell((x - b.lx) / b.cx, b.k);
  const std::uint32_t cy = to_cell((y - b.ly) / b.cy, b.k);
  const std::size_t cell = std::size_t{cy} * b.k + cx;
  for (std::uint32_t i = b.starts[cell], e = b.starts[cell + 1]; i < e; ++i)
    if (hits(b.triangles[b.cells[i]], x, y, z)) return true;
  if (!b.row_starts.empty())
    for (std::uint32_t i = b.row_starts[cy], e = b.row_starts[cy + 1]; i < e; ++i) {
      const Buckets::Span& r = b.row_spans[i];
      if (cx >= r.x0 && cx <= r.x1 && hits(b.triangles[r.triangle], x, y, z)) return true;
    }
  for (std::size_t w = 0; w < b.loose.size(); ++w) {
    const auto& r = b.loose_cells[w];
    if (cx >= r[0] && cx <= r[1] && cy >= r[2] && cy <= r[3] && hits(b.triangles[b.loose[w]], x, y, z)) return true;
  }
  return false;
}

std::expected<Layout, PartsError> layout(const counts::GridSettings& settings,
                                         const std::vector<mesh::WorldMesh>& meshes) {
  // Top band: per mesh, the points within 0.01 m of that mesh's own top.
  std::vector<P2> band;
  double top = -kInf;
  for (const auto& m : meshes) {
    if (m.vertices.empty()) continue;
    double t = -kInf;
    for (const auto& v : m.vertices)
      if (v[2] > t) t = v[2];
    const double floor_z = t + (-0.01);
    for (const auto& v : m.vertices)
      if (v[2] >= floor_z) band.push_back({v[0], v[1]});
    if (t > top) top = t;
  }
  if (band.empty()) return std::unexpected(PartsError("no floor vertices to bound", "request"));

  Layout g;
  g.u = settings.grid_size;
  g.h = 0.5 * g.u;
  g.z = top + settings.analysis_height;

  double x0 = kInf, y0 = kInf, x1 = -kInf, y1 = -kInf;
  for (const auto& p : band) {
    if (p[0] < x0) x0 = p[0];
    if (p[1] < y0) y0 = p[1];
    if (p[0] > x1) x1 = p[0];
    if (p[1] > y1) y1 = p[1];
  }

  bool rotated = false;
  double ex = 0, ey = 0;
  if (settings.use_obb) {
    // The angle-0 rectangle of the band's box, unless a hull gives a better one.
    rotated = true;
    g.ox = x0;
    g.oy = y0;
    ex = x1 - x0;
    ey = y1 - y0;
    g.s = 0.0;
    g.c = 1.0;
    if (band.size() >= 2) {
      detail::stable_merge_sort(band, band_less);
      std::size_t kept = 1;
      for (std::size_t i = 1; i < band.size(); ++i)
        if (!(band[i][0] == band[kept - 1][0] && band[i][1] == band[kept - 1][1])) band[kept++] = band[i];
      band.resize(kept);
      if (band.size() >= 3) {
        const auto hull = convex_hull(band);
        if (hull.size() > 2) {
          double best = kInf;
          bool chosen = false;
          double bx = 0, by = 0, bex = 0, bey = 0, theta = 0;
          for (std::size_t i = 0; i < hull.size(); ++i) {
            const auto& p0 = hull[i];
            const auto& p1 = hull[(i + 1) % hull.size()];
            const double dx = p1[0] - p0[0], dy = p1[1] - p0[1];
            const double len = std::sqrt(dx * dx + dy * dy);
            if (len < 1e-10) continue;
            const double ux = dx / len, uy = dy / len;
            double amin = kInf, amax = -kInf, qmin = kInf, qmax = -kInf;
            for (const auto& p : hull) {
              const double a = ux * p[0] + uy * p[1];
              const double q = ux * p[1] - uy * p[0];
              if (a < amin) amin = a;
              if (a > amax) amax = a;
              if (q < qmin) qmin = q;
              if (q > qmax) qmax = q;
            }
            const double ea = amax - amin, eq = qmax - qmin;
            const double area = eq * ea;
            if (best * 0.999999999999 > area) {
              best = area;
              chosen = true;
              bx = amin * ux - qmin * uy;
              by = amin * uy + qmin * ux;
              bex = ea;
              bey = eq;
              theta = std::atan2(uy, ux);
            }
          }
          if (chosen) {
            g.ox = bx;
            g.oy = by;
            ex = bex;
            ey = bey;
            ::sincos(theta, &g.s, &g.c);
          } else {
            rotated = false;
          }
        }
      }
    }
  }

  double nx, ny;
  if (rotated) {
    nx = grid_count((ex - g.h) / g.u);
    ny = grid_count((ey - g.h) / g.u);
  } else {
    g.ox = x0 + g.h;
    g.oy = y0 + g.h;
    ex = x1 - x0;
    ey = y1 - y0;
    nx = grid_count((x1 - g.ox) / g.u);
    ny = grid_count((y1 - g.oy) / g.u);
  }
  if (nx > kCap || ny > kCap || nx * ny > kCap) return std::unexpected(too_fine(g.u, ex, ey));
  g.rotated = rotated;
  g.nx = static_cast<std::uint64_t>(nx);
  g.ny = static_cast<std::uint64_t>(ny);
  return g;
}

void for_each_kept(const Layout& g, const Buckets& b, const std::function<void(std::span<const Sensor>)>& sink) {
  const std::uint64_t raw = g.raw();
  if (raw == 0 || b.empty()) return;
  // Kept points are handed on in small batches; a point is recomputed from (i, j) when it is
  // handed on, which gives the same bits as when it was tested.
  std::array<Sensor, 256> batch;
  std::size_t held = 0;
  auto keep = [&](std::uint64_t i, std::uint64_t j) {
    batch[held++] = g.point(i, j);
    if (held == batch.size()) {
      sink(std::span<const Sensor>(batch.data(), held));
      held = 0;
    }
  };
  if (raw < kParallelFrom) {
    for (std::uint64_t j = 0; j < g.ny; ++j)
      for (std::uint64_t i = 0; i < g.nx; ++i) {
        const Sensor p = g.point(i, j);
        if (filter_by_floor_hit(b, p[0], p[1], p[2])) keep(i, j);
      }
    if (held != 0) sink(std::span<const Sensor>(batch.data(), held));
    return;
  }
  // Runs of raw points (whole 64-bit words of pass flags each) are tested a window at a time on
  // the pool; the flags of a window are then read in raw order. Memory is one bit per raw point
  // of a window, whatever the size of the grid.
  const std::uint64_t threads = std::max<std::size_t>(1, ql_base::parallel::concurrency());
  const std::uint64_t run_len = (std::clamp<std::uint64_t>(raw / (threads * 8), 1024, 32768) + 63) / 64 * 64;
  const std::uint64_t runs = (raw + run_len - 1) / run_len;
  const std::uint64_t window = std::min<std::uint64_t>(std::max<std::uint64_t>(threads * 16, 64), runs);
  const std::uint64_t words_per_run = run_len / 64;
  std::vector<std::uint64_t> flags(window * words_per_run);
  for (std::uint64_t w0 = 0; w0 < runs; w0 += window) {
    const std::uint64_t wn = std::min(window, runs - w0);
    ql_base::parallel::for_each_index(wn, [&](std::size_t k) {
      std::uint64_t* out = flags.data() + k * words_per_run;
      std::fill(out, out + words_per_run, 0);
      const std::uint64_t begin = (w0 + k) * run_len, end = std::min(raw, begin + run_len);
      std::uint64_t j = begin / g.nx, i = begin % g.nx;
      for (std::uint64_t r = begin; r < end; ++r) {
        const Sensor p = g.point(i, j);
        if (filter_by_floor_hit(b, p[0], p[1], p[2])) out[(r - begin) >> 6] |= std::uint64_t{1} << ((r - begin) & 63);
        if (++i == g.nx) {
          i = 0;
          ++j;
        }
      }
    });
    const std::uint64_t base = w0 * run_len;
    const std::uint64_t words = wn * words_per_run;
    for (std::uint64_t wd = 0; wd < words; ++wd) {
      std::uint64_t bits = flags[wd];
      if (bits == 0) continue;
      const std::uint64_t first = base + wd * 64;
      const std::uint64_t j0 = first / g.nx, i0 = first % g.nx;
      while (bits != 0) {
        const auto bit = static_cast<std::uint64_t>(std::countr_zero(bits));
        bits &= bits - 1;
        std::uint64_t i = i0 + bit, j = j0;
        while (i >= g.nx) {
          i -= g.nx;
          ++j;
        }
        keep(i, j);
      }
    }
  }
  if (held != 0) sink(std::span<const Sensor>(batch.data(), held));
}

}  // namespace ql_simprep::interior_parts::grid

namespace ql_simprep::interior_parts::counts {

std::expected<std::vector<Sensor>, PartsError> GridSettings::sensors(const std::vector<mesh::WorldMesh>& meshes) const {
  std::vector<Sensor> out;
  if (meshes.empty()) return out;
  auto g = grid::layout(*this, meshes);
  if (!g) return std::unexpected(std::move(g.error()));
  const auto buckets = grid::Buckets::build(meshes, g->z);
  grid::for_each_kept(*g, buckets, [&](std::span<const Sensor> run) { out.insert(out.end(), run.begin(), run.end()); });
  return out;
}

}  // namespace ql_simprep::interior_parts::counts
