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

// The position at distance d along the line of length total. A negative distance counts back
// from the far end once; zero-length pairs are passed over so a repeated vertex never divides
// by zero.
Position point_at(std::span<const Position> line, double total, double d) noexcept {
  if (d < 0.0) d += total;
  if (d <= 0.0) return line.front();
  if (d >= total) return line.back();
  double covered = 0.0;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const Position& p1 = line[i];
    const Position& p2 = line[i + 1];
    const double seg = distance(p1, p2);
    if (seg != 0.0 && covered + seg >= d) {
      const double t = (d - covered) / seg;
      return {p1.x + (p2.x - p1.x) * t, p1.y + (p2.y - p1.y) * t};
    }
    covered += seg;
  }
  return line.back();
}

Cut single(Position p) { return Cut{true, {p}}; }

}  // namespace

double length(std::span<const Position> line) noexcept {
  double total = -0.0;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) total += distance(line[i], line[i + 1]);
  return total;
}

Cut substring_normalized(std::span<const Position> line, double start, double end) {
  const double total = length(line);
  if (start == end) return single(point_at(line, total, start * total));
  if (start >= 1.0 && end >= 1.0) return single(point_at(line, total, total));
  if (start <= -1.0 && end <= -1.0) return single(point_at(line, total, 0.0));

  double s = start * total;
  double e = end * total;
  // A cut that starts before the far end wraps round to exactly where it would end: only the
  // end position remains.
  if (s < 0.0 && 0.0 < e && std::fabs(s) + e == total) return single(point_at(line, total, e));
  if (e < 0.0 && 0.0 < s && std::fabs(e) + s == total) return single(point_at(line, total, s));

  const Position ps = point_at(line, total, s);
  const Position pe = point_at(line, total, e);
  if (s < 0.0) s += total;
  if (e < 0.0) e += total;
  const bool reverse = s > e;
  if (reverse) std::swap(s, e);
  if (s < 0.0) s = 0.0;

  Cut cut;
  cut.positions.reserve(line.size() + 1);
  cut.positions.push_back(reverse ? pe : ps);
  double covered = 0.0;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (s < covered && covered < e) {
      cut.positions.push_back(line[i]);
    } else if (covered >= e) {
      break;
    }
    covered += distance(line[i], line[i + 1]);
  }
  cut.positions.push_back(reverse ? ps : pe);
  if (reverse) std::reverse(cut.positions.begin(), cut.positions.end());
  return cut;
}

}  // namespace ql_geodata::walk::linref
