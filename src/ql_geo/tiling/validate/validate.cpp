/*
 * Checks a GeoJSON Polygon with exactly one ring, either from a value tree
 * (validate_polygon_verdict) or straight from text in one pull-reader pass
 * (validate_polygon_text). Both paths raise their shape faults in the same order and collect the
 * ring's positions into an AcceptedRing, which judge_ring then checks for closure, coordinate
 * ranges, self-intersection (through first_self_intersection) and signed area. A ring with
 * negative area comes back reversed and marked so. A refusal is a PolygonError, which
 * polygon_error_kind and push_refusal turn into a JSON object.
 */
#include "ql_geo/tiling/validate/validate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <string>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/tiling/geom/geom.hpp"

namespace ql_geo::tiling::validate {
namespace {

using ql_base::json::Value;
using Kind = PolygonError::Kind;

// Only position faults use index, and only SelfIntersection uses i and j; every other kind leaves
// them at zero.
std::unexpected<PolygonError> refuse(Kind kind, std::uint64_t index = 0, std::uint64_t i = 0, std::uint64_t j = 0) {
  return std::unexpected(PolygonError{kind, index, i, j});
}

// A non-number element becomes NaN, so judge_ring later refuses it: NaN fails both the closure
// equality and the range tests.
double element(const Value& v) noexcept {
  return v.is_number() ? v.to_double() : std::numeric_limits<double>::quiet_NaN();
}

// Boxes of two edges are disjoint (touching boxes are not).
bool boxes_disjoint(geom::Point a, geom::Point b, geom::Point c, geom::Point d) noexcept {
  const double ax0 = std::min(a.x, b.x), ax1 = std::max(a.x, b.x), ay0 = std::min(a.y, b.y), ay1 = std::max(a.y, b.y);
  const double cx0 = std::min(c.x, d.x), cx1 = std::max(c.x, d.x), cy0 = std::min(c.y, d.y), cy1 = std::max(c.y, d.y);
  // The comparisons are strict, so boxes x in [0,1] and [1,2] count as overlapping and their edges
  // still get the exact test.
  return ax1 < cx0 || cx1 < ax0 || ay1 < cy0 || cy1 < ay0;
}

// The first pair (i, j), j >= i + 2 and not the pair (0, m - 1), in ascending (i, j) order, whose
// edge boxes are not disjoint and whose segments meet, by testing every pair.
std::optional<std::pair<std::size_t, std::size_t>> first_pair_brute(const std::vector<geom::Point>& v) {
  // Tests about m²/2 pairs. For a square (m = 4), only (0,2) and (1,3) are tested; (0,3) is
  // skipped because those edges share vertex 0.
  const std::size_t m = v.size();
  for (std::size_t i = 0; i < m; ++i) {
    const geom::Point a = v[i], b = v[(i + 1) % m];
    for (std::size_t j = i + 2; j < m; ++j) {
      if (i == 0 && j == m - 1) continue;  // neighbours through vertex 0
      const geom::Point c = v[j], d = v[(j + 1) % m];
      if (boxes_disjoint(a, b, c, d)) continue;
      if (geom::segments_intersect(a, b, c, d)) return std::pair{i, j};
    }
  }
  return std::nullopt;
}

}  // namespace

// The same answer as testing every pair, found through a uniform grid of edge boxes: a pair whose
// boxes are not disjoint always shares a grid cell (the cell map is monotone, so touching boxes
// share the cell of the touching coordinate), and each edge's partners are tested in ascending
// order, so the first pair found is the first pair in (i, j) order.
std::optional<std::pair<std::size_t, std::size_t>> first_self_intersection(const std::vector<geom::Point>& v) {
  const std::size_t m = v.size();
  // Below 64 vertices the grid setup costs more than testing every pair.
  if (m < 64) return first_pair_brute(v);
  // The vertices' bounding box; judge_ring has already refused NaN and out-of-range values, so it
  // is finite.
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  for (const auto& p : v) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  // Cells about twice the mean edge extent, so an edge covers a few cells and a cell holds a few
  // edges whatever the polygon's shape; at most 4m cells.
  double mean = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    const geom::Point a = v[k], b = v[(k + 1) % m];
    // Each edge's extent is the larger of its x and y spans.
    mean += std::max(std::fabs(a.x - b.x), std::fabs(a.y - b.y));
  }
  mean /= static_cast<double>(m);
  const double ex = x1 - x0, ey = y1 - y0;
  // Never below 1/4096 of either extent, so no axis gets more than 4097 cells. Side is zero only
  // when every vertex coincides.
  double side = std::max({2.0 * mean, ex / 4096.0, ey / 4096.0});
  if (!(side > 0.0)) side = 1.0;
  while ((std::floor(ex / side) + 1.0) * (std::floor(ey / side) + 1.0) > 4.0 * static_cast<double>(m)) side *= 2.0;
  // The loop above doubled side until there were at most 4m cells. With m = 100, ex = ey = 10 and
  // side 0.5, that gives 21·21 = 441 > 400, so side becomes 1 and the grid is 11·11.
  const auto gx = static_cast<std::size_t>(std::floor(ex / side)) + 1;
  const auto gy = static_cast<std::size_t>(std::floor(ey / side)) + 1;
  const double sx = 1.0 / side, sy = 1.0 / side;
  // Clamps to [0, g-1] so that rounding in the multiply by the reciprocal cannot index past the
  // grid.
  auto cell = [](double t, double origin, double scale, std::size_t g) {
    const double f = std::floor((t - origin) * scale);
    return f <= 0 ? std::size_t{0} : f >= static_cast<double>(g - 1) ? g - 1 : static_cast<std::size_t>(f);
  };
  struct Span {
    std::size_t cx0, cx1, cy0, cy1;
  };
  // The cell map is monotone, so an edge's box maps to the cells of its two ends.
  std::vector<std::pair<std::size_t, std::size_t>> at(m);
  for (std::size_t k = 0; k < m; ++k) at[k] = {cell(v[k].x, x0, sx, gx), cell(v[k].y, y0, sy, gy)};
  std::vector<Span> spans(m);
  std::size_t total = 0;
  for (std::size_t k = 0; k < m; ++k) {
    const auto a = at[k], b = at[(k + 1) % m];
    Span& sp = spans[k];
    sp = {std::min(a.first, b.first), std::max(a.first, b.first), std::min(a.second, b.second),
          std::max(a.second, b.second)};
    // Counts cell-edge incidences, which sizes the flat edge list below.
    total += (sp.cx1 - sp.cx0 + 1) * (sp.cy1 - sp.cy0 + 1);
    if (total > 32 * m) return first_pair_brute(v);  // long edges: the grid would not pay
  }
  // Compressed layout: the edges in cell c are edges[start[c]] up to edges[start[c+1]]; start is
  // first filled with counts shifted by one.
  std::vector<std::uint32_t> start(gx * gy + 1, 0), edges(total);
  for (const Span& sp : spans)
    for (std::size_t cy = sp.cy0; cy <= sp.cy1; ++cy)
      for (std::size_t cx = sp.cx0; cx <= sp.cx1; ++cx) ++start[cy * gx + cx + 1];
  // A prefix sum turns the counts into offsets.
  for (std::size_t c = 0; c < gx * gy; ++c) start[c + 1] += start[c];
  // A write cursor for each cell, starting at that cell's offset.
  std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
  // Edges go in by ascending k, so each cell's list is ascending.
  for (std::size_t k = 0; k < m; ++k) {
    const Span& sp = spans[k];
    for (std::size_t cy = sp.cy0; cy <= sp.cy1; ++cy)
      for (std::size_t cx = sp.cx0; cx <= sp.cx1; ++cx) edges[fill[cy * gx + cx]++] = static_cast<std::uint32_t>(k);
  }
  // seen[j] == i + 1 means edge j is already a partner of edge i. Stamping i + 1 keeps the initial
  // 0 from matching i = 0, and clearing is never needed.
  std::vector<std::size_t> seen(m, 0), partners;
  for (std::size_t i = 0; i < m; ++i) {
    const Span& sp = spans[i];
    partners.clear();
    for (std::size_t cy = sp.cy0; cy <= sp.cy1; ++cy)
      for (std::size_t cx = sp.cx0; cx <= sp.cx1; ++cx)
        for (std::uint32_t e = start[cy * gx + cx]; e < start[cy * gx + cx + 1]; ++e) {
          const std::size_t j = edges[e];
          // j < i + 2 drops neighbours and pairs already tested when i was their lower edge; the
          // wrap pair (0, m - 1) shares vertex 0.
          if (j < i + 2 || (i == 0 && j == m - 1) || seen[j] == i + 1) continue;
          seen[j] = i + 1;
          partners.push_back(j);
        }
    // Sorting makes the first hit for this i the smallest j, matching the brute-force order.
    if (partners.size() > 1) std::sort(partners.begin(), partners.end());
    const geom::Point a = v[i], b = v[(i + 1) % m];
    for (std::size_t j : partners) {
      const geom::Point c = v[j], d = v[(j + 1) % m];
      // Sharing a cell does not mean the boxes overlap, so the box test runs again before the
      // exact test.
      if (boxes_disjoint(a, b, c, d)) continue;
      if (geom::segments_intersect(a, b, c, d)) return std::pair{i, j};
    }
  }
  return std::nullopt;
}

namespace {

// The kinds whose refusal reports a position index.
bool has_index(Kind k) noexcept {
  return k == Kind::PositionNotPair || k == Kind::LonOutOfRange || k == Kind::LatOutOfRange;
}

}  // namespace

// These texts become the "kind" member of the JSON refusal.
std::string_view kind_text(Kind kind) noexcept {
  switch (kind) {
    case Kind::NotObject: return "not_object";
    case Kind::MissingType: return "missing_type";
    case Kind::MissingCoordinates: return "missing_coordinates";
    case Kind::WrongType: return "wrong_type";
    case Kind::CoordinatesNotList: return "coordinates_not_list";
    case Kind::MultipleRings: return "multiple_rings";
    case Kind::RingNotList: return "ring_not_list";
    case Kind::TooFewPositions: return "too_few_positions";
    case Kind::PositionNotPair: return "position_not_pair";
    case Kind::NotClosed: return "not_closed";
    case Kind::LonOutOfRange: return "lon_out_of_range";
    case Kind::LatOutOfRange: return "lat_out_of_range";
    case Kind::SelfIntersection: return "self_intersection";
    case Kind::ZeroArea: return "zero_area";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// Steps 6 to 10 on a ring whose positions all have at least two numbers: closure, ranges,
// self-intersection and the signed area.
PolygonVerdict judge_ring(AcceptedRing out) {
  // Both callers pass at least four positions, so last is at least 3.
  const std::size_t last = out.size() - 1;
  // The negated equality also refuses NaN.
  if (!(out.lon(0) == out.lon(last)) || !(out.lat(0) == out.lat(last))) return refuse(Kind::NotClosed);
  for (std::size_t k = 0; k <= last; ++k) {
    // Written as !(… <= …) so that NaN is refused at its own position index.
    if (!(std::fabs(out.lon(k)) <= 180.0)) return refuse(Kind::LonOutOfRange, k);
    if (!(std::fabs(out.lat(k)) <= 90.0)) return refuse(Kind::LatOutOfRange, k);
  }

  // The m vertices without the closing position; edge k joins vertex k to vertex k + 1 (mod m).
  const std::size_t m = last;
  // m is at least 3; the closing position is left out.
  std::vector<geom::Point> v(m);
  for (std::size_t k = 0; k < m; ++k) v[k] = {out.lon(k), out.lat(k)};
  // i and j are edge indices; index stays 0.
  if (auto hit = first_self_intersection(v)) return refuse(Kind::SelfIntersection, 0, hit->first, hit->second);

  // Shoelace sum: positive for counter-clockwise rings in lon/lat.
  double sum = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    const geom::Point a = v[k], b = v[(k + 1) % m];
    sum += a.x * b.y - b.x * a.y;
  }
  // For the square (0,0),(1,0),(1,1),(0,1) the terms are 0, 1, 1, 0, so the sum is 2 and the area
  // is 1, and the ring is kept as given.
  const double area = sum * 0.5;
  // Only an exact zero is refused; a tiny nonzero area passes.
  if (area == 0.0) return refuse(Kind::ZeroArea);
  // Clockwise rings are rebuilt back to front. Each position keeps all its elements (a third
  // number too), and since the first and last positions are equal, the result stays closed.
  if (area < 0.0) {
    AcceptedRing rev;
    rev.values.reserve(out.values.size());
    rev.starts.reserve(out.starts.size());
    rev.starts.push_back(0);
    for (std::size_t k = out.size(); k-- > 0;) {
      const auto p = out.position(k);
      rev.values.insert(rev.values.end(), p.begin(), p.end());
      rev.starts.push_back(rev.values.size());
    }
    rev.reversed = true;
    return rev;
  }
  return out;
}

// The order of checks sets which fault a ring with several faults reports; validate_polygon_text
// keeps the same order.
PolygonVerdict validate_polygon_verdict(const Value& value) {
  if (!value.is_object()) return refuse(Kind::NotObject);
  const Value* type = value.find("type");
  if (!type) return refuse(Kind::MissingType);
  const Value* coordinates = value.find("coordinates");
  if (!coordinates) return refuse(Kind::MissingCoordinates);
  // Both members must be present before the type's value is looked at.
  if (!type->is_string() || type->as_string() != "Polygon") return refuse(Kind::WrongType);
  if (!coordinates->is_array()) return refuse(Kind::CoordinatesNotList);
  if (coordinates->as_array().size() != 1) return refuse(Kind::MultipleRings);
  const Value& ring = coordinates->as_array()[0];
  if (!ring.is_array()) return refuse(Kind::RingNotList);
  const auto& positions = ring.as_array();
  // The count includes the closing position, so four is the smallest closed triangle.
  if (positions.size() < 4) return refuse(Kind::TooFewPositions);

  AcceptedRing out;
  out.starts.reserve(positions.size() + 1);
  out.starts.push_back(0);
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const Value& p = positions[k];
    // Reports the first bad position; extra elements of good positions are kept.
    if (!p.is_array() || p.as_array().size() < 2) return refuse(Kind::PositionNotPair, k);
    for (const Value& e : p.as_array()) out.values.push_back(element(e));
    out.starts.push_back(out.values.size());
  }
  return judge_ring(std::move(out));
}

namespace {

using ql_base::json::Next;
using ql_base::json::PullReader;
using ReadError = ql_base::json::Error;

// What the "coordinates" member held: its first shape fault in the order of the checks, or the
// positions of its single ring.
struct Coordinates {
  // The first fault in check order, or empty when the ring is usable.
  std::optional<PolygonError> fault;
  AcceptedRing ring;
};

// Reads the whole value at the reader's position, even after a fault, so the reader stays in step.
// Reader errors come back as errors; shape faults are recorded in fault.
std::expected<Coordinates, ReadError> read_coordinates(PullReader& r) {
  Coordinates c;
  auto next = r.peek();
  if (!next) return std::unexpected(next.error());
  if (*next != Next::Array) {
    if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
    c.fault = PolygonError{Kind::CoordinatesNotList};
    return c;
  }
  if (auto e = r.begin_array(); !e) return std::unexpected(e.error());
  std::size_t rings = 0;
  std::optional<PolygonError> ring_fault;
  std::size_t positions = 0;
  std::optional<std::size_t> bad_position;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // Rings after the first are skipped but still counted, for MultipleRings.
    if (rings++ != 0) {
      if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
      continue;
    }
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Next::Array) {
      if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
      ring_fault = PolygonError{Kind::RingNotList};
      continue;
    }
    if (auto e = r.begin_array(); !e) return std::unexpected(e.error());
    c.ring.starts.push_back(0);
    for (;;) {
      auto pos = r.next_element();
      if (!pos) return std::unexpected(pos.error());
      if (!*pos) break;
      // Every element counts toward positions, arrays or not, as the tree path counts the ring's
      // size.
      const std::size_t k = positions++;
      auto pk = r.peek();
      if (!pk) return std::unexpected(pk.error());
      if (*pk != Next::Array) {
        if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
        if (!bad_position) bad_position = k;
        continue;
      }
      if (auto e = r.begin_array(); !e) return std::unexpected(e.error());
      const std::size_t mark = c.ring.values.size();
      for (;;) {
        auto el = r.next_element();
        if (!el) return std::unexpected(el.error());
        if (!*el) break;
        auto ek = r.peek();
        if (!ek) return std::unexpected(ek.error());
        if (*ek == Next::Number) {
          auto n = r.read_number();
          if (!n) return std::unexpected(n.error());
          c.ring.values.push_back(n->to_double());
        } else {
          if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
          c.ring.values.push_back(std::numeric_limits<double>::quiet_NaN());
        }
      }
      // A position with fewer than two elements leaves no values and no start behind; elements
      // that are not numbers count as NaN, as in the tree path.
      if (c.ring.values.size() - mark < 2) {
        c.ring.values.resize(mark);
        if (!bad_position) bad_position = k;
        continue;
      }
      c.ring.starts.push_back(c.ring.values.size());
    }
  }
  // Faults are picked in the tree path's priority, not in the order they were met.
  if (rings != 1)
    c.fault = PolygonError{Kind::MultipleRings};
  else if (ring_fault)
    c.fault = ring_fault;
  else if (positions < 4)
    c.fault = PolygonError{Kind::TooFewPositions};
  else if (bad_position)
    c.fault = PolygonError{Kind::PositionNotPair, *bad_position};
  return c;
}

}  // namespace

// A reader error is the outer error; a well-formed document that is no valid polygon gives a
// refusal verdict.
std::expected<PolygonVerdict, ReadError> validate_polygon_text(std::string_view text) {
  PullReader r(text);
  auto next = r.peek();
  if (!next) return std::unexpected(next.error());
  if (*next != Next::Object) {
    if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
    if (auto e = r.finish(); !e) return std::unexpected(e.error());
    // finish runs first, so trailing text is a read error rather than NotObject.
    return PolygonVerdict(std::unexpected(PolygonError{Kind::NotObject}));
  }
  if (auto e = r.begin_object(); !e) return std::unexpected(e.error());
  bool has_type = false, polygon = false;
  std::optional<Coordinates> coordinates;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // A member given twice counts with its last value, as in the value tree.
    if (**key == "type") {
      has_type = true;
      auto kind = r.peek();
      if (!kind) return std::unexpected(kind.error());
      if (*kind == Next::String) {
        auto s = r.read_string();
        if (!s) return std::unexpected(s.error());
        // Any later type member overrides this one.
        polygon = *s == "Polygon";
      } else {
        polygon = false;
        if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
      }
    } else if (**key == "coordinates") {
      auto c = read_coordinates(r);
      if (!c) return std::unexpected(c.error());
      // A repeated "coordinates" member replaces the earlier reading.
      coordinates = std::move(*c);
    } else if (auto e = r.skip_value(); !e) {
      return std::unexpected(e.error());
    }
  }
  if (auto e = r.finish(); !e) return std::unexpected(e.error());
  // Same order as validate_polygon_verdict.
  if (!has_type) return PolygonVerdict(std::unexpected(PolygonError{Kind::MissingType}));
  if (!coordinates) return PolygonVerdict(std::unexpected(PolygonError{Kind::MissingCoordinates}));
  if (!polygon) return PolygonVerdict(std::unexpected(PolygonError{Kind::WrongType}));
  if (coordinates->fault) return PolygonVerdict(std::unexpected(*coordinates->fault));
  return judge_ring(std::move(coordinates->ring));
}

// kind is always written; index only for position kinds; i and j only for SelfIntersection.
Value polygon_error_kind(const PolygonError& error) {
  ql_base::json::Object o;
  o.push_back({"kind", Value(std::string(kind_text(error.kind)))});
  if (has_index(error.kind)) o.push_back({"index", Value(error.index)});
  if (error.kind == Kind::SelfIntersection) {
    o.push_back({"i", Value(error.i)});
    o.push_back({"j", Value(error.j)});
  }
  return Value(std::move(o));
}

void push_refusal(std::string& out, const PolygonError& error) {
  Value v = polygon_error_kind(error);
  // "ok": false goes after the error members, then the object is written to out.
  v.as_object().push_back({"ok", Value(false)});
  ql_base::json::write_plain(out, v);
}

}  // namespace ql_geo::tiling::validate
