/*
 * Answers two questions about a point against all scene triangles. First, whether a bundle of
 * near-vertical rays up or down crosses geometry in a way a verdict accepts. Second, how many of
 * 32 fixed sky directions are unobstructed. The bundle test uses 8 m xy columns, each listing the
 * triangles whose drift-widened box touches it, plus a wide list of large triangles checked
 * against every column. The sky test walks a uniform voxel grid built on first use. Both indexes
 * read the same triangle list, by index.
 */
#include "ql_geo/surfgrid/occluder/occluder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/surfgrid/numeric.hpp"

namespace ql_geo::surfgrid::cover::sky_dirs {

// Builds 32 unit directions on the upper hemisphere. z is evenly spaced from 1/64 to 63/64, and
// each direction is turned a further fixed angle about the vertical. The table is built once on
// first use.
const std::array<std::array<double, 3>, 32>& DIRS() {
  static const auto table = [] {
    std::array<std::array<double, 3>, 32> d{};
    for (int k = 0; k < 32; ++k) {
      const double z = (k + 0.5) / 32.0;
      const double r = std::sqrt(1.0 - z * z);
      const double phi = 0.3 + k * 2.399963229728653;
      d[k] = {r * std::cos(phi), r * std::sin(phi), z};
    }
    return d;
  }();
  return table;
}

}  // namespace ql_geo::surfgrid::cover::sky_dirs

namespace ql_geo::surfgrid::occluder {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Side of a bundle-index column, in metres.
constexpr double kColumn = 8.0;
// Per metre of height, how far a bundle ray drifts sideways: sqrt(0.0013^2 + 0.0007^2).
constexpr double kDrift = 0.00147648230602334;
// A triangle listed in more columns than this goes to the wide list.
constexpr std::uint64_t kMaxListedColumns = 64;
// Upper bound on nx * ny * nz. VoxelGrid::build coarsens the cell until the grid fits.
constexpr std::uint64_t kMaxVoxels = 2097152;

// Three rays per bundle, each tilted slightly off vertical in a different direction. cover_lifted
// takes their majority, so one ray grazing an edge cannot decide alone.
constexpr Vec3 kUp[3] = {{0.0013, 0.0007, 1.0}, {-0.0007, 0.0013, 1.0}, {-0.0013, -0.0007, 1.0}};
constexpr Vec3 kDown[3] = {{0.0013, 0.0007, -1.0}, {-0.0007, 0.0013, -1.0}, {-0.0013, -0.0007, -1.0}};

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Moller-Trumbore; the hit parameter, or NaN for a miss.
double hit(const Vec3& origin, const Vec3& d, const Vec3& a, const Vec3& e1, const Vec3& e2, double det_eps,
           double& det_out) {
  const Vec3 p = cross(d, e2);
  const double det = dot(e1, p);
  // A near-zero det means the ray is parallel to the triangle's plane, which counts as a miss.
  if (std::fabs(det) < det_eps) return std::nan("");
  const Vec3 s = sub(origin, a);
  const double u = dot(s, p) / det;
  // The test is negated so that a NaN u also misses.
  if (!(u >= 0.0 && u <= 1.0)) return std::nan("");
  const Vec3 q = cross(s, e1);
  const double v = dot(d, q) / det;
  if (v < 0.0 || u + v > 1.0) return std::nan("");
  det_out = det;
  // t is in units of d's length. det < 0 means d points along e1 x e2, and crossings() records
  // that case as an exit.
  return dot(e2, q) / det;
}

// Crossings in groups of coincident t; `f(kind)` with kind 0 exit, 1 entry, 2 mixed, until it
// returns false.
template <class F>
void for_each_group(std::span<const Crossing> c, F&& f) {
  std::size_t i = 0;
  while (i < c.size()) {
    // Crossings within 1e-6 of a group's first t form one group, so a ray through a shared edge
    // counts once. A group containing both kinds is mixed (2).
    const double t0 = c[i].t;
    bool any_exit = false, any_entry = false;
    std::size_t j = i;
    while (j < c.size() && c[j].t <= t0 + 1e-6) {
      (c[j].exits ? any_exit : any_entry) = true;
      ++j;
    }
    if (!f(any_exit && any_entry ? 2 : any_exit ? 0 : 1)) return;
    i = j;
  }
}

// Saturating, so a huge or NaN coordinate still maps to a column. NaN maps to column 0.
std::int64_t column_of(double x) { return num::sat_i64(std::floor(x / kColumn)); }

}  // namespace

bool crossings_pair_up(std::span<const Crossing> crossings) {
  bool inside = false, ok = true;
  for_each_group(crossings, [&](int kind) {
    if (kind == 1) {
      // An entry while inside, or an exit while outside, fails the pairing at once. Mixed groups
      // leave the state unchanged.
      if (inside) return ok = false;
      inside = true;
    } else if (kind == 0) {
      if (!inside) return ok = false;
      inside = false;
    }
    return true;
  });
  // The crossings must also end outside, so entry, exit, entry fails.
  return ok && !inside;
}

bool first_crossing_is_outdoors(std::span<const Crossing> crossings) {
  bool result = true;
  for_each_group(crossings, [&](int kind) {
    // Mixed groups are skipped and the first pure group decides: an entry means outdoors. With no
    // pure group the result stays true.
    if (kind == 2) return true;
    result = kind == 1;
    return false;
  });
  return result;
}

// Triangles with a non-finite coordinate are dropped, and the rest keep entity order. A triangle's
// index in tris_ is the id that every column list and the voxel grid use.
Occluder Occluder::build(std::span<const prep::Prepped> entities) {
  Occluder o;
  double z_lo = kInf, z_hi = -kInf;
  for (const auto& e : entities)
    for (const auto& t : e.triangles) {
      std::array<double, 9> tri;
      bool finite = true;
      for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) {
          tri[3 * c + k] = e.coordinates[t[c]][k];
          finite = finite && std::isfinite(tri[3 * c + k]);
        }
      if (!finite) continue;
      for (int c = 0; c < 3; ++c) z_lo = std::min(z_lo, tri[3 * c + 2]), z_hi = std::max(z_hi, tri[3 * c + 2]);
      o.tris_.push_back(tri);
    }
  if (o.tris_.empty()) return o;
  // Each box is widened by kDrift times the scene's full height, plus 1e-6, so that triangles a
  // drifting bundle ray could reach are listed in its origin's column. For example, heights from 0
  // to 100 m widen each box by about 0.148 m.
  const double margin = std::max(z_hi - z_lo, 0.0) * kDrift + 1e-6;
  struct Box {
    std::int64_t cx0, cx1, cy0, cy1;
    bool wide;
  };
  std::vector<Box> boxes(o.tris_.size());
  ql_base::parallel::for_each_index(o.tris_.size(), [&](std::size_t i) {
    const auto& t = o.tris_[i];
    const double x_lo = std::min({t[0], t[3], t[6]}), x_hi = std::max({t[0], t[3], t[6]});
    const double y_lo = std::min({t[1], t[4], t[7]}), y_hi = std::max({t[1], t[4], t[7]});
    Box& b = boxes[i];
    b.cx0 = column_of(x_lo - margin), b.cx1 = column_of(x_hi + margin);
    b.cy0 = column_of(y_lo - margin), b.cy1 = column_of(y_hi + margin);
    // Spans are computed in __int128, because saturated column indices can lie as far apart as the
    // whole int64 range.
    const __int128 span_x = static_cast<__int128>(b.cx1) - b.cx0 + 1, span_y = static_cast<__int128>(b.cy1) - b.cy0 + 1;
    // A triangle is wide when it covers over 64 columns in x or over 64 columns in all, e.g. 9 x 8
    // = 72. Such a triangle is stored once in wide_ instead of in every column.
    b.wide = span_x > static_cast<__int128>(kMaxListedColumns) || span_x * span_y > static_cast<__int128>(kMaxListedColumns);
  });
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    // Set when at least one triangle is listed in the columns.
    if (b.wide) o.wide_.push_back({static_cast<std::uint32_t>(i), b.cx0, b.cx1, b.cy0, b.cy1});
    else o.listed_ = true;
  }
  // Each stripe walks the triangles in order, so every column lists its triangles ascending.
  ql_base::parallel::for_each_index(kStripes, [&](std::size_t s) {
    // Columns are sharded by stripe(cx) over kStripes maps, and each task fills only its own map,
    // so no lock is needed.
    Columns& columns = o.columns_[s];
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const Box& b = boxes[i];
      if (b.wide) continue;
      const auto span = static_cast<std::uint64_t>(b.cx1 - b.cx0);  // below kMaxListedColumns
      const auto tri = static_cast<std::uint32_t>(i);
      // d steps through the x offsets from cx0 that fall to stripe s, kStripes apart.
      for (std::uint64_t d = (s - stripe(b.cx0)) % kStripes; d <= span; d += kStripes)
        for (std::int64_t cy = b.cy0; cy <= b.cy1; ++cy) columns[Key{b.cx0 + static_cast<std::int64_t>(d), cy}].push_back(tri);
    }
  });
  return o;
}

// With no wide triangles, the column's own list is returned directly. Otherwise the list is copied
// into the caller's scratch, the wide triangles covering the key are appended, and the two parts
// are merged; both parts are already ascending by id.
std::span<const std::uint32_t> Occluder::candidates(const Key& key, std::vector<std::uint32_t>& scratch) const {
  const Columns& columns = columns_[stripe(key.cx)];
  auto it = columns.find(key);
  std::span<const std::uint32_t> listed;
  if (it != columns.end()) listed = it->second;
  if (wide_.empty()) return listed;
  scratch.assign(listed.begin(), listed.end());
  for (const Wide& w : wide_)
    if (key.cx >= w.cx_lo && key.cx <= w.cx_hi && key.cy >= w.cy_lo && key.cy <= w.cy_hi) scratch.push_back(w.tri);
  std::inplace_merge(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(listed.size()), scratch.end());
  // The span points into scratch, so it is valid only until scratch is next reused.
  return scratch;
}

std::vector<Crossing> Occluder::crossings(const Vec3& origin, const Vec3& d,
                                          std::span<const std::uint32_t> tris) const {
  std::vector<Crossing> out;
  for (std::uint32_t i : tris) {
    const auto& t = tris_[i];
    const Vec3 a{t[0], t[1], t[2]};
    const Vec3 e1{t[3] - t[0], t[4] - t[1], t[5] - t[2]};
    const Vec3 e2{t[6] - t[0], t[7] - t[1], t[8] - t[2]};
    double det = 0.0;
    const double th = hit(origin, d, a, e1, e2, 1e-12, det);
    // Hits at t of at most 1e-6 are ignored, so geometry at the origin itself does not count.
    if (th > 1e-6) out.push_back({th, det < 0.0});
  }
  // A stable sort by the total order, so equal t keep triangle-id order and the groups come out
  // the same on every run.
  std::stable_sort(out.begin(), out.end(), [](const Crossing& l, const Crossing& r) { return num::total_less(l.t, r.t); });
  return out;
}

// Returns 0 when the point's column lists nothing or the first ray crosses nothing. Otherwise it
// returns 2 when most of the three rays get a true verdict, else 1. The third ray is cast only
// when the first two disagree, and a later ray with no crossings counts as false.
int Occluder::cover_lifted(const Vec3& point, Bundle bundle, Verdict verdict, double lift) const {
  if (!has_columns()) return 0;
  // thread_local, so concurrent callers each get their own scratch for the span that candidates
  // returns.
  thread_local std::vector<std::uint32_t> scratch;
  const auto cands = candidates(Key{column_of(point[0]), column_of(point[1])}, scratch);
  if (cands.empty()) return 0;
  // The origin is lifted by `lift` along z before any ray is cast; cover.cpp passes +0.05 or
  // -0.05.
  const Vec3 origin{point[0], point[1], point[2] + lift};
  const Vec3* rays = bundle == Bundle::Up ? kUp : kDown;
  const auto c1 = crossings(origin, rays[0], cands);
  if (c1.empty()) return 0;
  const bool v1 = verdict(c1);
  const auto c2 = crossings(origin, rays[1], cands);
  const bool v2 = c2.empty() ? false : verdict(c2);
  if (v2 == v1) return v1 ? 2 : 1;
  const auto c3 = crossings(origin, rays[2], cands);
  const bool v3 = c3.empty() ? false : verdict(c3);
  return v3 ? 2 : 1;
}

const VoxelGrid& Occluder::voxels() const {
  // The grid is built on the first call through the slot and shared by every later query.
  return voxels_->get_or_init([&] { return VoxelGrid::build(tris_); });
}

// Counts open sky directions and stops once `limit` are found, so a limit of 1 only asks whether
// any direction is open.
std::uint32_t Occluder::open_rays(const Vec3& point, std::uint32_t limit) const {
  std::uint32_t open = 0;
  if (limit == 0) return 0;
  const VoxelGrid& grid = voxels();
  const Vec3 origin{point[0], point[1], point[2] + 0.05};
  for (const auto& d : cover::sky_dirs::DIRS()) {
    if (grid.open(origin, d) && ++open >= limit) break;
  }
  return open;
}

VoxelGrid VoxelGrid::build(std::span<const std::array<double, 9>> triangles) {
  VoxelGrid g;
  // An empty scene keeps a two-entry zeroed offset table.
  g.offsets_ = std::make_unique<std::uint64_t[]>(2);
  if (triangles.empty()) return g;
  Vec3 lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
  for (const auto& t : triangles)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], t[3 * c + k]), hi[k] = std::max(hi[k], t[3 * c + k]);
  Vec3 ext;
  // Each extent is at least 1e-6, so a flat scene still has a non-zero size.
  for (int k = 0; k < 3; ++k) ext[k] = std::max(hi[k] - lo[k], 1e-6);
  const double diag = std::sqrt(ext[0] * ext[0] + ext[1] * ext[1] + ext[2] * ext[2]);
  // The cell starts at diag / 64, clamped to [0.25, 4] m, and grows by 1.5x until the grid fits
  // kMaxVoxels. For example, a 1000 x 1000 x 50 m scene has a diag of about 1415, so the cell is 4
  // and n = 251 x 251 x 13 = 819,013, which is within the bound.
  double cell = std::min(4.0, std::max(0.25, diag / 64.0));
  std::uint64_t n[3];
  for (;;) {
    for (int k = 0; k < 3; ++k) n[k] = num::sat_add(num::sat_u64(std::floor(ext[k] / cell)), 1);
    if (num::sat_mul(num::sat_mul(n[0], n[1]), n[2]) <= kMaxVoxels) break;
    cell *= 1.5;
  }
  g.origin_ = lo;
  g.cell_ = cell;
  g.nx_ = n[0], g.ny_ = n[1], g.nz_ = n[2];
  // A ray is followed at most the scene diagonal plus 1 m.
  g.reach_ = diag + 1.0;

  // Each triangle's voxel box, and its A, e1, e2 for the queries.
  struct Box {
    std::uint64_t a[3], b[3];
  };
  std::vector<Box> boxes(triangles.size());
  g.tri_.resize(triangles.size());
  ql_base::parallel::for_each_index(triangles.size(), [&](std::size_t i) {
    const auto& t = triangles[i];
    for (int k = 0; k < 3; ++k) {
      const double mn = std::min({t[k], t[3 + k], t[6 + k]}), mx = std::max({t[k], t[3 + k], t[6 + k]});
      // Indices are clamped to n - 1, so a vertex on the far boundary stays inside the grid.
      boxes[i].a[k] = std::min(num::sat_u64(std::floor((mn - lo[k]) / cell)), n[k] - 1);
      boxes[i].b[k] = std::min(num::sat_u64(std::floor((mx - lo[k]) / cell)), n[k] - 1);
    }
    // Each triangle is stored as A, e1, e2 so that open() does not recompute edges.
    g.tri_[i] = {t[0], t[1], t[2], t[3] - t[0], t[4] - t[1], t[5] - t[2], t[6] - t[0], t[7] - t[1], t[8] - t[2]};
  });

  // Counting sort over slabs of z layers, each slab on its own task: a slab owns a contiguous
  // range of voxels, so no two tasks write the same count or the same item, and each voxel's
  // triangles land in ascending order whatever the schedule.
  const std::uint64_t layer = n[0] * n[1], voxels = layer * n[2];
  // At most 64 slabs, each a contiguous run of z layers. With nz = 13 there are 13 one-layer
  // slabs; with nz = 200, slab s spans layers s*200/64 up to (s+1)*200/64.
  const std::uint64_t slabs = std::min<std::uint64_t>(n[2], 64);
  auto slab_layers = [&](std::uint64_t s, std::uint64_t& z0, std::uint64_t& z1) {
    z0 = s * n[2] / slabs;
    z1 = (s + 1) * n[2] / slabs;
  };
  // f(voxel, triangle) for every overlap inside the slab, triangles in the given order.
  auto visit = [&](std::uint64_t s, bool descending, auto&& f) {
    std::uint64_t z0, z1;
    slab_layers(s, z0, z1);
    for (std::size_t j = 0; j < boxes.size(); ++j) {
      const std::size_t i = descending ? boxes.size() - 1 - j : j;
      const Box& bx = boxes[i];
      // Only the part of the box's z range inside this slab is visited; zb is exclusive.
      const std::uint64_t za = std::max(bx.a[2], z0), zb = std::min(bx.b[2] + 1, z1);
      for (std::uint64_t z = za; z < zb; ++z)
        for (std::uint64_t y = bx.a[1]; y <= bx.b[1]; ++y)
          for (std::uint64_t x = bx.a[0]; x <= bx.b[0]; ++x) f(x + n[0] * (y + n[1] * z), static_cast<std::uint32_t>(i));
    }
  };
  // offsets_[v] first counts voxel v's triangles, then (prefix sums) the end of its list; the
  // fill walks triangles in descending order and steps each end back to the list's start.
  g.offsets_ = std::make_unique_for_overwrite<std::uint64_t[]>(voxels + 1);
  std::uint64_t* off = g.offsets_.get();
  std::vector<std::uint64_t> slab_total(slabs);
  ql_base::parallel::for_each_index(slabs, [&](std::size_t s) {
    std::uint64_t z0, z1;
    slab_layers(s, z0, z1);
    std::fill(off + z0 * layer, off + z1 * layer, std::uint64_t{0});
    visit(s, false, [&](std::uint64_t v, std::uint32_t) { ++off[v]; });
    std::uint64_t sum = 0;
    // An inclusive prefix sum within the slab, so off[v] becomes the end of v's list counted from
    // the slab's first item.
    for (std::uint64_t v = z0 * layer; v < z1 * layer; ++v) off[v] = sum += off[v];
    slab_total[s] = sum;
  });
  std::vector<std::uint64_t> slab_base(slabs);
  std::uint64_t total = 0;
  // An exclusive prefix over the slab totals gives each slab's first item.
  for (std::uint64_t s = 0; s < slabs; ++s) slab_base[s] = total, total += slab_total[s];
  // The final entry is the end of the last list, so off[v + 1] bounds every voxel's list.
  off[voxels] = total;
  g.items_ = std::make_unique_for_overwrite<std::uint32_t[]>(total);
  std::uint32_t* items = g.items_.get();
  ql_base::parallel::for_each_index(slabs, [&](std::size_t s) {
    std::uint64_t z0, z1;
    slab_layers(s, z0, z1);
    // Shifts the slab's ends to absolute positions. The descending fill then steps each end back
    // to its list's start, which leaves every list ascending by triangle id.
    for (std::uint64_t v = z0 * layer; v < z1 * layer; ++v) off[v] += slab_base[s];
    visit(s, true, [&](std::uint64_t v, std::uint32_t i) { items[--off[v]] = i; });
  });
  return g;
}

bool VoxelGrid::open(const Vec3& o, const Vec3& d) const {
  const std::uint64_t n[3] = {nx_, ny_, nz_};
  // Slab clipping of the ray against the grid's box.
  double t_in = -kInf, t_out = kInf;
  for (int k = 0; k < 3; ++k) {
    const double lo = origin_[k], hi = origin_[k] + static_cast<double>(n[k]) * cell_;
    if (std::fabs(d[k]) < 1e-15) {
      // A ray parallel to an axis and outside the box on that axis never enters the box, so it is
      // open.
      if (o[k] < lo || o[k] > hi) return true;
      continue;
    }
    const double ta = (lo - o[k]) / d[k], tb = (hi - o[k]) / d[k];
    t_in = std::max(t_in, std::min(ta, tb));
    t_out = std::min(t_out, std::max(ta, tb));
  }
  const double t0 = std::max(t_in, 0.0), t1 = std::min(t_out, reach_);
  // The ray has no stretch inside the box within reach, so nothing can block it.
  if (t0 > t1) return true;

  std::uint64_t idx[3];
  int step[3];
  double t_max[3], t_delta[3];
  for (int k = 0; k < 3; ++k) {
    const double p = o[k] + t0 * d[k];
    // The entry voxel, clamped so that a point on the far face maps to the last cell.
    idx[k] = std::min(num::sat_u64(std::floor((p - origin_[k]) / cell_)), n[k] - 1);
    if (d[k] > 0.0) {
      step[k] = 1;
      // t_max is the ray parameter at the next voxel boundary on each axis; t_delta is the
      // parameter step per cell.
      t_max[k] = (origin_[k] + static_cast<double>(idx[k] + 1) * cell_ - o[k]) / d[k];
      t_delta[k] = cell_ / d[k];
    } else if (d[k] < 0.0) {
      step[k] = -1;
      t_max[k] = (origin_[k] + static_cast<double>(idx[k]) * cell_ - o[k]) / d[k];
      t_delta[k] = -cell_ / d[k];
    } else {
      step[k] = 0;
      t_max[k] = kInf;
      t_delta[k] = kInf;
    }
  }
  for (;;) {
    const std::uint64_t v = idx[0] + nx_ * (idx[1] + ny_ * idx[2]);
    for (std::uint64_t k = offsets_[v]; k < offsets_[v + 1]; ++k) {
      const auto& t = tri_[items_[k]];
      double det = 0.0;
      const double th = hit(o, d, {t[0], t[1], t[2]}, {t[3], t[4], t[5]}, {t[6], t[7], t[8]}, 1e-14, det);
      // Any hit within reach blocks the direction. A triangle spanning several voxels may be
      // tested once per voxel.
      if (th > 1e-6 && th <= reach_) return false;
    }
    int axis = 0;
    // Steps along the axis whose boundary is nearest, with ties going to the lower axis.
    if (t_max[1] < t_max[axis]) axis = 1;
    if (t_max[2] < t_max[axis]) axis = 2;
    // Leaving the clipped range or the grid's edge with no hit means the direction is open.
    if (t_max[axis] > t1) return true;
    if (step[axis] > 0 ? idx[axis] + 1 >= n[axis] : idx[axis] == 0) return true;
    idx[axis] = step[axis] > 0 ? idx[axis] + 1 : idx[axis] - 1;
    t_max[axis] += t_delta[axis];
  }
}

}  // namespace ql_geo::surfgrid::occluder

namespace ql_geo::surfgrid::prep {

const occluder::Occluder& SceneOccluder::get() const {
  // The occluder is built on the first call through the slot, then the same one is returned to
  // every caller.
  const auto& ptr = slot->get_or_init(
      [&] { return std::make_shared<const occluder::Occluder>(occluder::Occluder::build(entities)); });
  return *ptr;
}

}  // namespace ql_geo::surfgrid::prep
