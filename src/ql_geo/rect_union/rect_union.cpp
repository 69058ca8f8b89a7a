#include "ql_geo/rect_union/rect_union.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace ql_geo::rect_union {

namespace {

struct Piece {
  double w, s, e, n;
};

struct Slab {
  double west, east;
  std::vector<Interval> intervals;
};

// IEEE 754 total order for values that are never NaN: -0.0 before +0.0.
inline bool total_less(double a, double b) noexcept {
  return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

inline bool interval_less(const Interval& a, const Interval& b) noexcept {
  if (total_less(a.lo, b.lo)) return true;
  if (total_less(b.lo, a.lo)) return false;
  return total_less(a.hi, b.hi);
}

// Merges sorted intervals in place: one that starts at or before the end of the last merged
// interval extends it (touching intervals merge).
void merge_sorted(std::vector<Interval>& v) {
  std::size_t out = 0;
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (out > 0 && v[k].lo <= v[out - 1].hi) {
      v[out - 1].hi = std::max(v[out - 1].hi, v[k].hi);
    } else {
      v[out++] = v[k];
    }
  }
  v.resize(out);
}

// Whether every interval of `inner` lies inside one interval of `outer` (both sorted): one
// forward scan; several inner intervals may share an outer one.
bool inside(const std::vector<Interval>& inner, const std::vector<Interval>& outer) noexcept {
  std::size_t j = 0;
  for (const Interval& in : inner) {
    while (j < outer.size() && !(outer[j].hi >= in.hi)) ++j;
    if (j == outer.size() || !(outer[j].lo <= in.lo)) return false;
  }
  return true;
}

bool same(const std::vector<Interval>& a, const std::vector<Interval>& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!(a[k].lo == b[k].lo && a[k].hi == b[k].hi)) return false;
  return true;
}

double tolerance_of(std::span<const double> r) noexcept {
  if (r.empty()) return 0.0;
  double widest = -std::numeric_limits<double>::infinity();
  double narrowest = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k + 3 < r.size(); k += 4) {
    const double width = r[k + 2] - r[k];
    if (std::isnan(width)) continue;
    widest = std::max(widest, width);
    narrowest = std::min(narrowest, width);
  }
  const double spread = widest - narrowest;
  if (std::isnan(spread)) return kMaxToleranceDeg;
  return spread < kMaxToleranceDeg ? spread : kMaxToleranceDeg;
}

}  // namespace

std::expected<double, GeoError> slab_tolerance(std::span<const double> rectangles) {
  if (rectangles.size() % 4 != 0) return std::unexpected(GeoError::rectangle_buffer(rectangles.size()));
  return tolerance_of(rectangles);
}

std::expected<void, GeoError> decompose_each(const std::array<double, 4>& clip, std::span<const double> rectangles,
                                             const SlabSink& sink) {
  if (rectangles.size() % 4 != 0) return std::unexpected(GeoError::rectangle_buffer(rectangles.size()));
  const double tol = tolerance_of(rectangles);
  const auto [cw, cs, ce, cn] = clip;

  // Clip: fmax/fmin ignore a NaN operand, so a NaN side takes the clip's and a NaN clip side
  // leaves the rectangle's. Only pieces with area are kept (a NaN fails the test).
  std::vector<Piece> pieces;
  pieces.reserve(rectangles.size() / 4);
  for (std::size_t k = 0; k < rectangles.size(); k += 4) {
    const Piece p{std::fmax(rectangles[k], cw), std::fmax(rectangles[k + 1], cs), std::fmin(rectangles[k + 2], ce),
                  std::fmin(rectangles[k + 3], cn)};
    if (p.e > p.w && p.n > p.s) pieces.push_back(p);
  }
  if (pieces.empty()) return {};

  std::vector<double> edges;
  edges.reserve(2 * pieces.size());
  for (const Piece& p : pieces) {
    edges.push_back(p.w);
    edges.push_back(p.e);
  }
  std::sort(edges.begin(), edges.end(), total_less);
  // Runs of numerically equal edges (-0.0 and +0.0 among them) keep their first.
  edges.erase(std::unique(edges.begin(), edges.end(), [](double a, double b) { return a == b; }), edges.end());
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return total_less(a.w, b.w); });

  // Only the newest slab can still change (fuse, or take the clip's east edge at the end); an
  // older one is final and goes to the sink at once, its outer intervals snapped onto the clip
  // within the tolerance (strict tests), the first slab's west edge likewise.
  std::optional<Slab> open;
  bool first = true;
  auto hand_out = [&](Slab& s, bool last) {
    if (first && s.west - cw < tol) s.west = cw;
    if (last && ce - s.east < tol) s.east = ce;
    first = false;
    if (s.intervals.front().lo - cs < tol) s.intervals.front().lo = cs;
    if (cn - s.intervals.back().hi < tol) s.intervals.back().hi = cn;
    return sink(s.west, s.east, s.intervals);
  };
  std::vector<std::size_t> active;
  std::vector<Interval> strip;
  std::size_t cursor = 0;
  for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
    const double x0 = edges[k], x1 = edges[k + 1];
    while (cursor < pieces.size() && pieces[cursor].w <= x0) active.push_back(cursor++);
    if (active.empty()) continue;
    // Pieces that end at or before this strip leave the active list (compacted in place).
    std::size_t kept = 0;
    for (std::size_t a : active)
      if (!(pieces[a].e <= x0)) active[kept++] = a;
    active.resize(kept);
    if (active.empty()) continue;
    strip.clear();
    for (std::size_t a : active) strip.push_back({pieces[a].s, pieces[a].n});
    std::sort(strip.begin(), strip.end(), interval_less);
    merge_sorted(strip);

    if (open && open->east == x0) {
      Slab& last = *open;
      const bool fuse = same(strip, last.intervals) || (x1 - x0 < tol && inside(strip, last.intervals)) ||
                        (last.east - last.west < tol && inside(last.intervals, strip));
      if (fuse) {
        last.east = x1;
        last.intervals.insert(last.intervals.end(), strip.begin(), strip.end());
        std::sort(last.intervals.begin(), last.intervals.end(), interval_less);
        merge_sorted(last.intervals);
        continue;
      }
    }
    if (open && !hand_out(*open, false)) return {};
    open = Slab{x0, x1, strip};
  }
  if (open) hand_out(*open, true);
  return {};
}

std::expected<std::vector<double>, GeoError> decompose(const std::array<double, 4>& clip,
                                                       std::span<const double> rectangles) {
  std::vector<double> out;
  auto done = decompose_each(clip, rectangles, [&](double west, double east, std::span<const Interval> intervals) {
    for (const Interval& iv : intervals) out.insert(out.end(), {west, iv.lo, east, iv.hi});
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace ql_geo::rect_union
