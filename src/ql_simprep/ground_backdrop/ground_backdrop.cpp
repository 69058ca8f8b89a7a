/*
 * Measures GeoJSON polygon areas for the ground clean's full-cover test and builds the backdrop
 * feature over the crop square. ring_area and polygon_json_area work on JSON rings directly. A
 * MultiPolygon goes through value_to_polygon and a polygon union, so overlapping members count
 * once, and relative_area measures the rings of the union. Areas are plain shoelace areas in
 * coordinate units, with no projection.
 */
#include "ql_simprep/ground_backdrop/ground_backdrop.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ql_base/geos/geos.hpp"

namespace ql_simprep::ground_backdrop {
namespace json = ql_base::json;
using json::Value;

namespace {

// Exterior less holes on JSON rings, never below 0 (a NaN difference counts as 0).
double polygon_json_area(const Value& rings) {
  if (!rings.is_array() || rings.as_array().empty()) return 0.0;
  const json::Array& items = rings.as_array();
  double holes = 0.0;
  // Every ring after the first is a hole. Each hole is measured on its own and subtracted whole,
  // so holes that overlap each other are subtracted twice.
  for (std::size_t i = 1; i < items.size(); ++i) holes += ring_area(items[i]);
  const double a = ring_area(items[0]) - holes;
  return a > 0.0 ? a : 0.0;
}

// Signed shoelace area taken relative to the ring's first point; 0 for a ring of fewer than
// three points or one that is not closed.
double relative_area(const ql_base::geos::Ring& r) {
  if (r.size() < 3 || !(r.front() == r.back())) return 0.0;
  // Taking each point relative to the first keeps the products small for coordinates far from 0.
  const double x0 = r[0].x, y0 = r[0].y;
  double sum = 0.0;
  for (std::size_t k = 0; k + 1 < r.size(); ++k)
    sum += (r[k].x - x0) * (r[k + 1].y - y0) - (r[k + 1].x - x0) * (r[k].y - y0);
  return sum / 2.0;
}

double multipolygon_area(const json::Array& members) {
  std::vector<ground_clip::Polygon> polygons;
  for (const Value& m : members)
    if (auto p = ground_clip::value_to_polygon(m)) polygons.push_back(std::move(*p));
  // Members that do not convert are passed over; if none convert, the area is 0.
  if (polygons.empty()) return 0.0;
  if (polygons.size() == 1) return polygon_json_area(members[0]);

  auto joined = ql_base::geos::union_all(polygons);
  if (!joined) {
    // The union failed: the largest single member stands for the whole.
    double best = 0.0;
    for (const Value& m : members)
      if (m.is_array()) best = std::max(best, polygon_json_area(m));
    return best;
  }
  double total = 0.0;
  for (const auto& p : *joined) {
    double holes = 0.0;
    for (const auto& h : p.holes) holes += std::fabs(relative_area(h));
    // The inner fabs makes each ring's area independent of its winding. The outer fabs keeps a
    // polygon whose holes exceed its exterior from adding a negative area.
    total += std::fabs(std::fabs(relative_area(p.exterior)) - holes);
  }
  return total;
}

Value corner(double x, double y) {
  // JSON has no NaN or infinity, so such a coordinate is written as null.
  auto number = [](double v) { return std::isfinite(v) ? Value(v) : Value(); };
  return Value(json::Array{number(x), number(y)});
}

}  // namespace

double ring_area(const Value& ring) {
  if (!ring.is_array()) return 0.0;
  const json::Array& positions = ring.as_array();
  if (positions.size() < 2) return 0.0;
  // All positions are checked before any summing, so one malformed position makes the whole ring
  // 0.
  for (const Value& p : positions) {
    if (!p.is_array()) return 0.0;
    const json::Array& xy = p.as_array();
    if (xy.size() < 2 || !xy[0].is_number() || !xy[1].is_number()) return 0.0;
  }
  double sum = 0.0;
  for (std::size_t k = 0; k + 1 < positions.size(); ++k) {
    const json::Array& a = positions[k].as_array();
    const json::Array& b = positions[k + 1].as_array();
    // Example: [[0,0],[1,0],[1,1],[0,1],[0,0]] sums 0 + 1 + 1 + 0 = 2, which gives an area of 1.
    sum += a[0].to_double() * b[1].to_double() - b[0].to_double() * a[1].to_double();
  }
  return std::fabs(sum) / 2.0;
}

double feature_area(const Value& geometry) {
  if (!geometry.is_object()) return 0.0;
  const Value* type = geometry.find("type");
  const Value* coordinates = geometry.find("coordinates");
  if (!type || !type->is_string() || !coordinates || !coordinates->is_array()) return 0.0;
  if (type->as_string() == "Polygon") return polygon_json_area(*coordinates);
  if (type->as_string() == "MultiPolygon") return multipolygon_area(coordinates->as_array());
  return 0.0;
}

Value backdrop_feature(const ground_clip::Square& s) {
  json::Array ring;
  ring.reserve(5);
  ring.push_back(corner(s.west, s.south));
  ring.push_back(corner(s.east, s.south));
  ring.push_back(corner(s.east, s.north));
  ring.push_back(corner(s.west, s.north));
  // The fifth corner repeats the first, which closes the ring.
  ring.push_back(corner(s.west, s.south));
  json::Object geometry;
  geometry.push_back({"type", Value(std::string("Polygon"))});
  json::Array rings;
  rings.emplace_back(std::move(ring));
  geometry.push_back({"coordinates", Value(std::move(rings))});
  json::Object feature;
  feature.push_back({"type", Value(std::string("Feature"))});
  feature.push_back({"id", Value(std::string("default_bbox"))});
  feature.push_back({"properties", Value(json::Object{})});
  feature.push_back({"geometry", Value(std::move(geometry))});
  return Value(std::move(feature));
}

}  // namespace ql_simprep::ground_backdrop
