// Map areas to ground classes: clipped to the tile's box, classified by their map tags, and the
// soil and vegetation cut back under streets and water. Everything here is in degrees.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ql_base/geos/geos.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_base/unicode/unicode.hpp"
#include "ql_geodata/geojson/reader.hpp"
#include "ql_geodata/geojson/writer.hpp"
#include "ql_geodata/ground/ground.hpp"

namespace ql_geodata::ground {
namespace {

namespace json = ql_base::json;
namespace geos = ql_base::geos;

// Copies the coordinates one by one, in order; a ring that is open stays open.
geos::Ring to_ring(const geojson::LineString& line) {
  geos::Ring r;
  r.reserve(line.coords.size());
  for (const geojson::Coord& c : line.coords) r.push_back({c.x, c.y});
  return r;
}

geojson::LineString from_ring(const geos::Ring& ring) {
  geojson::LineString l;
  l.coords.reserve(ring.size());
  for (const geos::Point& p : ring) l.coords.push_back({p.x, p.y});
  return l;
}

std::vector<geos::Polygon> to_geos(std::span<const geojson::Polygon> polygons) {
  std::vector<geos::Polygon> out;
  out.reserve(polygons.size());
  for (const geojson::Polygon& p : polygons) {
    geos::Polygon g;
    g.exterior = to_ring(p.exterior);
    g.holes.reserve(p.interiors.size());
    for (const geojson::LineString& h : p.interiors) g.holes.push_back(to_ring(h));
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<geojson::Polygon> from_geos(std::span<const geos::Polygon> polygons) {
  std::vector<geojson::Polygon> out;
  out.reserve(polygons.size());
  for (const geos::Polygon& p : polygons) {
    geojson::Polygon g;
    g.exterior = from_ring(p.exterior);
    g.interiors.reserve(p.holes.size());
    for (const geos::Ring& h : p.holes) g.interiors.push_back(from_ring(h));
    out.push_back(std::move(g));
  }
  return out;
}

// The feature with its "geometry" member (kept in its place) replaced.
json::Value with_geometry(const json::Value& feature, json::Value geometry) {
  // Every other member is copied, and all members keep their order; callers pass features that
  // have a geometry member.
  json::Object o;
  o.reserve(feature.as_object().size());
  for (const json::Member& m : feature.as_object()) {
    if (m.key == "geometry")
      o.push_back({m.key, std::move(geometry)});
    else
      o.push_back(m);
  }
  return json::Value(std::move(o));
}

bool is_polygon_type(const json::Value& geometry) {
  const json::Value* type = geometry.find("type");
  // A missing or non-string type answers false rather than failing.
  return type && type->is_string() && (type->as_string() == "Polygon" || type->as_string() == "MultiPolygon");
}

std::string_view string_or_empty(const json::Value* v) {
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

// Lookups go through contains after lowercasing, and the entries are lowercase, so tag values
// match regardless of their case.
constexpr std::string_view kUseConcrete[] = {"port",    "plaza",      "retail",    "quarry",    "railway",
                                             "garages", "industrial", "commercial", "pedestrian"};
constexpr std::string_view kUseAsphalt[] = {"parking"};
constexpr std::string_view kUseSoil[] = {"farmland", "farmyard", "brownfield", "construction"};
constexpr std::string_view kUseVegetation[] = {
    "tee",        "park",          "wood",           "green",          "pitch",
    "scrub",      "heath",         "grass",          "garden",         "nordic",
    "forest",     "meadow",        "fairway",        "orchard",        "dog_park",
    "cemetery",   "downhill",      "vineyard",       "flowerbed",      "grassland",
    "allotments", "playground",    "grave_yard",     "greenfield",     "village_green",
    "plant_nursery", "nature_reserve", "recreation_ground", "greenhouse_horticulture", "species_management_area"};
constexpr std::string_view kCoverVegetation[] = {"moss", "grass", "shrub", "forest"};
constexpr std::string_view kCoverSoil[] = {"sand", "bare_ground"};
constexpr std::string_view kCoverWater[] = {"ice", "snow", "wetland"};
constexpr std::string_view kStreets[] = {"motorway",      "motorway_link",  "trunk",        "trunk_link",
                                         "primary",       "primary_link",   "secondary",    "secondary_link",
                                         "tertiary",      "tertiary_link",  "residential",  "living_street",
                                         "unclassified",  "service"};

template <std::size_t N>
bool contains(const std::string_view (&table)[N], std::string_view text) {
  // A linear search, which is enough for tables of a few dozen entries.
  return std::find(std::begin(table), std::end(table), text) != std::end(table);
}

// Any readable geometry as the shape the polygon tests take.
void add_to_shape(const geojson::Geometry& g, geos::Shape& shape) {
  // Points, lines and polygons each go to their own list in the shape; nothing is converted to a
  // polygon.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, geojson::Point>) {
          shape.points.push_back({v.coord.x, v.coord.y});
        } else if constexpr (std::is_same_v<T, geojson::LineString>) {
          shape.lines.push_back(to_ring(v));
        } else if constexpr (std::is_same_v<T, geojson::MultiPoint>) {
          for (const geojson::Coord& c : v.points) shape.points.push_back({c.x, c.y});
        } else if constexpr (std::is_same_v<T, geojson::MultiLineString>) {
          for (const geojson::LineString& l : v.lines) shape.lines.push_back(to_ring(l));
        } else if constexpr (std::is_same_v<T, geojson::MultiPolygon>) {
          auto polys = to_geos(v.polygons);
          for (geos::Polygon& p : polys) shape.polygons.push_back(std::move(p));
        } else {
          // The only alternative left is a GeometryCollection, whose members are added recursively
          // into the same shape.
          for (const geojson::Geometry& member : v.geometries) add_to_shape(member, shape);
        }
      },
      g.value);
}

// Shoelace formula; the index wraps from the last coordinate to the first, so a closed ring's
// repeated endpoint adds a zero term. The square (0,0),(1,0),(1,1),(0,1) sums to 2, giving area 1;
// the absolute value ignores winding.
double ring_area(const geojson::LineString& ring) noexcept {
  const auto& c = ring.coords;
  // Fewer than three positions enclose no area.
  if (c.size() < 3) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    const geojson::Coord& a = c[i];
    const geojson::Coord& b = c[(i + 1) % c.size()];
    sum += a.x * b.y - b.x * a.y;
  }
  return std::fabs(sum / 2.0);
}

bool line_on_globe(const geojson::LineString& line) noexcept {
  for (const geojson::Coord& c : line.coords)
    if (!on_globe(c)) return false;
  return true;
}

}  // namespace

// Bounds are inclusive; a NaN fails every comparison, so it counts as off the globe.
bool on_globe(const geojson::Coord& c) noexcept { return c.x >= -180.0 && c.x <= 180.0 && c.y >= -90.0 && c.y <= 90.0; }

// Holes are checked as well as exteriors; an empty list is on the globe.
bool on_globe(std::span<const geojson::Polygon> polygons) noexcept {
  for (const geojson::Polygon& p : polygons) {
    if (!line_on_globe(p.exterior)) return false;
    for (const geojson::LineString& h : p.interiors)
      if (!line_on_globe(h)) return false;
  }
  return true;
}

bool on_globe(const geojson::Geometry& g) noexcept {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, geojson::Point>) {
          return on_globe(v.coord);
        } else if constexpr (std::is_same_v<T, geojson::LineString>) {
          return line_on_globe(v);
        } else if constexpr (std::is_same_v<T, geojson::MultiPoint>) {
          for (const geojson::Coord& c : v.points)
            if (!on_globe(c)) return false;
          return true;
        } else if constexpr (std::is_same_v<T, geojson::MultiLineString>) {
          for (const geojson::LineString& l : v.lines)
            if (!line_on_globe(l)) return false;
          return true;
        } else if constexpr (std::is_same_v<T, geojson::MultiPolygon>) {
          return on_globe(v.polygons);
        } else {
          for (const geojson::Geometry& member : v.geometries)
            if (!on_globe(member)) return false;
          return true;
        }
      },
      g.value);
}

namespace clip {

// Orders each axis first, so a box given with its corners swapped still yields a proper rectangle;
// the ring is closed by repeating its first corner.
std::array<std::array<double, 2>, 5> window(const Box& box) noexcept {
  const double x0 = std::min(box[0], box[2]), x1 = std::max(box[0], box[2]);
  const double y0 = std::min(box[1], box[3]), y1 = std::max(box[1], box[3]);
  return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}};
}

// None drops the feature; otherwise the feature comes back unchanged, or with its polygons cut to
// the box.
std::optional<json::Value> clip_feature(const json::Value& feature, const Box& box) {
  if (!feature.is_object()) return std::nullopt;
  const json::Value* geometry = feature.find("geometry");
  // A feature without geometry, or with a null one, is dropped.
  if (!geometry || geometry->is_null()) return std::nullopt;
  // Features whose geometry is not a polygon are kept whole, without any clipping.
  if (!geometry->is_object() || !is_polygon_type(*geometry)) return feature;

  auto polygons = geojson::parse_polygons(*geometry);
  // Polygons that cannot be read, or that have a position outside the globe's bounds, are dropped.
  if (!polygons || !on_globe(*polygons)) return std::nullopt;
  // Bounds of the exterior rings only, since the holes lie inside them.
  double ex0 = INFINITY, ey0 = INFINITY, ex1 = -INFINITY, ey1 = -INFINITY;
  bool any = false;
  for (const geojson::Polygon& p : *polygons)
    for (const geojson::Coord& c : p.exterior.coords) {
      any = true;
      ex0 = std::min(ex0, c.x);
      ey0 = std::min(ey0, c.y);
      ex1 = std::max(ex1, c.x);
      ey1 = std::max(ey1, c.y);
    }
  // Polygons with no exterior positions at all are dropped.
  if (!any) return std::nullopt;
  // Disjoint when the box lies wholly left of, below, right of or above the bounds; here the box
  // is used as given, min x first.
  if (box[0] > ex1 || box[1] > ey1 || box[2] < ex0 || box[3] < ey0) return std::nullopt;
  // Wholly inside the box: kept as it is, with no call into the geometry library.
  if (box[0] <= ex0 && box[1] <= ey0 && ex1 <= box[2] && ey1 <= box[3]) return feature;

  const auto corners = window(box);
  geos::Polygon win;
  for (const auto& c : corners) win.exterior.push_back({c[0], c[1]});
  auto subject = to_geos(*polygons);
  // The feature's polygons are intersected with the one-polygon window.
  auto cut = geos::intersection(subject, std::span<const geos::Polygon>(&win, 1));
  // A clip the library refuses keeps the feature as read rather than losing it.
  if (!cut) return feature;
  // No overlap left after the clip: the feature is dropped.
  if (cut->empty()) return std::nullopt;
  auto pieces = from_geos(*cut);
  // One piece is written as a Polygon and several as a MultiPolygon, in the feature's original
  // geometry slot.
  return with_geometry(feature, geojson::geometry_value(pieces));
}

}  // namespace clip

namespace classify {

std::optional<std::string_view> land_use_material(std::string_view text) {
  // Lowercased first, so the lookup ignores case; tables are tried in the order written and the
  // first hit wins.
  const std::string lowered = ql_base::unicode::to_lower(text);
  if (contains(kUseConcrete, lowered)) return "concrete";
  if (contains(kUseAsphalt, lowered)) return "asphalt";
  if (contains(kUseSoil, lowered)) return "soil";
  if (contains(kUseVegetation, lowered)) return "vegetation";
  return std::nullopt;
}

std::optional<std::string_view> land_cover_material(std::string_view text) {
  const std::string lowered = ql_base::unicode::to_lower(text);
  if (contains(kCoverVegetation, lowered)) return "vegetation";
  if (contains(kCoverSoil, lowered)) return "soil";
  if (contains(kCoverWater, lowered)) return "water";
  return std::nullopt;
}

bool is_street(std::string_view text) { return contains(kStreets, ql_base::unicode::to_lower(text)); }

}  // namespace classify

// Classifies by properties.overture_type: water is always water, land_use goes by its class and
// land_cover by its subtype; any other type, or a missing one, gives none.
std::optional<std::string_view> overture_material(const json::Value& feature) {
  const json::Value* properties = feature.find("properties");
  if (!properties || !properties->is_object()) return std::nullopt;
  const json::Value* type = properties->find("overture_type");
  if (!type || !type->is_string()) return std::nullopt;
  const std::string& t = type->as_string();
  if (t == "water") return "water";
  if (t == "land_use") return classify::land_use_material(string_or_empty(properties->find("class")));
  if (t == "land_cover") {
    const json::Value* cartography = properties->find("cartography");
    const json::Value* max_zoom = cartography ? cartography->find("max_zoom") : nullptr;
    // A numeric max_zoom below 8, such as 7, leaves the cover unclassified; 8, a missing value or
    // a non-number lets the subtype decide.
    if (max_zoom && max_zoom->is_number() && max_zoom->to_double() < 8.0) return std::nullopt;
    return classify::land_cover_material(string_or_empty(properties->find("subtype")));
  }
  return std::nullopt;
}

namespace carve {

// Each polygon's exterior area minus its holes, made positive and summed, in square degrees.
double planar_area(std::span<const geojson::Polygon> polygons) noexcept {
  double total = 0.0;
  for (const geojson::Polygon& p : polygons) {
    double a = ring_area(p.exterior);
    for (const geojson::LineString& h : p.interiors) a -= ring_area(h);
    total += std::fabs(a);
  }
  return total;
}

namespace {

// Points into the document: the features array of the first member named `name`, or null when that
// member is not an object or has no features array.
json::Array* layer_features(json::Value& document, std::string_view name) {
  if (!document.is_object()) return nullptr;
  for (json::Member& m : document.as_object()) {
    if (m.key != name) continue;
    if (!m.value.is_object()) return nullptr;
    for (json::Member& inner : m.value.as_object())
      if (inner.key == "features") return inner.value.is_array() ? &inner.value.as_array() : nullptr;
    return nullptr;
  }
  return nullptr;
}

// Appends to out; non-polygon or unreadable geometry adds nothing, and the globe bounds are not
// checked here.
void add_polygons(const json::Value& feature, std::vector<geos::Polygon>& out) {
  const json::Value* geometry = feature.find("geometry");
  if (!geometry || !is_polygon_type(*geometry)) return;
  auto polygons = geojson::parse_polygons(*geometry);
  if (!polygons) return;
  for (geos::Polygon& p : to_geos(*polygons)) out.push_back(std::move(p));
}

// What the cut does to one feature.
enum class Cut : std::uint8_t { Keep, Drop, Replace };

// The cut of one feature; for Replace, `replaced` receives the feature with its new geometry.
Cut carve_one(const json::Value& feature, const geos::PreparedPolygons& cutter, json::Value& replaced) {
  // Non-objects, features without geometry, and geometry that is unreadable or off the globe are
  // kept unchanged.
  if (!feature.is_object()) return Cut::Keep;
  const json::Value* geometry = feature.find("geometry");
  if (!geometry) return Cut::Keep;
  auto read = geojson::parse_geometry(*geometry);
  if (!read || !on_globe(*read)) return Cut::Keep;
  geos::Shape shape;
  // Polygon features lose the part under the cutter; geometry of any other kind is dropped whole
  // once it touches the cutter.
  if (const auto* mp = std::get_if<geojson::MultiPolygon>(&read->value)) {
    shape.polygons = to_geos(mp->polygons);
    auto meets = cutter.intersects(shape);
    // A test the library fails, like no contact at all, keeps the feature.
    if (!meets || !*meets) return Cut::Keep;
    auto rest = cutter.subtract_from(shape.polygons);
    if (!rest) return Cut::Keep;
    // Nothing left after the subtraction: the feature is dropped.
    if (rest->empty()) return Cut::Drop;
    auto pieces = from_geos(*rest);
    const double before = planar_area(mp->polygons);
    const double after = planar_area(pieces);
    // A loss of at most a billionth of the area keeps the original geometry: with an area of 1.0
    // the loss must exceed 1e-9 to replace it; a feature of zero area is always kept.
    if (before * 1e-9 >= before - after) return Cut::Keep;
    replaced = with_geometry(feature, geojson::geometry_value(pieces));
    return Cut::Replace;
  }
  add_to_shape(*read, shape);
  auto meets = cutter.intersects(shape);
  // A failed test keeps the feature, like no contact.
  if (meets && *meets) return Cut::Drop;
  return Cut::Keep;
}

// How many prepared copies of the cutting set the features are shared out to: each copy belongs
// to the pool thread that works through its run of features, and each costs a preparation and
// memory near the set's own, so a run must be long enough to pay for it and the copies together
// stay within a few tens of megabytes. Inside a task of the pool (the rectangles of an area are
// composed side by side) the threads are busy already: one run, no copy.
std::size_t carve_runs(std::size_t features, std::span<const geos::Polygon> cutter) {
  // Runs are sized so each has at least 64 features and all copies together hold at most 2^22
  // points.
  constexpr std::size_t kFeaturesPerRun = 64;
  constexpr std::size_t kPointsOfAllCopies = std::size_t{1} << 22;
  if (ql_base::parallel::in_task()) return 1;
  std::size_t points = 0;
  for (const geos::Polygon& p : cutter) {
    points += p.exterior.size();
    for (const geos::Ring& r : p.holes) points += r.size();
  }
  // With 8 threads, 1000 features and a cutter of 1,000,000 points: min(8, 15) = 8 runs, then
  // min(8, 4) = 4.
  std::size_t runs = std::min(ql_base::parallel::concurrency(), features / kFeaturesPerRun);
  // An empty cutter would divide by zero, so its count is skipped; fewer than 64 features give 0,
  // which the max raises to 1.
  if (points > 0) runs = std::min(runs, kPointsOfAllCopies / points);
  return std::max<std::size_t>(runs, 1);
}

}  // namespace

// The union is made only once, by whichever call comes first, and the other callers wait for it;
// every later call returns that union and ignores its own argument.
const geos::Result& StreetCut::united(std::span<const geos::Polygon> streets) {
  std::call_once(once_, [&] { united_.emplace(geos::union_all(streets)); });
  return *united_;
}

void carve_streets_and_water(json::Value& document, StreetCut* shared, std::size_t area_concrete) {
  // Only soil and vegetation are ever cut: without a feature there, no union is needed.
  bool any = false;
  // Only soil and vegetation are cut, so a tile with neither skips the union entirely.
  for (std::string_view layer : {std::string_view("vegetation"), std::string_view("soil")})
    if (const json::Array* features = layer_features(document, layer)) any = any || !features->empty();
  if (!any) return;

  // Water polygons are gathered first, then street areas from asphalt and concrete.
  std::vector<geos::Polygon> cutting;
  if (const json::Array* water = layer_features(document, "water"))
    for (const json::Value& f : *water) add_polygons(f, cutting);
  // Whether the tile cuts with polygons of its own: water, or a street area among its concrete
  // area features (those come before the shared roads' concrete features).
  bool own_cutters = !cutting.empty();
  for (std::string_view layer : {std::string_view("asphalt"), std::string_view("concrete")}) {
    const json::Array* features = layer_features(document, layer);
    if (!features) continue;
    // Only the first area_concrete concrete features count as the tile's own; asphalt contributes
    // none.
    const std::size_t areas = layer == "concrete" ? std::min(area_concrete, features->size()) : 0;
    for (std::size_t i = 0; i < features->size(); ++i) {
      const json::Value& f = (*features)[i];
      const json::Value* properties = f.find("properties");
      const json::Value* highway = properties ? properties->find("highway") : nullptr;
      // Only features whose highway tag names a street from the table cut the ground; other
      // asphalt and concrete stay out of the set.
      if (!classify::is_street(string_or_empty(highway))) continue;
      const std::size_t before = cutting.size();
      add_polygons(f, cutting);
      // Counted only when the feature actually added a polygon.
      if (i < areas && cutting.size() > before) own_cutters = true;
    }
  }
  // Nothing to cut with: the layers stay as they are.
  if (cutting.empty()) return;
  // Without cutters of the tile's own, the cutting polygons are the shared roads' streets alone,
  // whose union is made once for all tiles that have those roads; any other tile unites its whole
  // set itself, as a tile composed alone does. A union or preparation the library refuses leaves
  // the layers as they are.
  geos::Result own;
  const geos::Result* united = &own;
  // The shared union is taken only when the set is the shared streets alone; otherwise this tile
  // unites its own set.
  if (shared && !own_cutters)
    united = &shared->united(cutting);
  else
    own = geos::union_all(cutting);
  // A refused union leaves every layer unchanged.
  if (!*united) return;
  std::vector<json::Array*> layers;
  std::vector<const json::Value*> features;
  for (std::string_view layer : {std::string_view("vegetation"), std::string_view("soil")}) {
    json::Array* list = layer_features(document, layer);
    if (!list) continue;
    layers.push_back(list);
    // Flattened vegetation first, then soil; the rebuild at the end walks the same layers in the
    // same order, so each feature's index lines up with its cut.
    for (const json::Value& f : *list) features.push_back(&f);
  }
  // A preparation the library refuses leaves the layers as they are.
  auto cutter = geos::PreparedPolygons::make(**united);
  if (!cutter) return;
  // Replaced entries are filled only for features cut to Replace; the others stay default.
  std::vector<Cut> cuts(features.size(), Cut::Keep);
  std::vector<json::Value> replaced(features.size());
  const std::size_t runs = carve_runs(features.size(), **united);
  if (runs == 1) {
    for (std::size_t i = 0; i < features.size(); ++i) cuts[i] = carve_one(*features[i], *cutter, replaced[i]);
  } else {
    // The features are cut in runs on the pool, each run against its own twin of the cutting set
    // (the set belongs to the thread that made it); a feature's cut depends on that feature and
    // the set alone, so the runs change nothing.
    std::atomic<bool> refused{false};
    ql_base::parallel::for_each_index(runs, [&](std::size_t k) {
      // Contiguous slices that cover every feature once: 1000 features in 4 runs give run 1 the
      // features from 250 to 500.
      const std::size_t begin = features.size() * k / runs, end = features.size() * (k + 1) / runs;
      // The twin is made inside the task, so it belongs to the thread that runs this slice.
      auto twin = cutter->twin(**united);
      if (!twin) {
        // Any refused twin leaves every layer unchanged, even the runs that finished.
        refused.store(true, std::memory_order_relaxed);
        return;
      }
      for (std::size_t i = begin; i < end; ++i) cuts[i] = carve_one(*features[i], *twin, replaced[i]);
    });
    if (refused.load()) return;
  }
  // i follows the flattened order from above across both layers.
  std::size_t i = 0;
  for (json::Array* list : layers) {
    json::Array kept;
    kept.reserve(list->size());
    for (json::Value& f : *list) {
      switch (cuts[i]) {
        case Cut::Keep:
          // Moving out of the list is fine: the whole list is replaced once the loop over it ends.
          kept.push_back(std::move(f));
          break;
        case Cut::Replace:
          kept.push_back(std::move(replaced[i]));
          break;
        // A dropped feature is simply left out of the rebuilt list.
        case Cut::Drop:
          break;
      }
      ++i;
    }
    *list = std::move(kept);
  }
}

}  // namespace carve

}  // namespace ql_geodata::ground
