/*
 * Reads a city registry and GeoJSON outlines, and answers three overlay questions: which registry
 * boxes overlap an area, whether an area meets a city outline, and whether a point is strictly
 * inside one. Registry records may be objects or fixed-order arrays; a record that does not read
 * is skipped, while a malformed top level fails. Outlines are parsed, turned into closed-ring
 * polygons by collect_polygons, and then tested either through geos::intersects or through the
 * exact orientation test behind ring_position. Errors are carried as OverlayError and turned into
 * message strings only at the public entry points that take text.
 */
#include "ql_geodata/overlay/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geodata::overlay {
namespace {

namespace json = ql_base::json;
namespace geos = ql_base::geos;

// A string or null member; absent counts as null. False when the member has another type.
bool optional_text(const json::Value* v, std::optional<std::string>& out) {
  // Absent and null both end as no value; only a string sets one.
  if (!v || v->is_null()) {
    out.reset();
    return true;
  }
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

// Unlike optional_text, null or absence fails here.
bool required_text(const json::Value* v, std::string& out) {
  if (!v || !v->is_string()) return false;
  out = v->as_string();
  return true;
}

// Demands exactly four numbers but checks neither their order nor finiteness; bbox_candidates
// later writes a non-finite value as null.
bool read_box(const json::Value* v, std::array<double, 4>& out) {
  if (!v || !v->is_array() || v->as_array().size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const json::Value& n = v->as_array()[i];
    if (!n.is_number()) return false;
    out[i] = n.to_double();
  }
  return true;
}

// Absent layers fail, and with them the whole record. An object may omit any member, since each
// one missing reads as null, while the array form must hold exactly three values.
std::optional<OverlayLayers> read_layers(const json::Value* v) {
  if (!v) return std::nullopt;
  OverlayLayers l;
  if (v->is_object()) {
    if (!optional_text(v->find("buildings"), l.buildings) || !optional_text(v->find("ground"), l.ground) ||
        !optional_text(v->find("trees_overlay"), l.trees_overlay))
      return std::nullopt;
    return l;
  }
  if (v->is_array() && v->as_array().size() == 3) {
    const json::Array& a = v->as_array();
    if (!optional_text(&a[0], l.buildings) || !optional_text(&a[1], l.ground) ||
        !optional_text(&a[2], l.trees_overlay))
      return std::nullopt;
    return l;
  }
  return std::nullopt;
}

void push_optional(std::string& out, const std::optional<std::string>& s) {
  if (s)
    json::push_string(out, *s);
  else
    out += "null";
}

// The sign of ax*by − ax*cy − cx*by − ay*bx + ay*cx + cy*bx computed exactly: each product split
// into its rounded value and exact error, and the twelve terms summed as a floating-point
// expansion, whose largest component carries the sign.
int orientation(double ax, double ay, double bx, double by, double cx, double cy) noexcept {
  // Used only when a product overflows, where the exact expansion cannot be built.
  const double approx = (ax - cx) * (by - cy) - (ay - cy) * (bx - cx);
  // Expanding (ax−cx)(by−cy) − (ay−cy)(bx−cx) gives these six products once the two cx·cy terms
  // cancel.
  const double products[6][2] = {{ax, by}, {-ax, cy}, {-cx, by}, {-ay, bx}, {ay, cx}, {cy, bx}};
  double terms[12];
  for (int k = 0; k < 6; ++k) {
    const double p = products[k][0] * products[k][1];
    if (!std::isfinite(p)) return approx > 0 ? 1 : approx < 0 ? -1 : 0;
    terms[2 * k] = p;
    // fma returns the exact rounding error of the product, so p plus this term equals the true
    // product.
    terms[2 * k + 1] = std::fma(products[k][0], products[k][1], -p);
  }
  // Grow an expansion term by term (each step exact: two-sum).
  double e[24];
  // Each term adds at most one component, so m never exceeds twelve and e has room to spare;
  // components stay ordered by increasing magnitude.
  int m = 0;
  for (double t : terms) {
    double q = t;
    int out = 0;
    for (int j = 0; j < m; ++j) {
      // Two-sum: s is the rounded sum and err the exact remainder, so q + e[j] equals s + err with
      // nothing lost; zero remainders are dropped to keep the expansion short.
      const double s = q + e[j];
      const double bv = s - q;
      const double err = (q - (s - bv)) + (e[j] - bv);
      if (err != 0.0) e[out++] = err;
      q = s;
    }
    if (q != 0.0) e[out++] = q;
    m = out;
  }
  if (m == 0) return 0;
  // The last component has the largest magnitude and outweighs all the others together, so its
  // sign is the sign of the exact sum.
  return e[m - 1] > 0 ? 1 : -1;
}

// 1 inside, 0 on the ring, -1 outside (crossing parity, exact orientation).
int ring_position(const geos::Ring& ring, double x, double y) noexcept {
  bool inside = false;
  for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
    const geos::Point& a = ring[i];
    const geos::Point& b = ring[i + 1];
    // An edge wholly above or below the point neither crosses its ray nor carries it.
    if ((a.y > y && b.y > y) || (a.y < y && b.y < y)) continue;
    // Positive when the point lies left of the directed edge a→b, zero when the three are
    // collinear, compared exactly.
    const int o = orientation(a.x, a.y, b.x, b.y, x, y);
    // Collinear and within the edge's box means the point lies on the edge, whatever the parity so
    // far.
    if (o == 0 && x >= std::min(a.x, b.x) && x <= std::max(a.x, b.x) && y >= std::min(a.y, b.y) &&
        y <= std::max(a.y, b.y))
      return 0;
    // Half-open rule: an upward edge counts when a.y ≤ y < b.y with the point to its left, a
    // downward one when b.y ≤ y < a.y with the point to its right, so a vertex at height y is
    // counted once, not twice.
    if (a.y <= y && b.y > y && o > 0) inside = !inside;
    if (b.y <= y && a.y > y && o < 0) inside = !inside;
  }
  return inside ? 1 : -1;
}

// Parse faults and outline faults alike come back as message strings.
std::expected<std::vector<Polygon>, std::string> outline_of(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().message());
  auto polygons = collect_polygons(*doc);
  if (!polygons) return std::unexpected(polygons.error().message());
  return std::move(*polygons);
}

}  // namespace

std::string OverlayError::message() const {
  switch (kind_) {
    case Kind::CitiesNotArray: return "`cities` is present but is not a JSON array";
    case Kind::RegistryMalformed: return "sources.json registry malformed: " + detail_;
    case Kind::NoPolygon: return "polygon GeoJSON has no usable Polygon/MultiPolygon geometry";
    case Kind::OutlineMalformed: return "polygon GeoJSON malformed: " + detail_;
    case Kind::ReversedBox: return "invalid bbox: min_lon > max_lon or min_lat > max_lat";
  }
  return {};
}

// The array form reads, in order, id, source_key, bbox, polygon_url and layers. id and polygon_url
// must be strings, source_key may be null or absent, and any failure rejects the record.
std::optional<City> read_city(const json::Value& record) {
  City c;
  const json::Value *id, *source_key, *bbox, *url, *layers;
  if (record.is_object()) {
    id = record.find("id");
    source_key = record.find("source_key");
    bbox = record.find("bbox");
    url = record.find("polygon_url");
    layers = record.find("layers");
  } else if (record.is_array() && record.as_array().size() == 5) {
    const json::Array& a = record.as_array();
    id = &a[0], source_key = &a[1], bbox = &a[2], url = &a[3], layers = &a[4];
  } else {
    return std::nullopt;
  }
  if (!required_text(id, c.id) || !optional_text(source_key, c.source_key) || !read_box(bbox, c.bbox) ||
      !required_text(url, c.polygon_url))
    return std::nullopt;
  auto l = read_layers(layers);
  if (!l) return std::nullopt;
  c.layers = std::move(*l);
  return c;
}

// A non-object document fails, an absent or null `cities` gives an empty registry, and invalid
// records are dropped without an error.
std::expected<SourcesRegistry, OverlayError> read_registry(const json::Value& document) {
  if (!document.is_object()) return std::unexpected(OverlayError::registry_malformed("top-level sources.json is not an object"));
  SourcesRegistry reg;
  const json::Value* cities = document.find("cities");
  if (!cities || cities->is_null()) return reg;
  if (!cities->is_array()) return std::unexpected(OverlayError::cities_not_array());
  reg.cities.reserve(cities->as_array().size());
  for (const json::Value& record : cities->as_array())
    if (auto c = read_city(record)) reg.cities.push_back(std::move(*c));
  return reg;
}

std::expected<std::string, std::string> bbox_candidates(std::string_view sources_json, double west, double south,
                                                        double east, double north) {
  auto doc = json::parse(sources_json);
  if (!doc) return std::unexpected(doc.error().message());
  auto reg = read_registry(*doc);
  if (!reg) return std::unexpected(reg.error().message());
  std::string out = "[";
  bool first = true;
  for (const City& c : reg->cities) {
    const auto& b = c.bbox;
    // Closed intervals on both axes, so boxes that only touch count: a city at [0,0,1,1] matches
    // an area with west = 1. A NaN bound fails every comparison and excludes the city.
    if (!(b[0] <= east && b[2] >= west && b[1] <= north && b[3] >= south)) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    json::push_string(out, c.id);
    out += ",\"source_key\":";
    push_optional(out, c.source_key);
    out += ",\"bbox\":[";
    for (std::size_t i = 0; i < 4; ++i) {
      if (i) out += ',';
      // JSON has no infinities or NaN, so such bounds are written as null.
      if (std::isfinite(b[i]))
        ql_base::numtext::push_rendered(out, b[i]);
      else
        out += "null";
    }
    out += "],\"polygon_url\":";
    json::push_string(out, c.polygon_url);
    out += ",\"layers\":{\"buildings\":";
    push_optional(out, c.layers.buildings);
    out += ",\"ground\":";
    push_optional(out, c.layers.ground);
    out += ",\"trees_overlay\":";
    push_optional(out, c.layers.trees_overlay);
    out += "}}";
  }
  out += ']';
  return out;
}

// The first ring is the exterior and the rest are holes; numbers after the second in a position
// are ignored, and a ring whose first and last points differ gets its first point appended.
std::optional<Polygon> value_to_polygon(const json::Value& coordinates) {
  if (!coordinates.is_array() || coordinates.as_array().empty()) return std::nullopt;
  Polygon p;
  bool exterior = true;
  for (const json::Value& ring_value : coordinates.as_array()) {
    if (!ring_value.is_array()) return std::nullopt;
    geos::Ring ring;
    ring.reserve(ring_value.as_array().size() + 1);
    for (const json::Value& pos : ring_value.as_array()) {
      if (!pos.is_array() || pos.as_array().size() < 2) return std::nullopt;
      const json::Value& x = pos.as_array()[0];
      const json::Value& y = pos.as_array()[1];
      if (!x.is_number() || !y.is_number()) return std::nullopt;
      ring.push_back({x.to_double(), y.to_double()});
    }
    if (!ring.empty() && !(ring.front() == ring.back())) ring.push_back(ring.front());
    if (exterior)
      p.exterior = std::move(ring);
    else
      p.holes.push_back(std::move(ring));
    exterior = false;
  }
  return p;
}

// A missing or non-string type, or a type other than Polygon and MultiPolygon, succeeds and adds
// nothing; only a bad Polygon or MultiPolygon fails.
std::expected<void, OverlayError> push_geometry(const json::Value& geometry, std::vector<Polygon>& out) {
  const json::Value* type = geometry.find("type");
  if (!type || !type->is_string()) return {};
  const std::string& t = type->as_string();
  if (t != "Polygon" && t != "MultiPolygon") return {};
  const json::Value* coords = geometry.find("coordinates");
  if (!coords) return std::unexpected(OverlayError::outline_malformed(t + " has no coordinates"));
  if (t == "Polygon") {
    auto p = value_to_polygon(*coords);
    if (!p) return std::unexpected(OverlayError::outline_malformed("malformed Polygon coordinates"));
    out.push_back(std::move(*p));
    return {};
  }
  // An empty MultiPolygon array adds nothing and succeeds, which collect_polygons may then report
  // as NoPolygon.
  if (!coords->is_array()) return std::unexpected(OverlayError::outline_malformed("MultiPolygon coordinates not an array"));
  for (const json::Value& member : coords->as_array()) {
    auto p = value_to_polygon(member);
    if (!p) return std::unexpected(OverlayError::outline_malformed("malformed MultiPolygon member"));
    out.push_back(std::move(*p));
  }
  return {};
}

// A Feature must have a geometry, features of a collection without one are skipped, and any other
// value is read as a bare geometry; the first malformed geometry stops the whole read.
std::expected<std::vector<Polygon>, OverlayError> collect_polygons(const json::Value& outline) {
  std::vector<Polygon> out;
  const json::Value* type = outline.find("type");
  const std::string_view t = type && type->is_string() ? std::string_view(type->as_string()) : std::string_view();
  if (type && type->is_string() && t == "Feature") {
    const json::Value* geometry = outline.find("geometry");
    if (!geometry) return std::unexpected(OverlayError::outline_malformed("Feature has no geometry"));
    if (auto e = push_geometry(*geometry, out); !e) return std::unexpected(std::move(e.error()));
  } else if (type && type->is_string() && t == "FeatureCollection") {
    const json::Value* features = outline.find("features");
    if (!features || !features->is_array())
      return std::unexpected(OverlayError::outline_malformed("FeatureCollection has no features"));
    for (const json::Value& f : features->as_array()) {
      const json::Value* geometry = f.find("geometry");
      if (!geometry) continue;
      if (auto e = push_geometry(*geometry, out); !e) return std::unexpected(std::move(e.error()));
    }
  } else {
    if (auto e = push_geometry(outline, out); !e) return std::unexpected(std::move(e.error()));
  }
  // Valid input whose geometries are all of other types ends here as NoPolygon.
  if (out.empty()) return std::unexpected(OverlayError::no_polygon());
  return out;
}

std::expected<bool, std::string> aoi_intersects_polygon(std::string_view polygon_geojson, double west, double south,
                                                        double east, double north) {
  auto doc = json::parse(polygon_geojson);
  // The text is parsed before the bounds are checked, so a JSON fault is reported ahead of a
  // reversed box.
  if (!doc) return std::unexpected(doc.error().message());
  // NaN bounds pass this check and then meet nothing.
  if (west > east || south > north) return std::unexpected(OverlayError::reversed_box().message());
  auto polygons = collect_polygons(*doc);
  if (!polygons) return std::unexpected(polygons.error().message());
  geos::Shape aoi;
  // Only the exact equality of bounds selects the point or segment form.
  if (west == east || south == north) {
    // A box without area is the segment (or point) it has shrunk to.
    if (west == east && south == north)
      aoi.points.push_back({west, south});
    else
      aoi.lines.push_back({{west, south}, {east, north}});
  } else {
    geos::Polygon rect;
    // A closed ring running counter-clockwise from the south-east corner.
    rect.exterior = {{east, south}, {east, north}, {west, north}, {west, south}, {east, south}};
    aoi.polygons.push_back(std::move(rect));
  }
  for (const Polygon& p : *polygons) {
    // Each polygon is tested alone and the loop stops at the first hit; a call that fails counts
    // as no hit.
    auto hit = geos::intersects(aoi, std::span<const Polygon>(&p, 1));
    if (hit && *hit) return true;
  }
  return false;
}

// An empty exterior contains nothing. A point on the exterior, inside any hole or on a hole's edge
// is not inside.
bool point_strictly_inside(const Polygon& polygon, double x, double y) noexcept {
  if (polygon.exterior.empty()) return false;
  if (ring_position(polygon.exterior, x, y) != 1) return false;
  for (const geos::Ring& hole : polygon.holes)
    if (ring_position(hole, x, y) != -1) return false;
  return true;
}

// True as soon as any polygon holds the point strictly; a point on a boundary does not count.
std::expected<bool, std::string> point_in_polygon(std::string_view polygon_geojson, double lon, double lat) {
  auto polygons = outline_of(polygon_geojson);
  if (!polygons) return std::unexpected(std::move(polygons.error()));
  for (const Polygon& p : *polygons)
    if (point_strictly_inside(p, lon, lat)) return true;
  return false;
}

}  // namespace ql_geodata::overlay
