#include "ql_base/geos/geos.hpp"

#define GEOS_USE_ONLY_R_API
#include <geos_c.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "ql_base/parallel/parallel.hpp"

namespace ql_base::geos {
namespace {

static_assert(sizeof(Point) == 2 * sizeof(double), "points are read by the library as x, y pairs");

// Set when the library answered an operation with a null result because memory ran out: it
// catches every exception of its own and reports only a message. A failure for want of memory
// must reach the caller as such, never pass for a refused operation (which callers answer by
// keeping a feature as read).
thread_local bool out_of_memory = false;

void on_error(const char* message, void*) {
  if (message != nullptr &&
      (std::strcmp(message, "std::bad_alloc") == 0 || std::strcmp(message, "std::bad_array_new_length") == 0))
    out_of_memory = true;
}

// The failure of an operation: a refusal, or std::bad_alloc thrown when memory ran out inside
// the library.
Failure failure() {
  if (std::exchange(out_of_memory, false)) throw std::bad_alloc();
  return Failure{};
}

// One library context per thread, made on the thread's first operation and finished when the
// thread ends. The library reports errors through the null results of its calls and a message;
// the message handler prints nothing and only notes a failure for want of memory.
class Context {
 public:
  // The library's context is made with `new`: running out of memory there throws to the caller.
  Context() : handle_(GEOS_init_r()) {
    if (handle_) GEOSContext_setErrorMessageHandler_r(handle_, on_error, nullptr);
  }
  ~Context() {
    if (handle_) GEOS_finish_r(handle_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  GEOSContextHandle_t get() const noexcept { return handle_; }

 private:
  GEOSContextHandle_t handle_;
};

// The thread's context, at the start of an operation: a note of memory left from an earlier
// failure that was recovered from is dropped.
GEOSContextHandle_t context() {
  thread_local Context ctx;
  out_of_memory = false;
  return ctx.get();
}

// An owned library geometry.
class Geom {
 public:
  Geom() noexcept = default;
  Geom(GEOSContextHandle_t h, GEOSGeometry* g) noexcept : h_(h), g_(g) {}
  Geom(Geom&& o) noexcept : h_(o.h_), g_(std::exchange(o.g_, nullptr)) {}
  Geom& operator=(Geom&& o) noexcept {
    std::swap(h_, o.h_);
    std::swap(g_, o.g_);
    return *this;
  }
  Geom(const Geom&) = delete;
  Geom& operator=(const Geom&) = delete;
  ~Geom() {
    if (g_) GEOSGeom_destroy_r(h_, g_);
  }

  explicit operator bool() const noexcept { return g_ != nullptr; }
  GEOSGeometry* get() const noexcept { return g_; }
  // Hands ownership to a library call that takes it.
  GEOSGeometry* release() noexcept { return std::exchange(g_, nullptr); }

 private:
  GEOSContextHandle_t h_ = nullptr;
  GEOSGeometry* g_ = nullptr;
};

bool encloses_area(const Ring& r) noexcept { return r.size() >= 4 && r.front() == r.back(); }

Geom linear_ring(GEOSContextHandle_t h, const Ring& r) {
  GEOSCoordSequence* seq =
      GEOSCoordSeq_copyFromBuffer_r(h, reinterpret_cast<const double*>(r.data()), static_cast<unsigned>(r.size()), 0, 0);
  if (!seq) return {};
  return Geom(h, GEOSGeom_createLinearRing_r(h, seq));  // takes the sequence
}

// The one part as it is, or a collection of `type` taking all the parts.
Geom single_or_collection(GEOSContextHandle_t h, std::vector<Geom>& parts, int type) {
  if (parts.size() == 1) return std::move(parts.front());
  std::vector<GEOSGeometry*> raw;
  raw.reserve(parts.size());
  for (Geom& g : parts) raw.push_back(g.release());
  return Geom(h, GEOSGeom_createCollection_r(h, type, raw.data(), static_cast<unsigned>(raw.size())));
}

Geom line_string(GEOSContextHandle_t h, const Ring& r) {
  GEOSCoordSequence* seq =
      GEOSCoordSeq_copyFromBuffer_r(h, reinterpret_cast<const double*>(r.data()), static_cast<unsigned>(r.size()), 0, 0);
  if (!seq) return {};
  return Geom(h, GEOSGeom_createLineString_r(h, seq));
}

Geom empty_polygon(GEOSContextHandle_t h) { return Geom(h, GEOSGeom_createEmptyPolygon_r(h)); }

// The polygon with its rings as given, rings that enclose nothing left out; empty when the
// exterior encloses nothing.
Geom polygon_as_given(GEOSContextHandle_t h, const Polygon& p) {
  if (!encloses_area(p.exterior)) return empty_polygon(h);
  Geom shell = linear_ring(h, p.exterior);
  if (!shell) return {};
  std::vector<Geom> holes;
  holes.reserve(p.holes.size());
  for (const Ring& r : p.holes) {
    if (!encloses_area(r)) continue;
    Geom ring = linear_ring(h, r);
    if (!ring) return {};
    holes.push_back(std::move(ring));
  }
  std::vector<GEOSGeometry*> raw;
  raw.reserve(holes.size());
  for (Geom& g : holes) raw.push_back(g.release());
  return Geom(h, GEOSGeom_createPolygon_r(h, shell.release(), raw.data(), static_cast<unsigned>(raw.size())));
}

// The region one ring encloses under the even-odd rule: the ring itself when it is a valid
// polygon, otherwise the faces of its self-noded line work taken by parity.
Geom ring_region(GEOSContextHandle_t h, const Ring& r) {
  Geom shell = linear_ring(h, r);
  if (!shell) return {};
  Geom poly(h, GEOSGeom_createPolygon_r(h, shell.release(), nullptr, 0));
  if (!poly) return {};
  char valid = GEOSisValid_r(h, poly.get());
  if (valid == 1) return poly;
  if (valid != 0) return {};
  Geom line = line_string(h, r);
  if (!line) return {};
  Geom noded(h, GEOSNode_r(h, line.get()));
  if (!noded) return {};
  return Geom(h, GEOSBuildArea_r(h, noded.get()));
}

// The polygons as given, those whose exterior encloses nothing left out: one polygon, or a
// multi-polygon of them.
Geom as_given_region(GEOSContextHandle_t h, std::span<const Polygon> polygons) {
  std::vector<Geom> parts;
  parts.reserve(polygons.size());
  for (const Polygon& p : polygons) {
    if (!encloses_area(p.exterior)) continue;
    Geom g = polygon_as_given(h, p);
    if (!g) return {};
    parts.push_back(std::move(g));
  }
  return single_or_collection(h, parts, GEOS_MULTIPOLYGON);
}

// The even-odd region of all rings of `polygons`. Most inputs are valid polygons (holes inside
// their exterior, members apart), where the region is the polygons as given; only the others
// are rebuilt ring by ring and combined by symmetric difference, which is parity itself.
// `found_valid`, when given, is set when the region is the polygons as given, found valid.
Geom even_odd_region(GEOSContextHandle_t h, std::span<const Polygon> polygons, bool* found_valid = nullptr) {
  if (found_valid) *found_valid = false;
  bool as_given = true;
  std::size_t rings = 0;
  for (const Polygon& p : polygons) {
    if (encloses_area(p.exterior))
      ++rings;
    else
      for (const Ring& r : p.holes) as_given = as_given && !encloses_area(r);
    for (const Ring& r : p.holes) rings += encloses_area(r) ? 1 : 0;
  }
  if (rings == 0) return empty_polygon(h);

  if (as_given) {
    Geom whole = as_given_region(h, polygons);
    if (!whole) return {};
    char valid = GEOSisValid_r(h, whole.get());
    if (valid == 1) {
      if (found_valid) *found_valid = true;
      return whole;
    }
    if (valid != 0) return {};
  }

  // Symmetric difference is associative and commutative: reduce pairwise, so that many
  // overlapping rings cost a balanced tree of overlays rather than one growing fold.
  std::vector<Geom> regions;
  regions.reserve(rings);
  auto add = [&](const Ring& r) -> bool {
    if (!encloses_area(r)) return true;
    Geom region = ring_region(h, r);
    if (!region) return false;
    regions.push_back(std::move(region));
    return true;
  };
  for (const Polygon& p : polygons) {
    if (!add(p.exterior)) return {};
    for (const Ring& r : p.holes)
      if (!add(r)) return {};
  }
  while (regions.size() > 1) {
    std::vector<Geom> next;
    next.reserve((regions.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < regions.size(); i += 2) {
      Geom x(h, GEOSSymDifference_r(h, regions[i].get(), regions[i + 1].get()));
      if (!x) return {};
      next.push_back(std::move(x));
    }
    if (regions.size() % 2) next.push_back(std::move(regions.back()));
    regions = std::move(next);
  }
  return std::move(regions.front());
}

bool read_ring(GEOSContextHandle_t h, const GEOSGeometry* ring, Ring& out) {
  const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(h, ring);
  if (!seq) return false;
  unsigned n = 0;
  if (!GEOSCoordSeq_getSize_r(h, seq, &n)) return false;
  out.resize(n);
  if (n == 0) return true;
  return GEOSCoordSeq_copyToBuffer_r(h, seq, reinterpret_cast<double*>(out.data()), 0, 0) != 0;
}

// Appends the polygons of a result in the library's order, leaving out lower-dimension parts
// and polygons with an empty exterior.
bool collect(GEOSContextHandle_t h, const GEOSGeometry* g, std::vector<Polygon>& out) {
  int type = GEOSGeomTypeId_r(h, g);
  if (type == GEOS_POLYGON) {
    const GEOSGeometry* shell = GEOSGetExteriorRing_r(h, g);
    if (!shell) return false;
    Polygon p;
    if (!read_ring(h, shell, p.exterior)) return false;
    if (p.exterior.empty()) return true;
    int holes = GEOSGetNumInteriorRings_r(h, g);
    if (holes < 0) return false;
    p.holes.resize(static_cast<std::size_t>(holes));
    for (int i = 0; i < holes; ++i) {
      const GEOSGeometry* ring = GEOSGetInteriorRingN_r(h, g, i);
      if (!ring || !read_ring(h, ring, p.holes[static_cast<std::size_t>(i)])) return false;
    }
    out.push_back(std::move(p));
    return true;
  }
  if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION) {
    int n = GEOSGetNumGeometries_r(h, g);
    if (n < 0) return false;
    for (int i = 0; i < n; ++i) {
      const GEOSGeometry* part = GEOSGetGeometryN_r(h, g, i);
      if (!part || !collect(h, part, out)) return false;
    }
    return true;
  }
  return type >= 0;  // points and lines carry no area
}

Result polygons_of(GEOSContextHandle_t h, const Geom& g) {
  if (!g) return std::unexpected(failure());
  std::vector<Polygon> out;
  if (!collect(h, g.get(), out)) return std::unexpected(failure());
  return out;
}

// The shape as one library geometry (a collection of its parts); an empty collection when it has
// none.
Geom shape_geometry(GEOSContextHandle_t h, const Shape& shape, bool with_points) {
  std::vector<Geom> parts;
  parts.reserve(shape.points.size() + shape.lines.size() + 1);
  if (with_points)
    for (const Point& p : shape.points) {
    Geom g(h, GEOSGeom_createPointFromXY_r(h, p.x, p.y));
    if (!g) return {};
    parts.push_back(std::move(g));
  }
  for (const Ring& line : shape.lines) {
    if (line.size() < 2) continue;
    Geom g = line_string(h, line);
    if (!g) return {};
    parts.push_back(std::move(g));
  }
  if (!shape.polygons.empty()) {
    Geom g = even_odd_region(h, shape.polygons);
    if (!g) return {};
    parts.push_back(std::move(g));
  }
  return single_or_collection(h, parts, GEOS_GEOMETRYCOLLECTION);
}

std::expected<bool, Failure> answer(char c) {
  if (c == 0 || c == 1) return c == 1;
  return std::unexpected(failure());
}

// `op` over the even-odd regions of two polygon sets.
Result overlay(std::span<const Polygon> subject, std::span<const Polygon> clip,
               GEOSGeometry* (*op)(GEOSContextHandle_t, const GEOSGeometry*, const GEOSGeometry*)) {
  GEOSContextHandle_t h = context();
  if (!h) return std::unexpected(failure());
  Geom a = even_odd_region(h, subject);
  if (!a) return std::unexpected(failure());
  Geom b = even_odd_region(h, clip);
  if (!b) return std::unexpected(failure());
  return polygons_of(h, Geom(h, op(h, a.get(), b.get())));
}

bool envelope_of(GEOSContextHandle_t h, const GEOSGeometry* g, double& x0, double& y0, double& x1, double& y1) {
  return GEOSGeom_getXMin_r(h, g, &x0) == 1 && GEOSGeom_getYMin_r(h, g, &y0) == 1 &&
         GEOSGeom_getXMax_r(h, g, &x1) == 1 && GEOSGeom_getYMax_r(h, g, &y1) == 1;
}

// The snap-rounding grid of a union, and the tolerance of its check: a power of two about
// 2^-40 of the largest coordinate magnitude (1e-8 m at a few kilometres from the origin, 6e-12
// degrees on the globe), far below any length the ground keeps, yet coarse enough that every
// snapped coordinate stays exact in a double. It depends on the members alone, so equal input
// snaps alike in every tile and thread.
double fine_grid(GEOSContextHandle_t h, const GEOSGeometry* all) {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (!envelope_of(h, all, x0, y0, x1, y1)) return 0.0;  // floating precision: the library's own
  const double largest = std::max({std::fabs(x0), std::fabs(y0), std::fabs(x1), std::fabs(y1), 1.0});
  return std::ldexp(1.0, std::ilogb(largest) + 1 - 40);
}

// Locates points of the members in a union. The union's polygons are prepared one by one, as a
// point first needs them, and found through a grid over their envelopes: a point is then located
// against the edges of the few polygons whose envelope holds it, not against every edge of the
// union that its row crosses (a road network's union spans the whole tile).
class PointProbe {
 public:
  PointProbe(GEOSContextHandle_t h, const GEOSGeometry* united, double tolerance)
      : h_(h), united_(united), tolerance_(tolerance) {
    const int type = GEOSGeomTypeId_r(h, united);
    const int n = type == GEOS_MULTIPOLYGON ? GEOSGetNumGeometries_r(h, united) : 1;
    parts_.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
    for (int i = 0; i < n; ++i) {
      Part part;
      part.g = type == GEOS_MULTIPOLYGON ? GEOSGetGeometryN_r(h, united, i) : united;
      // A part without an envelope (empty) holds no point.
      if (part.g && GEOSisEmpty_r(h, part.g) == 0 && envelope_of(h, part.g, part.x0, part.y0, part.x1, part.y1))
        parts_.push_back(part);
    }
    if (parts_.empty()) return;
    x0_ = parts_[0].x0, y0_ = parts_[0].y0, x1_ = parts_[0].x1, y1_ = parts_[0].y1;
    for (const Part& p : parts_) {
      x0_ = std::min(x0_, p.x0), y0_ = std::min(y0_, p.y0), x1_ = std::max(x1_, p.x1), y1_ = std::max(y1_, p.y1);
    }
    side_ = 1;
    while (side_ < 64 && static_cast<std::size_t>(side_) * static_cast<std::size_t>(side_) < parts_.size()) ++side_;
    // Parts whose envelopes span many cells (nested rings) would be listed in all of them: a
    // coarser grid keeps the lists near the number of parts.
    for (;; side_ /= 2) {
      set_cell_size();
      std::size_t listed = 0;
      for (const Part& p : parts_)
        listed += static_cast<std::size_t>(row(p.y1) - row(p.y0) + 1) * static_cast<std::size_t>(column(p.x1) - column(p.x0) + 1);
      if (side_ == 1 || listed <= 4 * parts_.size() + static_cast<std::size_t>(side_) * static_cast<std::size_t>(side_))
        break;
    }
    // Each cell lists the parts whose envelope reaches it, in part order.
    const std::size_t cells = static_cast<std::size_t>(side_) * static_cast<std::size_t>(side_);
    starts_.assign(cells + 1, 0);
    auto each_cell = [&](const Part& p, auto&& f) {
      for (int r = row(p.y0); r <= row(p.y1); ++r)
        for (int c = column(p.x0); c <= column(p.x1); ++c) f(static_cast<std::size_t>(r) * side_ + c);
    };
    for (const Part& p : parts_) each_cell(p, [&](std::size_t cell) { ++starts_[cell + 1]; });
    for (std::size_t c = 0; c < cells; ++c) starts_[c + 1] += starts_[c];
    listed_.resize(starts_[cells]);
    std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
    for (std::size_t i = 0; i < parts_.size(); ++i)
      each_cell(parts_[i], [&](std::size_t cell) { listed_[next[cell]++] = i; });
  }
  ~PointProbe() {
    for (Part& p : parts_)
      if (p.prepared) GEOSPreparedGeom_destroy_r(h_, p.prepared);
    if (whole_) GEOSPreparedGeom_destroy_r(h_, whole_);
  }
  PointProbe(const PointProbe&) = delete;
  PointProbe& operator=(const PointProbe&) = delete;

  // 1 when the point lies in the union or within the tolerance of it (a vertex on the union's
  // boundary can miss it by a rounding error of its computed nodes), 0 when it lies outside,
  // -1 when the library failed.
  int covered(double x, double y) {
    Geom point;
    if (!parts_.empty() && x >= x0_ && x <= x1_ && y >= y0_ && y <= y1_) {
      const std::size_t cell = static_cast<std::size_t>(row(y)) * side_ + column(x);
      for (std::size_t k = starts_[cell]; k < starts_[cell + 1]; ++k) {
        Part& p = parts_[listed_[k]];
        if (x < p.x0 || x > p.x1 || y < p.y0 || y > p.y1) continue;
        if (!point && !(point = Geom(h_, GEOSGeom_createPointFromXY_r(h_, x, y)))) return -1;
        if (!p.prepared && !(p.prepared = GEOSPrepare_r(h_, p.g))) return -1;
        const char in = GEOSPreparedIntersects_r(h_, p.prepared, point.get());
        if (in != 0) return in == 1 ? 1 : -1;
      }
    }
    if (!point && !(point = Geom(h_, GEOSGeom_createPointFromXY_r(h_, x, y)))) return -1;
    if (!whole_ && !(whole_ = GEOSPrepare_r(h_, united_))) return -1;
    const char near = GEOSPreparedDistanceWithin_r(h_, whole_, point.get(), tolerance_);
    return near == 1 ? 1 : near == 0 ? 0 : -1;
  }

 private:
  struct Part {
    const GEOSGeometry* g = nullptr;  // borrowed from the union
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    const GEOSPreparedGeometry* prepared = nullptr;
  };
  void set_cell_size() {
    width_ = x1_ > x0_ ? (x1_ - x0_) / side_ : 1.0;
    height_ = y1_ > y0_ ? (y1_ - y0_) / side_ : 1.0;
  }
  int column(double x) const { return std::clamp(static_cast<int>(std::floor((x - x0_) / width_)), 0, side_ - 1); }
  int row(double y) const { return std::clamp(static_cast<int>(std::floor((y - y0_) / height_)), 0, side_ - 1); }

  GEOSContextHandle_t h_;
  const GEOSGeometry* united_;
  double tolerance_;
  std::vector<Part> parts_;
  double x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0, width_ = 1, height_ = 1;
  int side_ = 1;
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> listed_;
  const GEOSPreparedGeometry* whole_ = nullptr;
};

// The union's vertices, sorted, to be looked up: a member vertex among them lies on the union's
// boundary and needs no location in its area.
struct Corners {
  std::vector<Point> sorted;

  explicit Corners(std::span<const Polygon> polygons) {
    std::size_t n = 0;
    for (const Polygon& p : polygons) {
      n += p.exterior.size();
      for (const Ring& r : p.holes) n += r.size();
    }
    sorted.reserve(n);
    for (const Polygon& p : polygons) {
      sorted.insert(sorted.end(), p.exterior.begin(), p.exterior.end());
      for (const Ring& r : p.holes) sorted.insert(sorted.end(), r.begin(), r.end());
    }
    std::sort(sorted.begin(), sorted.end(), less);
  }
  bool contains(const Point& p) const { return std::binary_search(sorted.begin(), sorted.end(), p, less); }
  static bool less(const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }
};

// Appends the vertices of the polygonal geometry `g` that are not among the union's corners;
// false when the library failed.
bool add_vertices(GEOSContextHandle_t h, const GEOSGeometry* g, const Corners& corners, Ring& scratch,
                  std::vector<Point>& out) {
  const int type = GEOSGeomTypeId_r(h, g);
  if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION) {
    const int n = GEOSGetNumGeometries_r(h, g);
    if (n < 0) return false;
    for (int i = 0; i < n; ++i) {
      const GEOSGeometry* part = GEOSGetGeometryN_r(h, g, i);
      if (!part || !add_vertices(h, part, corners, scratch, out)) return false;
    }
    return true;
  }
  if (type != GEOS_POLYGON) return type >= 0;
  const int holes = GEOSGetNumInteriorRings_r(h, g);
  if (holes < 0) return false;
  for (int r = -1; r < holes; ++r) {
    const GEOSGeometry* ring = r < 0 ? GEOSGetExteriorRing_r(h, g) : GEOSGetInteriorRingN_r(h, g, r);
    if (!ring || !read_ring(h, ring, scratch)) return false;
    for (const Point& p : scratch)
      if (!corners.contains(p)) out.push_back(p);
  }
  return true;
}

// 1 when the probe covers every point, 0 when it misses one, -1 when the library failed.
int all_covered(PointProbe& probe, std::span<const Point> points) {
  for (const Point& p : points) {
    const int v = probe.covered(p.x, p.y);
    if (v != 1) return v;
  }
  return 1;
}

// Whether `united` (whose polygons are `polygons`) covers each member of the collection `all`,
// tested at a point of the member's interior and at each of its vertices. The library's floating
// cascaded union can come back without a member of a self-crossing buffer, wholly or for the most
// part; a lost member leaves its interior point or its outer vertices (metres from the union)
// uncovered, where a right union misses none by more than a rounding error. A vertex among the
// union's own corners lies on its boundary and needs no location.
std::expected<bool, Failure> covers_every_member(GEOSContextHandle_t h, const GEOSGeometry* all,
                                                 const GEOSGeometry* united, std::span<const Polygon> polygons,
                                                 double tolerance) {
  const int n = GEOSGetNumGeometries_r(h, all);
  if (n < 0) return std::unexpected(failure());
  // A lone member is only normalised by the union: there is nothing beside it to lose it to.
  if (n <= 1) return true;
  std::vector<Point> points;
  {
    const Corners corners(polygons);
    Ring scratch;
    for (int i = 0; i < n; ++i) {
      const GEOSGeometry* member = GEOSGetGeometryN_r(h, all, i);
      Geom inside = member ? Geom(h, GEOSPointOnSurface_r(h, member)) : Geom();
      if (!inside) return std::unexpected(failure());
      // A member too thin to have an interior point has no area to lose.
      if (GEOSisEmpty_r(h, inside.get()) == 1) continue;
      Point p;
      if (GEOSGeomGetX_r(h, inside.get(), &p.x) != 1 || GEOSGeomGetY_r(h, inside.get(), &p.y) != 1 ||
          !add_vertices(h, member, corners, scratch, points))
        return std::unexpected(failure());
      points.push_back(p);
    }
  }
  // A large union's points are located in runs on the pool, each run against its own copy of the
  // union made from its polygons (a library geometry belongs to the thread that made it); inside
  // a task of the pool the threads are busy already: one run. The answer is the same either way.
  constexpr std::size_t kPointsPerRun = 8192;
  const std::size_t runs = ql_base::parallel::in_task()
                               ? 1
                               : std::max<std::size_t>(
                                     1, std::min(ql_base::parallel::concurrency(), points.size() / kPointsPerRun));
  int verdict = 1;
  if (runs == 1) {
    PointProbe probe(h, united, tolerance);
    verdict = all_covered(probe, points);
  } else {
    std::atomic<int> worst{1};
    ql_base::parallel::for_each_index(runs, [&](std::size_t k) {
      const std::size_t begin = points.size() * k / runs, end = points.size() * (k + 1) / runs;
      GEOSContextHandle_t hk = context();
      int v = -1;
      if (hk) {
        Geom copy = as_given_region(hk, polygons);
        if (copy) {
          PointProbe probe(hk, copy.get(), tolerance);
          v = all_covered(probe, std::span<const Point>(points).subspan(begin, end - begin));
        }
      }
      if (v < 0) (void)failure();  // memory running out in this thread throws to the caller
      int seen = worst.load(std::memory_order_relaxed);
      while (v < seen && !worst.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
      }
    });
    verdict = worst.load();
  }
  if (verdict < 0) return std::unexpected(failure());
  return verdict == 1;
}

}  // namespace

Result difference(std::span<const Polygon> subject, std::span<const Polygon> clip) {
  return overlay(subject, clip, GEOSDifference_r);
}

std::expected<bool, Failure> intersects(const Shape& shape, std::span<const Polygon> polygons) {
  auto prepared = PreparedPolygons::make(polygons);
  if (!prepared) return std::unexpected(failure());
  return prepared->intersects(shape);
}

struct PreparedPolygons::State {
  struct Member {
    const GEOSGeometry* geometry;  // borrowed from `region`
    double x0, y0, x1, y1;         // its envelope
    std::size_t points = 0;        // its coordinates
  };
  std::size_t member_points = 0;  // of all members
  GEOSContextHandle_t h = nullptr;
  Geom region;
  // The region is the polygons as given and was found valid.
  bool as_given_valid = false;
  const GEOSPreparedGeometry* prepared = nullptr;
  // The region's polygons when it is a valid set of them (members apart), so that a subtraction
  // needs only the members near its subject; empty otherwise.
  std::vector<Member> members;
  // A large region cut once into a k × k grid over its envelope (made on first use): a subject
  // inside one cell loses exactly what that cell's piece covers, at the cost of the piece.
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int k = 0;
  std::vector<Geom> cells;
  ~State() {
    if (prepared) GEOSPreparedGeom_destroy_r(h, prepared);
  }

  // The grid cell's piece of the region for a subject envelope inside one cell; null when the
  // region is small, the subject spans cells, or the cell cannot be cut.
  const GEOSGeometry* piece_for(double sx0, double sy0, double sx1, double sy1);
  // The preparation and the members, once the region is in place; false when the library fails.
  bool finish();
  // The region's part within the box [x0, x1] × [y0, y1]; null when the library fails.
  Geom clip(double bx0, double by0, double bx1, double by1) const;
};

Geom PreparedPolygons::State::clip(double bx0, double by0, double bx1, double by1) const {
  // The library clips every member of a set alone, so members whose envelopes miss the box add
  // nothing to the part: the clip reads only those that reach it, not the whole region. They are
  // copied for that (the library has no borrowed set), so when they hold most of the region's
  // points (one large member), the region is clipped as it is.
  std::vector<GEOSGeometry*> near;
  std::size_t count = 0, points = 0;
  for (const Member& m : members) {
    if (m.x1 < bx0 || m.x0 > bx1 || m.y1 < by0 || m.y0 > by1) continue;
    ++count;
    points += m.points;
  }
  if (count == members.size() || 2 * points >= member_points)
    return Geom(h, GEOSClipByRect_r(h, region.get(), bx0, by0, bx1, by1));
  near.reserve(count);
  for (const Member& m : members) {
    if (m.x1 < bx0 || m.x0 > bx1 || m.y1 < by0 || m.y0 > by1) continue;
    GEOSGeometry* copy = GEOSGeom_clone_r(h, m.geometry);
    if (!copy) {
      for (GEOSGeometry* g : near) GEOSGeom_destroy_r(h, g);
      return {};
    }
    near.push_back(copy);
  }
  // The library takes the members whether or not it succeeds.
  Geom set(h, GEOSGeom_createCollection_r(h, GEOS_MULTIPOLYGON, near.data(), static_cast<unsigned>(near.size())));
  if (!set) return {};
  return Geom(h, GEOSClipByRect_r(h, set.get(), bx0, by0, bx1, by1));
}

const GEOSGeometry* PreparedPolygons::State::piece_for(double sx0, double sy0, double sx1, double sy1) {
  constexpr int kCoordsPerCell = 256;
  constexpr int kMaxSide = 64;
  if (k == 0) {
    const int n = GEOSGetNumCoordinates_r(h, region.get());
    int side = 1;
    while (side < kMaxSide && side * side * kCoordsPerCell < n) ++side;
    k = side;
    if (k > 1 && (!envelope_of(h, region.get(), x0, y0, x1, y1) || !(x1 > x0) || !(y1 > y0))) k = 1;
    if (k > 1) cells.resize(static_cast<std::size_t>(k) * static_cast<std::size_t>(k));
  }
  if (k <= 1) return nullptr;
  const double w = (x1 - x0) / k, hh = (y1 - y0) / k;
  auto column = [&](double x) { return static_cast<int>(std::floor((x - x0) / w)); };
  auto row = [&](double y) { return static_cast<int>(std::floor((y - y0) / hh)); };
  const int c0 = column(sx0), c1 = column(sx1), r0 = row(sy0), r1 = row(sy1);
  if (c0 != c1 || r0 != r1 || c0 < 0 || r0 < 0 || c0 >= k || r0 >= k) return nullptr;
  // The cell as the closed box its bounds give; the subject must lie within it.
  const double cx0 = x0 + c0 * w, cy0 = y0 + r0 * hh;
  const double cx1 = c0 + 1 == k ? x1 : x0 + (c0 + 1) * w, cy1 = r0 + 1 == k ? y1 : y0 + (r0 + 1) * hh;
  if (sx0 < cx0 || sy0 < cy0 || sx1 > cx1 || sy1 > cy1) return nullptr;
  Geom& cell = cells[static_cast<std::size_t>(r0) * static_cast<std::size_t>(k) + static_cast<std::size_t>(c0)];
  if (!cell) cell = clip(cx0, cy0, cx1, cy1);
  return cell.get();
}

PreparedPolygons::PreparedPolygons(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
PreparedPolygons::PreparedPolygons(PreparedPolygons&&) noexcept = default;
PreparedPolygons& PreparedPolygons::operator=(PreparedPolygons&&) noexcept = default;
PreparedPolygons::~PreparedPolygons() = default;

bool PreparedPolygons::State::finish() {
  prepared = GEOSPrepare_r(h, region.get());
  if (!prepared) return false;
  const int type = GEOSGeomTypeId_r(h, region.get());
  // A region taken as given was just found valid; only a rebuilt one is tested here.
  if ((type == GEOS_POLYGON || type == GEOS_MULTIPOLYGON) && (as_given_valid || GEOSisValid_r(h, region.get()) == 1)) {
    const int n = GEOSGetNumGeometries_r(h, region.get());
    bool ok = n >= 0;
    for (int i = 0; ok && i < n; ++i) {
      const GEOSGeometry* part = GEOSGetGeometryN_r(h, region.get(), i);
      Member m{part, 0, 0, 0, 0};
      ok = part && (GEOSisEmpty_r(h, part) == 1 || envelope_of(h, part, m.x0, m.y0, m.x1, m.y1));
      if (ok && GEOSisEmpty_r(h, part) != 1) {
        const int points = GEOSGetNumCoordinates_r(h, part);
        ok = points >= 0;
        m.points = static_cast<std::size_t>(points);
        member_points += m.points;
        members.push_back(m);
      }
    }
    if (!ok) {
      members.clear();
      member_points = 0;
    }
  }
  return true;
}

std::expected<PreparedPolygons, Failure> PreparedPolygons::make(std::span<const Polygon> polygons) {
  GEOSContextHandle_t h = context();
  if (!h) return std::unexpected(failure());
  auto state = std::make_unique<State>();
  state->h = h;
  state->region = even_odd_region(h, polygons, &state->as_given_valid);
  if (!state->region || !state->finish()) return std::unexpected(failure());
  return PreparedPolygons(std::move(state));
}

std::expected<PreparedPolygons, Failure> PreparedPolygons::twin(std::span<const Polygon> polygons) const {
  if (!state_->as_given_valid) return make(polygons);
  GEOSContextHandle_t h = context();
  if (!h) return std::unexpected(failure());
  auto state = std::make_unique<State>();
  state->h = h;
  state->as_given_valid = true;
  state->region = as_given_region(h, polygons);
  if (!state->region || !state->finish()) return std::unexpected(failure());
  return PreparedPolygons(std::move(state));
}

std::expected<bool, Failure> PreparedPolygons::intersects(const Shape& shape) const {
  GEOSContextHandle_t h = state_->h;
  out_of_memory = false;
  if (shape.points.empty() && shape.polygons.empty()) {
    bool any_line = false;
    for (const Ring& line : shape.lines) any_line = any_line || line.size() >= 2;
    if (!any_line) return false;
  }
  // Each part answers on its own, so a set of loose points needs no collection.
  for (const Point& p : shape.points) {
    Geom g(h, GEOSGeom_createPointFromXY_r(h, p.x, p.y));
    if (!g) return std::unexpected(failure());
    auto hit = answer(GEOSPreparedIntersects_r(h, state_->prepared, g.get()));
    if (!hit || *hit) return hit;
  }
  if (shape.lines.empty() && shape.polygons.empty()) return false;
  Geom g = shape_geometry(h, shape, false);
  if (!g) return std::unexpected(failure());
  return answer(GEOSPreparedIntersects_r(h, state_->prepared, g.get()));
}

Result PreparedPolygons::subtract_from(std::span<const Polygon> subject) const {
  GEOSContextHandle_t h = state_->h;
  out_of_memory = false;
  Geom a = even_odd_region(h, subject);
  if (!a) return std::unexpected(failure());
  double x0, y0, x1, y1;
  if (state_->members.empty() || GEOSisEmpty_r(h, a.get()) == 1 || !envelope_of(h, a.get(), x0, y0, x1, y1))
    return polygons_of(h, Geom(h, GEOSDifference_r(h, a.get(), state_->region.get())));
  if (const GEOSGeometry* piece = state_->piece_for(x0, y0, x1, y1)) {
    auto local = polygons_of(h, Geom(h, GEOSDifference_r(h, a.get(), piece)));
    if (local) return local;
    // A piece the library cannot work with: the whole region decides.
    return polygons_of(h, Geom(h, GEOSDifference_r(h, a.get(), state_->region.get())));
  }
  if (state_->k > 1) {
    // A subject across cells of a large region: the region's part within the subject's box.
    Geom part = state_->clip(x0, y0, x1, y1);
    if (part) {
      auto local = polygons_of(h, Geom(h, GEOSDifference_r(h, a.get(), part.get())));
      if (local) return local;
    }
    return polygons_of(h, Geom(h, GEOSDifference_r(h, a.get(), state_->region.get())));
  }
  // Members whose envelopes miss the subject's cannot take anything from it: subtract the
  // others only, as one multi-polygon (they are apart, so it stays valid).
  std::vector<GEOSGeometry*> near;
  for (const State::Member& m : state_->members) {
    if (m.x1 < x0 || m.x0 > x1 || m.y1 < y0 || m.y0 > y1) continue;
    GEOSGeometry* copy = GEOSGeom_clone_r(h, m.geometry);
    if (!copy) {
      for (GEOSGeometry* g : near) GEOSGeom_destroy_r(h, g);
      return std::unexpected(failure());
    }
    near.push_back(copy);
  }
  // The library takes the members whether or not it succeeds.
  Geom cut(h, GEOSGeom_createCollection_r(h, GEOS_MULTIPOLYGON, near.data(), static_cast<unsigned>(near.size())));
  if (!cut) return std::unexpected(failure());
  return polygons_of(h, Geom(h, GEOSDifference_r(h, a.get(), cut.get())));
}

Result union_all(std::span<const Polygon> polygons) {
  GEOSContextHandle_t h = context();
  if (!h) return std::unexpected(failure());
  std::vector<GEOSGeometry*> raw;
  raw.reserve(polygons.size());
  // The collection takes the members only once it is made; until then they are owned here.
  auto drop = [&] {
    for (GEOSGeometry* g : raw) GEOSGeom_destroy_r(h, g);
  };
  for (const Polygon& p : polygons) {
    Geom region = even_odd_region(h, std::span<const Polygon>(&p, 1));
    if (!region) {
      drop();
      return std::unexpected(failure());
    }
    if (GEOSisEmpty_r(h, region.get()) == 1) continue;
    raw.push_back(region.release());
  }
  // The library takes the members whether or not it succeeds.
  Geom all(h, GEOSGeom_createCollection_r(h, GEOS_GEOMETRYCOLLECTION, raw.data(), static_cast<unsigned>(raw.size())));
  if (!all) return std::unexpected(failure());
  const double grid = fine_grid(h, all.get());
  Geom united(h, GEOSUnaryUnion_r(h, all.get()));
  if (united) {
    Result polygons = polygons_of(h, united);
    if (polygons) {
      auto whole = covers_every_member(h, all.get(), united.get(), *polygons, grid);
      if (!whole) return std::unexpected(failure());
      if (*whole) return polygons;
    }
  }
  // The floating union lost a member (or failed): snap rounding cannot lose one.
  return polygons_of(h, Geom(h, GEOSUnaryUnionPrec_r(h, all.get(), grid)));
}

Result intersection(std::span<const Polygon> subject, std::span<const Polygon> clip) {
  return overlay(subject, clip, GEOSIntersection_r);
}

}  // namespace ql_base::geos
