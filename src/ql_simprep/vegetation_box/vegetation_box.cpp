/*
 * Turns tree entries into fixed-size box meshes in a tile's metre frame. trees_to_boxes first
 * derives the frame origin from the tile centre and joins the terrain sheets into one sampled
 * mesh. It then places each entry, either by projecting a point feature given in degrees or by
 * taking the plan centre of a mesh given in metres. Each box is seated on the sampled terrain
 * height, and the outcome is counted in the report. Any entry that cannot be placed fails the
 * whole run, and entries whose ids are already present are listed instead of boxed.
 */
#include "ql_simprep/vegetation_box/vegetation_box.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include <fast_float/fast_float.h>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/terrain_sample/terrain_mesh.hpp"

namespace ql_simprep::vegetation_box {

namespace {

namespace json = ql_base::json;
using vegetation::CorruptInstances;
using vegetation::VegetationError;
using vegetation_mesh::VegetationMesh;

constexpr double kDegree = 0.017453292519943295;
constexpr double kEarthRadius = 6371000.0;
// The origin is set 256 m south-west of the centre at a flat 111320 m per degree; the latitude
// step is the double nearest to -256 / 111320.
constexpr double kSouthStep = -0.0022996766079770034;
constexpr double kMetresPerDegree = 111320.0;
constexpr double kHalfTile = 256.0;
constexpr double kTile = 512.0;
constexpr double kHalfWidth = 0.9;
constexpr double kHeight = 3.5;

// Twelve triangles over the eight corners that box writes: indices 0 to 3 are the base at z, and 4
// to 7 are the top at z + kHeight.
constexpr std::uint32_t kFaces[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                         {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// After ASCII whitespace is trimmed, the text must be read whole by fast_float. One leading "+" is
// dropped, but a sign right after it (as in "+-1") is refused, since fast_float would accept the
// '-'. Any trailing character makes the text fail.
std::optional<double> numeric_text(std::string_view t) {
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::nullopt;
  }
  // The reader would take "nan(...)" payloads; a number text never holds one.
  if (t.empty() || t.find('(') != std::string_view::npos) return std::nullopt;
  double x = 0;
  const auto r = fast_float::from_chars(t.data(), t.data() + t.size(), x, fast_float::chars_format::general);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return x;
}

// (longitude, latitude) of a value whose /geometry/coordinates holds two numbers first.
std::optional<std::pair<double, double>> point_form(const json::Value& value) {
  const json::Value* geometry = value.find("geometry");
  const json::Value* coordinates = geometry ? geometry->find("coordinates") : nullptr;
  if (!coordinates || !coordinates->is_array() || coordinates->as_array().size() < 2) return std::nullopt;
  auto lon = number_or_numeric_text(coordinates->as_array()[0]);
  auto lat = number_or_numeric_text(coordinates->as_array()[1]);
  if (!lon || !lat) return std::nullopt;
  return std::pair{*lon, *lat};
}

// Centre of the plan box of a flat x, y, z coordinate list; NaN on an axis with a NaN value.
std::optional<std::pair<double, double>> mesh_form(const json::Value& value) {
  const json::Value* coordinates = value.find("coordinates");
  if (!coordinates || !coordinates->is_array()) return std::nullopt;
  const json::Array& c = coordinates->as_array();
  if (c.size() < 3 || c.size() % 3 != 0) return std::nullopt;
  // fmin and fmax ignore a NaN operand, so a NaN would never show in lo or hi. It is tracked per
  // axis and forces that axis's centre to NaN, which trees_to_boxes then refuses. Example: x
  // values 2 and 10 give a centre of 6.
  double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
  bool nan[2] = {false, false};
  for (std::size_t v = 0; v < c.size(); v += 3)
    for (int a = 0; a < 2; ++a) {
      // Only x and y of each vertex are read, so z entries are never parsed and need not be
      // numeric.
      auto x = number_or_numeric_text(c[v + static_cast<std::size_t>(a)]);
      if (!x) return std::nullopt;
      if (std::isnan(*x)) nan[a] = true;
      lo[a] = std::fmin(lo[a], *x);
      hi[a] = std::fmax(hi[a], *x);
    }
  const double cx = nan[0] ? NAN : (lo[0] + hi[0]) * 0.5;
  const double cy = nan[1] ? NAN : (lo[1] + hi[1]) * 0.5;
  return std::pair{cx, cy};
}

VegetationError corrupt(std::string message) { return CorruptInstances{std::move(message)}; }

// Each corner is 0.9 m from the centre on x and y. ordinal, the entry's index among all entries
// including skipped ones, becomes mesh_id.
VegetationMesh box(std::string_view id, double x, double y, double z, std::uint64_t ordinal) {
  VegetationMesh m;
  m.id = std::string(id);
  const double x0 = x - kHalfWidth, x1 = x + kHalfWidth, y0 = y - kHalfWidth, y1 = y + kHalfWidth, z1 = z + kHeight;
  m.coordinates = {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z},
                   {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}};
  m.faces.reserve(12);
  for (const auto& f : kFaces) m.faces.push_back({f[0], f[1], f[2]});
  m.mesh_id = static_cast<std::int64_t>(ordinal);
  return m;
}

// The sheets in name order joined into one coordinate list and one index list, each sheet only
// while its joined indices still fit in 32 bits.
struct JoinedTerrain {
  std::vector<double> coordinates;
  std::vector<std::uint32_t> indices;
};

JoinedTerrain join(const terrain::TerrainGroup& group) {
  JoinedTerrain j;
  std::uint64_t before = 0;
  // std::map iterates by name, so the joined order is by sheet name. Each sheet's indices are
  // shifted by the vertices joined before it: after a first sheet of 4 vertices, the second
  // sheet's index 0 becomes 4.
  for (const auto& [name, sheet] : group.sheets) {
    if (sheet.coordinates.empty() || sheet.indices.empty()) continue;
    const std::uint64_t vertices = sheet.coordinates.size() / 3;
    // A sheet that would push the vertex count past 2^32 is skipped whole, and later smaller
    // sheets can still join. At exactly 2^32 vertices the largest index is 2^32 − 1, which still
    // fits the cast below.
    if (before + vertices > std::uint64_t{1} << 32) continue;
    j.coordinates.insert(j.coordinates.end(), sheet.coordinates.begin(), sheet.coordinates.end());
    const auto base = static_cast<std::uint32_t>(before);
    for (std::uint32_t i : sheet.indices) j.indices.push_back(i + base);
    before += vertices;
  }
  return j;
}

}  // namespace

std::optional<double> number_or_numeric_text(const json::Value& value) {
  if (value.is_number()) return value.to_double();
  if (value.is_string()) return numeric_text(value.as_string());
  return std::nullopt;
}

std::expected<TreeBoxes, VegetationError> trees_to_boxes(std::span<const TreeEntry> entries,
                                                         const std::optional<terrain::TerrainGroup>& terrain,
                                                         const std::unordered_set<std::string_view>* present_ids,
                                                         double longitude, double latitude) {
  // The longitude step below divides by the cosine of the latitude, so that cosine must be finite
  // and away from zero.
  if (!std::isfinite(longitude) || !std::isfinite(latitude) || std::fabs(std::cos(latitude * kDegree)) <= 1e-12) {
    std::string m = "cannot box " + std::to_string(entries.size()) + " tree(s): the payload's (longitude, latitude) (";
    ql_base::numtext::push_short_float(m, longitude);
    m += ", ";
    ql_base::numtext::push_short_float(m, latitude);
    m += ") gives no usable local frame origin (non-finite, or within 0.000000000001 of a pole)";
    return std::unexpected(corrupt(std::move(m)));
  }
  // The origin lies 256 m south and west of the centre. At latitude 0 the longitude step is 256 /
  // 111320 degrees, about 0.0023. c0 is taken at the origin's latitude, not the centre's.
  const double lat0 = latitude + kSouthStep;
  const double lon0 = longitude + (-kHalfTile / (std::cos(latitude * kDegree) * kMetresPerDegree));
  const double c0 = std::cos(lat0 * kDegree);

  // The joined lists stay alive as long as the terrain index that views them.
  JoinedTerrain joined;
  std::optional<ql_geo::terrain_sample::TerrainMesh> ground;
  if (terrain) {
    joined = join(*terrain);
    // No index is built when every sheet was skipped or empty, and every box then stands at z = 0.
    if (!joined.coordinates.empty() && !joined.indices.empty())
      ground = ql_geo::terrain_sample::TerrainMesh::create(joined.coordinates, joined.indices);
  }

  TreeBoxes out;
  out.report.trees = entries.size();
  for (std::size_t ordinal = 0; ordinal < entries.size(); ++ordinal) {
    const TreeEntry& e = entries[ordinal];
    double x, y;
    if (auto p = point_form(*e.value)) {
      // The projection uses a sphere of radius 6371000 m, so one degree of latitude is about
      // 111195 m here, and longitude degrees are shortened by c0.
      x = (p->first - lon0) * kDegree * kEarthRadius * c0;
      y = (p->second - lat0) * kDegree * kEarthRadius;
    } else if (auto c = mesh_form(*e.value)) {
      x = c->first;
      y = c->second;
    } else {
      return std::unexpected(corrupt("vegetation entry " + ql_base::debug_quote::quoted(e.id) +
                                     " is neither a Point Feature with numeric [lon, lat] coordinates nor a mesh "
                                     "with numeric coordinates, so it cannot be placed as a box"));
    }
    if (!std::isfinite(x) || !std::isfinite(y)) {
      std::string m = "vegetation entry " + ql_base::debug_quote::quoted(e.id) + " projects to a non-finite position (";
      ql_base::numtext::push_short_float(m, x);
      m += ", ";
      ql_base::numtext::push_short_float(m, y);
      m += "), so it cannot be placed as a box";
      return std::unexpected(corrupt(std::move(m)));
    }
    // The position is validated before this skip, so an already-meshed entry with an unplaceable
    // position still fails the run.
    if (present_ids && present_ids->contains(e.id)) {
      out.report.already_meshed.emplace_back(e.id);
      continue;
    }
    double z = 0.0;
    // When the sampler finds no height, z stays 0 and the box is not counted as seated.
    if (ground)
      if (auto h = ground->sample_z(x, y)) {
        z = *h;
        ++out.report.seated;
      }
    // A box centred outside 0..512 is still made; it is only counted.
    if (x < 0.0 || x > kTile || y < 0.0 || y > kTile) ++out.report.outside_tile;
    out.boxes.push_back(box(e.id, x, y, z, ordinal));
    ++out.report.boxed;
  }
  return out;
}

}  // namespace ql_simprep::vegetation_box
