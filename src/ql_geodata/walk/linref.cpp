#include "ql_geodata/walk/linref.hpp"

#include <algorithm>
#include <cmath>

namespace ql_geodata::walk::linref {
namespace {

double distance(const Position& a, const Position& b) noexcept {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  return std::sqrt(dx * dx + dy * dy);
}

// The position at distance d along the line: the far end of the first pair of non-zero length that
// reaches d, interpolated. A negative distance counts back from the far end once. The distances
// covered are the running sums a walk along the pairs would form (the same additions in the same
// order), so a binary search finds the pair the walk would stop at; a zero-length pair is never
// the first to reach d (its start would have reached it), so a repeated vertex never divides by zero.
Position point_at(const Measured& m, double d) noexcept {
  const auto& line = m.line;
  if (d < 0.0) d += m.total;
  if (d <= 0.0) return line.front();
  if (d >= m.total || std::isnan(d)) return line.back();
  // First pair i whose far end covered[i + 1] reaches d.
  const auto it = std::lower_bound(m.covered.begin() + 1, m.covered.end(), d);
  if (it == m.covered.end()) return line.back();
  const std::size_t i = static_cast<std::size_t>(it - m.covered.begin()) - 1;
  const Position& p1 = line[i];
  const Position& p2 = line[i + 1];
  const double seg = distance(p1, p2);
  if (seg == 0.0) return line.back();  // not reached: see above
  const double t = (d - m.covered[i]) / seg;
  return {p1.x + (p2.x - p1.x) * t, p1.y + (p2.y - p1.y) * t};
}

Cut single(Position p) { return Cut{true, {p}}; }

}  // namespace

double length(std::span<const Position> line) noexcept {
  double total = -0.0;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) total += distance(line[i], line[i + 1]);
  return total;
}

Measured measure(std::span<const Position> line) {
  Measured m;
  m.line = line;
  m.covered.resize(line.size());
  double covered = 0.0;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    m.covered[i] = covered;
    covered += distance(line[i], line[i + 1]);
  }
  if (!line.empty()) m.covered[line.size() - 1] = covered;
  m.total = length(line);
  return m;
}

Cut substring_normalized(std::span<const Position> line, double start, double end) {
  return substring_normalized(measure(line), start, end);
}

Cut substring_normalized(const Measured& m, double start, double end) {
  const double total = m.total;
  if (start == end) return single(point_at(m, start * total));
  if (start >= 1.0 && end >= 1.0) return single(point_at(m, total));
  if (start <= -1.0 && end <= -1.0) return single(point_at(m, 0.0));

  double s = start * total;
  double e = end * total;
  // A cut that starts before the far end wraps round to exactly where it would end: only the
  // end position remains.
  if (s < 0.0 && 0.0 < e && std::fabs(s) + e == total) return single(point_at(m, e));
  if (e < 0.0 && 0.0 < s && std::fabs(e) + s == total) return single(point_at(m, s));

  const Position ps = point_at(m, s);
  const Position pe = point_at(m, e);
  if (s < 0.0) s += total;
  if (e < 0.0) e += total;
  const bool reverse = s > e;
  if (reverse) std::swap(s, e);
  if (s < 0.0) s = 0.0;

  Cut cut;
  cut.positions.push_back(reverse ? pe : ps);
  // The walk along the pairs appends each pair's start whose distance lies strictly between s and
  // e, and stops at the first that reaches e: the pairs from the first beyond s to the first
  // reaching e (none when either bound is NaN, as every comparison then fails).
  if (!std::isnan(s) && !std::isnan(e)) {
    const auto pairs_end = m.covered.end() - 1;  // covered[i] for the pairs i = 0 .. n - 2
    const auto lo = std::upper_bound(m.covered.begin(), pairs_end, s);
    const auto hi = std::lower_bound(m.covered.begin(), pairs_end, e);
    for (auto it = lo; it < hi; ++it) cut.positions.push_back(m.line[static_cast<std::size_t>(it - m.covered.begin())]);
  }
  cut.positions.push_back(reverse ? ps : pe);
  if (reverse) std::reverse(cut.positions.begin(), cut.positions.end());
  return cut;
}

}  // namespace ql_geodata::walk::linref
