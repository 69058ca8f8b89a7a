// Road centrelines to ground polygons. Every road is buffered in the area's frame (never the
// tile's), and the projection is evaluated in one fixed order, so a road handed to two tiles
// comes out byte for byte the same and the merger downstream can drop the copy.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "ql_base/geos/geos.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_base/unicode/unicode.hpp"
#include "ql_geodata/geojson/reader.hpp"
#include "ql_geodata/geojson/writer.hpp"
#include "ql_geodata/ground/ground.hpp"

namespace ql_geodata::ground {
namespace {

namespace json = ql_base::json;
namespace geos = ql_base::geos;

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kEarthRadius = 6371000.0;
constexpr double kArcStep = 0.19634954084936207;  // a sixteenth of a half turn: 8 steps per quarter
constexpr double kPi = 3.141592653589793;

struct DistanceRow {
  std::string_view highway;
  double metres;
};

constexpr DistanceRow kDistances[] = {
    {"motorway", 9.0},     {"motorway_link", 5.0},  {"trunk", 7.0},       {"trunk_link", 4.5},
    {"primary", 6.0},      {"primary_link", 3.5},   {"secondary", 5.0},   {"secondary_link", 3.0},
    {"tertiary", 4.0},     {"tertiary_link", 2.5},  {"residential", 3.5}, {"living_street", 3.0},
    {"service", 2.5},      {"unclassified", 3.5},   {"pedestrian", 3.0},  {"footway", 1.5},
    {"cycleway", 2.0},     {"path", 1.5},           {"track", 2.0},
};

geos::Point project(const Frame& f, const geojson::Coord& c) noexcept {
  return {((c.x * kDegToRad - f.lambda0) * kEarthRadius) * f.c0, (c.y * kDegToRad - f.phi0) * kEarthRadius};
}

geojson::Coord unproject(const Frame& f, const geos::Point& p) noexcept {
  return {(p.x / (f.c0 * kEarthRadius) + f.lambda0) * kRadToDeg, (p.y / kEarthRadius + f.phi0) * kRadToDeg};
}

struct Segment {
  geos::Point a, b;
  double ux, uy;  // unit direction
  double len;
};

// Quadrilaterals along one line and wedges on the outer side of its turns, in metres.
void buffer_line(const Frame& frame, const geojson::LineString& line, double h, std::vector<geos::Polygon>& out) {
  std::vector<Segment> segments;
  segments.reserve(line.coords.size());
  geos::Point prev = project(frame, line.coords.front());
  for (std::size_t i = 1; i < line.coords.size(); ++i) {
    geos::Point next = project(frame, line.coords[i]);
    const double dx = next.x - prev.x;
    const double dy = next.y - prev.y;
    const double len = std::hypot(dx, dy);
    if (len != 0.0 && std::isfinite(len)) segments.push_back({prev, next, dx / len, dy / len, len});
    prev = next;
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    const double dx = s.b.x - s.a.x;
    const double dy = s.b.y - s.a.y;
    const double ox = -dy / s.len * h;
    const double oy = dx / s.len * h;
    geos::Polygon quad;
    quad.exterior = {{s.a.x - ox, s.a.y - oy},
                     {s.b.x - ox, s.b.y - oy},
                     {s.b.x + ox, s.b.y + oy},
                     {s.a.x + ox, s.a.y + oy},
                     {s.a.x - ox, s.a.y - oy}};
    out.push_back(std::move(quad));
    // The wedge at the turn into this segment follows it, so neighbours stay together.
    if (i == 0) continue;
    const Segment& s1 = segments[i - 1];
    const Segment& s2 = segments[i];
    const double w = s1.ux * s2.uy - s1.uy * s2.ux;
    if (w == 0.0) continue;
    const double sign = w > 0.0 ? -1.0 : 1.0;
    const double a1 = std::atan2(s1.ux * sign, -s1.uy * sign);
    const double a2 = std::atan2(s2.ux * sign, -s2.uy * sign);
    double sweep = a2 - a1;
    while (sweep > kPi) sweep -= 2.0 * kPi;
    while (sweep < -kPi) sweep += 2.0 * kPi;
    if (sweep == 0.0) continue;
    double steps = std::ceil(std::fabs(sweep) / kArcStep);
    if (!(steps >= 1.0)) steps = 1.0;
    const auto n = static_cast<std::size_t>(steps);
    const geos::Point v = s1.b;
    geos::Ring ring;
    ring.reserve(n + 3);
    ring.push_back(v);
    for (std::size_t k = 0; k <= n; ++k) {
      const double theta = (static_cast<double>(k) * sweep) / static_cast<double>(n) + a1;
      ring.push_back({v.x + h * std::cos(theta), v.y + h * std::sin(theta)});
    }
    if (sweep < 0.0) std::reverse(ring.begin(), ring.end());
    ring.push_back(ring.front());
    geos::Polygon wedge;
    wedge.exterior = std::move(ring);
    out.push_back(std::move(wedge));
  }
}

// Whether every position of the line lies on the globe and projects to finite metres: a line
// that does not is read as one the line reader refuses.
bool usable(const Frame& frame, const geojson::LineString& line) noexcept {
  for (const geojson::Coord& c : line.coords) {
    if (!on_globe(c)) return false;
    const geos::Point p = project(frame, c);
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  }
  return true;
}

// The road's lines, or none when the road is skipped. A geometry of another type gives no lines
// but keeps the road.
std::optional<std::vector<geojson::LineString>> road_lines(const json::Value& geometry, const Frame& frame) {
  const json::Value* coords = geometry.find("coordinates");
  if (!geometry.is_object() || !coords) return std::nullopt;
  const json::Value* type = geometry.find("type");
  std::vector<geojson::LineString> lines;
  if (!type || !type->is_string()) return lines;
  if (type->as_string() == "LineString") {
    auto line = geojson::parse_line(*coords);
    if (!line || !usable(frame, *line)) return std::nullopt;
    lines.push_back(std::move(*line));
  } else if (type->as_string() == "MultiLineString") {
    if (!coords->is_array()) return std::nullopt;
    lines.reserve(coords->as_array().size());
    for (const json::Value& member : coords->as_array()) {
      auto line = geojson::parse_line(member);
      if (!line || !usable(frame, *line)) return std::nullopt;
      lines.push_back(std::move(*line));
    }
  }
  return lines;
}

// The union of a road's pieces. A long line is united in runs of neighbouring pieces first (the
// pieces of one line overlap only their neighbours), then the runs together: the same region,
// without every overlay seeing pieces from the whole line. The runs are united on the pool, each
// alone, and taken in line order, so the result does not depend on the schedule.
geos::Result unite(const std::vector<geos::Polygon>& pieces) {
  constexpr std::size_t kRun = 32;
  if (pieces.size() <= 4 * kRun) return geos::union_all(pieces);
  const std::size_t count = (pieces.size() + kRun - 1) / kRun;
  std::vector<geos::Result> parts(count, std::unexpected(geos::Failure{}));
  ql_base::parallel::for_each_index(count, [&](std::size_t k) {
    const std::size_t start = k * kRun;
    const std::size_t end = std::min(pieces.size(), start + kRun);
    parts[k] = geos::union_all(std::span<const geos::Polygon>(pieces.data() + start, end - start));
  });
  std::vector<geos::Polygon> runs;
  for (geos::Result& part : parts) {
    if (!part) return std::move(part);
    for (geos::Polygon& p : *part) runs.push_back(std::move(p));
  }
  parts.clear();
  return geos::union_all(runs);
}

json::Value collection(json::Array features) {
  json::Object o;
  o.push_back({"type", json::Value(std::string("FeatureCollection"))});
  o.push_back({"features", json::Value(std::move(features))});
  return json::Value(std::move(o));
}

}  // namespace

Frame Frame::at(double origin_lon, double origin_lat) noexcept {
  Frame f;
  f.origin_lon = origin_lon;
  f.origin_lat = origin_lat;
  f.lambda0 = origin_lon * kDegToRad;
  f.phi0 = origin_lat * kDegToRad;
  f.c0 = std::cos(f.phi0);
  return f;
}

double buffer_distance(std::optional<std::string_view> highway) noexcept {
  if (highway)
    for (const DistanceRow& row : kDistances)
      if (row.highway == *highway) return row.metres;
  return 3.5;
}

std::expected<std::optional<std::string_view>, GroundError> text_property(const json::Value* properties,
                                                                         std::string_view key,
                                                                         std::string_view id_text) {
  if (!properties || !properties->is_object()) return std::nullopt;
  const json::Value* v = properties->find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return std::string_view(v->as_string());
  return std::unexpected(GroundError::road_property(std::string(id_text), std::string(key)));
}

std::expected<json::Object, GroundError> road_layers(std::span<const json::Value> features, const Frame& frame) {
  // A road as the first pass reads it: everything but its polygons.
  struct Plan {
    const json::Value* id;
    std::string material;
    std::string_view highway;  // empty when the road has none
    double h;
    std::vector<geojson::LineString> lines;
    json::Value geometry;  // written by the second pass
  };
  // First pass, in input order: which roads stand and what they carry. A property of the wrong
  // type ends the call here, before any polygon is made.
  std::vector<Plan> plans;
  plans.reserve(features.size());
  for (const json::Value& road : features) {
    if (!road.is_object()) continue;
    const json::Value* geometry = road.find("geometry");
    if (!geometry || geometry->is_null()) continue;
    auto lines = road_lines(*geometry, frame);
    if (!lines) continue;

    const json::Value* id = road.find("id");
    std::string id_text;
    if (id) id_text = id->is_string() ? id->as_string() : json::to_plain(*id);

    const json::Value* properties = road.find("properties");
    auto surface = text_property(properties, "surface", id_text);
    if (!surface) return std::unexpected(std::move(surface.error()));
    std::string material = (*surface && !(*surface)->empty()) ? ql_base::unicode::to_lower(**surface) : "asphalt";
    auto highway = text_property(properties, "highway", id_text);
    if (!highway) return std::unexpected(std::move(highway.error()));
    plans.push_back({id, std::move(material), highway->value_or(std::string_view()), buffer_distance(*highway),
                     std::move(*lines), json::Value()});
  }

  // Second pass: each road's buffers united and written, every road alone on the pool. A road's
  // polygons depend on that road only, so the schedule changes nothing.
  ql_base::parallel::for_each_index(plans.size(), [&](std::size_t i) {
    Plan& plan = plans[i];
    std::vector<geos::Polygon> pieces;
    for (const geojson::LineString& line : plan.lines) buffer_line(frame, line, plan.h, pieces);
    plan.lines = {};
    std::vector<geojson::Polygon> polygons;
    if (!pieces.empty()) {
      // A union the library refuses leaves the road without polygons; the feature still stands.
      auto united = unite(pieces);
      pieces = {};
      if (united) {
        polygons.reserve(united->size());
        auto ring_back = [&](const geos::Ring& ring) {
          geojson::LineString out;
          out.coords.reserve(ring.size());
          for (const geos::Point& p : ring) out.coords.push_back(unproject(frame, p));
          return out;
        };
        for (const geos::Polygon& p : *united) {
          geojson::Polygon g;
          g.exterior = ring_back(p.exterior);
          g.interiors.reserve(p.holes.size());
          for (const geos::Ring& hole : p.holes) g.interiors.push_back(ring_back(hole));
          polygons.push_back(std::move(g));
        }
      }
    }
    plan.geometry = geojson::geometry_value(polygons);
  });

  json::Array asphalt, concrete;
  for (Plan& plan : plans) {
    json::Object feature;
    feature.reserve(4);
    feature.push_back({"type", json::Value(std::string("Feature"))});
    feature.push_back({"id", plan.id ? *plan.id : json::Value(std::string())});
    feature.push_back({"geometry", std::move(plan.geometry)});
    json::Object props;
    props.reserve(2);
    const bool is_concrete = plan.material == "concrete";
    props.push_back({"surface", json::Value(std::move(plan.material))});
    props.push_back({"highway", json::Value(std::string(plan.highway))});
    feature.push_back({"properties", json::Value(std::move(props))});
    (is_concrete ? concrete : asphalt).push_back(json::Value(std::move(feature)));
  }
  json::Object layers;
  layers.push_back({"asphalt", collection(std::move(asphalt))});
  layers.push_back({"concrete", collection(std::move(concrete))});
  return layers;
}

}  // namespace ql_geodata::ground
