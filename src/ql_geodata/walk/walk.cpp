/*
 * Builds the walk graph document from two feature-collection texts. The connectors text is
 * streamed feature by feature into a lookup from string id to longitude/latitude. The segments
 * text is streamed next, and split cuts each walkable LineString segment at its listed connectors
 * into edges whose two ends are in that lookup. After the checks, every edge's points and ends are
 * projected into a flat metre frame around the origin. Nodes are numbered by first appearance, and
 * nodes, edges and counts are written as one JSON text.
 */
#include "ql_geodata/walk/walk.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/pull_value.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geodata/walk/linref.hpp"
#include "ql_geodata/walk/split.hpp"

namespace ql_geodata::walk {
namespace {

namespace json = ql_base::json;
using linref::Position;

// Degrees to radians and a mean Earth radius in metres, the two constants of the flat projection
// in Frame.
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kEarthRadius = 6371000.0;

// Road classes that yield edges; a segment whose `class` is any other string, or is not a string,
// is skipped whole.
constexpr std::array<std::string_view, 14> kWalkable = {
    "footway", "pedestrian", "path",         "steps",    "cycleway",  "living_street", "residential",
    "service", "track",      "unclassified", "tertiary", "secondary", "primary",       "trunk"};

// Exact, case-sensitive match by a linear scan, so "Footway" is not walkable.
bool walkable(std::string_view road_class) {
  for (auto c : kWalkable)
    if (c == road_class) return true;
  return false;
}

std::string shape_error(std::string_view which) {
  return std::string(which) + " input must be a FeatureCollection object with a `features` array";
}

// Longitude/latitude of a position element, when it is an array whose first two are numbers.
std::optional<Position> position_of(const json::Value& v) {
  // Extra elements such as an altitude are ignored; a non-array, fewer than two elements or a
  // non-number in the first two gives nothing, and the caller drops that position.
  if (!v.is_array()) return std::nullopt;
  const auto& a = v.as_array();
  if (a.size() < 2 || !a[0].is_number() || !a[1].is_number()) return std::nullopt;
  return Position{a[0].to_double(), a[1].to_double()};
}

// One connector feature into the lookup, when it passes every test.
void add_connector(const json::Value& f, split::ConnectorLookup& lookup) {
  if (!f.is_object()) return;
  const json::Value* id = nullptr;
  const json::Value* properties = nullptr;
  const json::Value* geometry = nullptr;
  for (const auto& m : f.as_object()) {
    if (m.key == "id") id = &m.value;
    else if (m.key == "properties") properties = &m.value;
    else if (m.key == "geometry") geometry = &m.value;
  }
  // `properties.id` is consulted only when there is no top-level `id` member, so a top-level id
  // that is not a string rejects the feature instead of falling back.
  if (!id && properties) id = properties->find("id");
  if (!id) return;
  if (!geometry || !geometry->is_object()) return;
  const json::Value* type = geometry->find("type");
  if (!type || !type->is_string() || type->as_string() != "Point") return;
  // Only non-empty string ids enter the lookup; a segment reference with a non-string id matches
  // only when its printed text equals one of these ids.
  if (!id->is_string() || id->as_string().empty()) return;
  const json::Value* coords = geometry->find("coordinates");
  if (!coords) return;
  auto pos = position_of(*coords);
  if (!pos) return;
  // A repeated id keeps the last feature's point.
  lookup.insert_or_assign(id->as_string(), *pos);
}

// A FeatureCollection read without a tree of the whole: each element of `features` is read into a
// value of its own, handed to `each` and freed. A repeated `features` key counts in its last
// occurrence, as the tree reader keeps it: `reset` drops what the earlier one gave.
struct Collection {
  // `shape_ok` stays true when `features` is absent, and `raw` counts every element read, usable
  // or not.
  bool shape_ok = true;
  std::size_t raw = 0;
};

template <class Reset, class Each>
std::expected<Collection, json::Error> stream_features(std::string_view text, Reset&& reset, Each&& each) {
  json::PullReader r(text);
  Collection c;
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  // A top level that is not an object is a shape failure, but it is still read through, so a
  // syntax error in it is reported as a reading error instead.
  if (*next != json::Next::Object) {
    c.shape_ok = false;
    if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
  } else {
    if (auto e = r.begin_object(); !e) return std::unexpected(std::move(e.error()));
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key != "features") {
        if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
        continue;
      }
      // A later `features` key starts over: the callback's state and the count are dropped.
      reset();
      c.raw = 0;
      auto kind = r.peek();
      if (!kind) return std::unexpected(std::move(kind.error()));
      if (*kind != json::Next::Array) {
        // A null `features` counts as an empty collection; any other non-array is a shape failure
        // unless a later `features` array replaces it.
        c.shape_ok = *kind == json::Next::Null;
        if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
        continue;
      }
      c.shape_ok = true;
      if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // Each element is read whole into its own value, which is freed at the end of the
        // iteration, so memory follows the largest feature, not the whole document.
        auto v = json::read_value(r);
        if (!v) return std::unexpected(std::move(v.error()));
        each(*v);
        ++c.raw;
      }
    }
  }
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return c;
}

// The view points into the feature's value, which lives only for the current callback;
// split_segments copies it into the edge before that value is freed.
std::string_view surface_of(const json::Value* s) {
  if (!s) return {};
  if (s->is_string()) return s->as_string();
  if (s->is_object()) {
    const json::Value* v = s->find("value");
    if (v && v->is_string()) return v->as_string();
  }
  return {};
}

// `line` is a buffer the caller reuses across segments; its contents matter only during this call.
void edges_of_segment(const json::Value& f, const split::ConnectorLookup& lookup, std::vector<Position>& line,
                      std::vector<split::Edge>& edges) {
  if (!f.is_object()) return;
  const json::Value* properties = nullptr;
  const json::Value* geometry = nullptr;
  for (const auto& m : f.as_object()) {
    if (m.key == "properties") properties = &m.value;
    else if (m.key == "geometry") geometry = &m.value;
  }
  if (!properties || !properties->is_object()) return;
  const json::Value* road_class = nullptr;
  const json::Value* surface = nullptr;
  const json::Value* connectors = nullptr;
  for (const auto& m : properties->as_object()) {
    if (m.key == "class") road_class = &m.value;
    else if (m.key == "road_surface") surface = &m.value;
    else if (m.key == "connectors") connectors = &m.value;
  }
  // A segment without a walkable string class, a LineString geometry or two usable points adds
  // nothing and is not reported.
  if (!road_class || !road_class->is_string() || !walkable(road_class->as_string())) return;
  if (!geometry || !geometry->is_object()) return;
  const json::Value* type = geometry->find("type");
  if (!type || !type->is_string() || type->as_string() != "LineString") return;
  const json::Value* coords = geometry->find("coordinates");
  if (!coords || !coords->is_array() || coords->as_array().size() < 2) return;
  line.clear();
  // Unusable coordinates are dropped and the rest kept in order, so [[0,0],"x",[1,1]] becomes two
  // points; the check below still needs two.
  for (const json::Value& p : coords->as_array())
    if (auto pos = position_of(p)) line.push_back(*pos);
  if (line.size() < 2) return;
  std::vector<split::ConnectorRef> refs = split::parse_connector_refs(connectors);
  // Fewer than two references cannot bound any cut.
  if (refs.size() < 2) return;
  split::sort_by_at(refs);
  split::split_segments(refs, line, lookup, road_class->as_string(), surface_of(surface), edges);
}

// Hash of an ordered pair of views, mixing the second hash with a fixed constant and shifts of the
// first so that (a, b) and (b, a) hash apart; the caller orders each pair first.
struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(p.first);
    const std::size_t b = std::hash<std::string_view>{}(p.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// JSON has no NaN or infinity, so a non-finite value, such as a huge coordinate yields after
// projection, is written as null.
void push_number(std::string& out, double x) {
  if (std::isfinite(x)) ql_base::numtext::push_rendered(out, x);
  else out += "null";
}

// Equirectangular frame: x east and y north in metres from the origin, with east distances scaled
// by the cosine of the origin's latitude. With the origin at (0, 0), the point (0.001, 0) lands at
// x ≈ 111.19 m; at origin latitude 60 the same step gives about 55.6 m.
struct Frame {
  double lon0;
  double lat0;
  double cos_lat0;

  Position project(const Position& p) const noexcept {
    return {((p.x * kDegToRad - lon0) * kEarthRadius) * cos_lat0, (p.y * kDegToRad - lat0) * kEarthRadius};
  }
};

}  // namespace

std::expected<std::string, std::string> build_walk_graph(std::string_view segments_text,
                                                         std::string_view connectors_text, double origin_lon,
                                                         double origin_lat, double walk_speed_kph) {
  // The connectors are streamed first, as the segments' cuts need their lookup; the failures are
  // still reported in the call's order: the segments' reading, the connectors' reading, the origin,
  // the speed, then each document's shape.
  split::ConnectorLookup lookup;
  // The connectors are streamed first because every segment's cut needs the finished lookup.
  auto connectors = stream_features(connectors_text, [&] { lookup.clear(); },
                                    [&](const json::Value& f) { add_connector(f, lookup); });
  std::vector<split::Edge> edges;
  std::vector<Position> line;
  // Segments are still read when the connectors failed, against whatever lookup was left; the
  // connectors' error is then returned below, so those edges are discarded.
  auto segments = stream_features(segments_text, [&] { edges.clear(); },
                                  [&](const json::Value& f) { edges_of_segment(f, lookup, line, edges); });
  if (!segments) return std::unexpected(segments.error().message());
  if (!connectors) return std::unexpected(connectors.error().message());

  // Checked only after both readings, so a malformed document reports its reading error even when
  // the origin is also bad.
  if (!std::isfinite(origin_lon) || !std::isfinite(origin_lat)) {
    std::string m = "walk graph origin must be a finite lon/lat pair, got (";
    ql_base::numtext::push_plain_decimal(m, origin_lon);
    m += ", ";
    ql_base::numtext::push_plain_decimal(m, origin_lat);
    m += ")";
    return std::unexpected(std::move(m));
  }
  if (!std::isfinite(walk_speed_kph)) {
    std::string m = "walk speed must be a finite km/h value, got ";
    ql_base::numtext::push_plain_decimal(m, walk_speed_kph);
    return std::unexpected(std::move(m));
  }
  if (!segments->shape_ok) return std::unexpected(shape_error("segment"));
  if (!connectors->shape_ok) return std::unexpected(shape_error("connector"));

  // lon0 and lat0 are kept in radians because project subtracts them from points already
  // converted.
  const Frame frame{origin_lon * kDegToRad, origin_lat * kDegToRad, std::cos(origin_lat * kDegToRad)};
  // km/h to m/s: 5 km/h gives 5000 / 3600 ≈ 1.389 m/s, so a 100 m edge takes about 72 s.
  const double speed_ms = (walk_speed_kph * 1000.0) / 3600.0;

  // Nodes in order of first appearance; the unordered pairs of the edges' ends.
  std::unordered_map<std::string_view, std::size_t> node_index;
  // node_index, node_order and pairs hold views into the edges' strings, so `edges` must not
  // change while they are used.
  std::vector<std::string_view> node_order;
  std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash> pairs;
  node_index.reserve(edges.size() * 2);
  pairs.reserve(edges.size());

  std::string out;
  out.reserve(256 + edges.size() * 160);
  std::string edges_text;
  edges_text.reserve(edges.size() * 160);
  std::string nodes_text;
  bool first_node = true;
  // Adds a node once, on its first appearance; find cannot miss, since the lookup is complete
  // before any segment is read and split_segments emits only edges whose two ids it contains.
  auto add_node = [&](std::string_view id) {
    if (!node_index.try_emplace(id, node_order.size()).second) return;
    node_order.push_back(id);
    const Position p = frame.project(lookup.find(id)->second);
    if (!first_node) nodes_text.push_back(',');
    first_node = false;
    json::push_string(nodes_text, id);
    nodes_text += ":{\"x\":";
    push_number(nodes_text, p.x);
    nodes_text += ",\"y\":";
    push_number(nodes_text, p.y);
    nodes_text.push_back('}');
  };

  std::vector<Position> projected;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const split::Edge& e = edges[i];
    add_node(e.from);
    add_node(e.to);
    // The projected points feed both the length and the written coordinates, so the two agree.
    projected.clear();
    for (const Position& p : e.coordinates) projected.push_back(frame.project(p));
    const double len = linref::length(projected);
    // A zero or negative speed passes the finiteness check and gives a travel time of 0 instead of
    // a division by zero or a negative time.
    const double travel_time = speed_ms > 0.0 ? len / speed_ms : 0.0;
    const std::string_view a = e.from, b = e.to;
    // Ends are ordered lexicographically so A→B and B→A count as one pair, while both edges stay
    // in the output.
    pairs.insert(a <= b ? std::pair{a, b} : std::pair{b, a});

    if (i) edges_text.push_back(',');
    edges_text += "{\"from\":";
    json::push_string(edges_text, e.from);
    edges_text += ",\"to\":";
    json::push_string(edges_text, e.to);
    edges_text += ",\"length\":";
    push_number(edges_text, len);
    edges_text += ",\"travel_time\":";
    push_number(edges_text, travel_time);
    edges_text += ",\"road_class\":";
    json::push_string(edges_text, e.road_class);
    edges_text += ",\"surface\":";
    json::push_string(edges_text, e.surface);
    edges_text += ",\"coordinates\":[";
    for (std::size_t k = 0; k < projected.size(); ++k) {
      if (k) edges_text.push_back(',');
      edges_text.push_back('[');
      push_number(edges_text, projected[k].x);
      edges_text.push_back(',');
      push_number(edges_text, projected[k].y);
      edges_text.push_back(']');
    }
    edges_text += "]}";
  }

  // Nodes are written as an object keyed by id in first-appearance order; node_index keeps each
  // key to one occurrence.
  out += "{\"nodes\":{";
  out += nodes_text;
  out += "},\"edges\":[";
  out += edges_text;
  out += "],\"metadata\":{\"raw_segments\":";
  ql_base::numtext::push_u64(out, segments->raw);
  out += ",\"raw_connectors\":";
  ql_base::numtext::push_u64(out, connectors->raw);
  out += ",\"reachable_connectors\":";
  // The lookup's size counts every distinct usable connector, whether an edge reaches it or not.
  ql_base::numtext::push_u64(out, lookup.size());
  out += ",\"edges\":";
  ql_base::numtext::push_u64(out, edges.size());
  out += ",\"distinct_pairs\":";
  ql_base::numtext::push_u64(out, pairs.size());
  out += ",\"nodes\":";
  ql_base::numtext::push_u64(out, node_order.size());
  out += ",\"walk_speed_kph\":";
  // Speed and origin were checked finite, so they are rendered without the null fallback.
  ql_base::numtext::push_rendered(out, walk_speed_kph);
  out += ",\"origin\":[";
  ql_base::numtext::push_rendered(out, origin_lon);
  out.push_back(',');
  ql_base::numtext::push_rendered(out, origin_lat);
  out += "]}}";
  return out;
}

}  // namespace ql_geodata::walk
