/*
 * Reads GeoJSON polygon coordinates into oriented rings and extrudes each polygon into a closed
 * prism appended to a shared mesh. polygon_rings picks the polygons of a Polygon or MultiPolygon
 * and hands each one's coordinates to rings_of, which checks positions, drops a repeated closing
 * vertex, skips short rings and orients them. append_prism then projects the rings through the
 * local frame and triangulates the cap with earcut, using hole start offsets. It writes the bottom
 * cap, the top cap and one quad per ring edge, with every index offset by the vertices already in
 * the mesh.
 */
#include "ql_geo/extrude/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ql_geo/earcut/earcut.hpp"

namespace ql_geo::extrude::mesh {

namespace {

using ql_base::json::Value;

// Null when the type member is absent or not a string, so callers treat both cases as a geometry
// with no polygons.
const std::string* type_of(const Value& geometry) {
  const Value* t = geometry.find("type");
  return t != nullptr && t->is_string() ? &t->as_string() : nullptr;
}

// Twice the signed area on longitude and latitude; positive counter-clockwise.
double signed_area(const Ring& r) {
  // Shoelace sum with wraparound: for (0,0),(1,0),(1,1),(0,1) the terms are 0, 1, 1 and 0, giving
  // 2, which is twice the unit square's area.
  double sum = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const Position& p = r[i];
    const Position& q = r[i + 1 == r.size() ? 0 : i + 1];
    sum += p.lon * q.lat - q.lon * p.lat;
  }
  return sum;
}

// Room for `more` items; geometric growth, so a mesh that many features add to stays linear.
template <typename T>
void grow(std::vector<T>& v, std::size_t more) {
  const std::size_t need = v.size() + more;
  // Doubling capacity when short means many prisms appended to one mesh reallocate a logarithmic
  // number of times, not once per call.
  if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
}

}  // namespace

std::optional<Rings> rings_of(const Value& coordinates) {
  // Every ring is checked to be an array before any is parsed, and empty coordinates yield no
  // polygon.
  if (!coordinates.is_array() || coordinates.as_array().empty()) return std::nullopt;
  for (const Value& ring : coordinates.as_array())
    if (!ring.is_array()) return std::nullopt;
  Rings rings;
  for (const Value& ring_value : coordinates.as_array()) {
    Ring ring;
    ring.reserve(ring_value.as_array().size());
    for (const Value& position : ring_value.as_array()) {
      // One malformed, short or non-finite position rejects the whole polygon, not just its ring;
      // members after lon and lat are ignored.
      if (!position.is_array() || position.as_array().size() < 2) return std::nullopt;
      const Value& lon = position.as_array()[0];
      const Value& lat = position.as_array()[1];
      if (!lon.is_number() || !lat.is_number()) return std::nullopt;
      const double x = lon.to_double(), y = lat.to_double();
      if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
      ring.push_back({x, y});
    }
    if (ring.size() >= 2 && ring.back().lon == ring.front().lon && ring.back().lat == ring.front().lat)
      ring.pop_back();
    // The first ring that survives becomes the outer ring, so if the first ring collapses below
    // three vertices the next ring takes its place.
    if (ring.size() < 3) continue;
    const double area = signed_area(ring);
    const bool outer = rings.empty();
    // The outer ring is made counter-clockwise and holes clockwise; a zero-area ring keeps its
    // order.
    if ((outer && area < 0) || (!outer && area > 0)) std::reverse(ring.begin(), ring.end());
    rings.push_back(std::move(ring));
  }
  if (rings.empty()) return std::nullopt;
  return rings;
}

std::vector<Rings> polygon_rings(const Value& geometry) {
  std::vector<Rings> out;
  if (!geometry.is_object()) return out;
  const std::string* type = type_of(geometry);
  const Value* coordinates = geometry.find("coordinates");
  if (type == nullptr || coordinates == nullptr) return out;
  if (*type == "Polygon") {
    if (auto r = rings_of(*coordinates)) out.push_back(std::move(*r));
  } else if (*type == "MultiPolygon") {
    if (!coordinates->is_array()) return out;
    for (const Value& member : coordinates->as_array())
      if (auto r = rings_of(member)) out.push_back(std::move(*r));
  }
  return out;
}

std::optional<std::string> append_prism(Mesh& mesh, const Rings& rings, const project::LocalFrame& frame, double h) {
  std::size_t n = 0;
  for (const Ring& r : rings) n += r.size();
  // n counts vertices over all rings; n >= 3 past this point guarantees at least one ring, so
  // rings.size() - 1 below cannot wrap.
  if (n < 3) return std::string(kTooFewPositions);
  std::vector<double> xy;
  xy.reserve(2 * n);
  std::vector<std::uint32_t> hole_starts;
  hole_starts.reserve(rings.size() - 1);
  for (std::size_t k = 0; k < rings.size(); ++k) {
    // A hole's start is the index of its first vertex in the flattened xy list.
    if (k > 0) hole_starts.push_back(static_cast<std::uint32_t>(xy.size() / 2));
    for (const Position& p : rings[k]) {
      const auto [x, y] = frame.project(p.lon, p.lat);
      if (!std::isfinite(x) || !std::isfinite(y)) return std::string(kNotFiniteInFrame);
      xy.push_back(x);
      xy.push_back(y);
    }
  }
  auto triangles = earcut::triangulate(xy, hole_starts);
  if (!triangles) {
    if (triangles.error() == earcut::Failure::BadLayout) return std::string(kTriangulationFailed);
    return earcut::describe(triangles.error(), n);
  }

  // The mesh's current vertex count; every index written below is offset by it.
  const std::size_t base = mesh.coordinates.size() / 3;
  // 2N cap vertices and 4N wall vertices; the mesh's indices are 32-bit.
  if (base + 6 * n > std::numeric_limits<std::uint32_t>::max()) return std::string(kTriangulationFailed);
  // Rounds the triangle index count down to whole triples, so a trailing partial triple is
  // dropped.
  const std::size_t whole = triangles->size() / 3 * 3;
  grow(mesh.coordinates, 18 * n);
  // Two caps take 2 * whole indices and the walls take six per edge, two triangles each.
  grow(mesh.indices, 2 * whole + 6 * n);

  const auto B = static_cast<std::uint32_t>(base);
  // The top cap is written in reverse, so input vertex a lands at base + 2n - 1 - a; with n = 4
  // and base 0, T = 7 and vertex 0's top copy is index 7.
  const auto T = static_cast<std::uint32_t>(base + 2 * n - 1);
  for (std::size_t v = 0; v < n; ++v) mesh.coordinates.insert(mesh.coordinates.end(), {xy[2 * v], xy[2 * v + 1], 0.0});
  for (std::size_t v = n; v-- > 0;) mesh.coordinates.insert(mesh.coordinates.end(), {xy[2 * v], xy[2 * v + 1], h});
  for (std::size_t t = 0; t < whole; t += 3) {
    const std::uint32_t a = (*triangles)[t], b = (*triangles)[t + 1], c = (*triangles)[t + 2];
    // The bottom cap's triangles are reversed so it winds opposite to the top cap.
    mesh.indices.insert(mesh.indices.end(), {B + c, B + b, B + a});
    mesh.indices.insert(mesh.indices.end(), {T - a, T - b, T - c});
  }
  std::size_t start = 0;
  for (const Ring& r : rings) {
    for (std::size_t k = 0; k < r.size(); ++k) {
      // The last vertex's edge wraps to the ring's first vertex; each edge gets four fresh
      // vertices, bottom u, bottom w, top u, top w, split into two triangles.
      const std::size_t u = start + k, w = start + (k + 1 == r.size() ? 0 : k + 1);
      const auto E = static_cast<std::uint32_t>(mesh.coordinates.size() / 3);
      mesh.coordinates.insert(mesh.coordinates.end(), {xy[2 * u], xy[2 * u + 1], 0.0, xy[2 * w], xy[2 * w + 1], 0.0,
                                                       xy[2 * u], xy[2 * u + 1], h, xy[2 * w], xy[2 * w + 1], h});
      mesh.indices.insert(mesh.indices.end(), {E, E + 1, E + 2, E + 1, E + 3, E + 2});
    }
    start += r.size();
  }
  // No text means the prism was appended.
  return std::nullopt;
}

}  // namespace ql_geo::extrude::mesh
