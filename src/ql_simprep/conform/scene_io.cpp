/*
 * Reads the solids document into ids and meshes kept in document order, builds the terrain from
 * caller lists, and writes conform results and alignment findings as compact JSON. read_solids
 * first pulls every raw wire mesh through the JSON reader and refuses duplicate ids. Only after
 * the document is known to end cleanly does it decode each mesh and check its coordinate range.
 * conform_json reads ids[i] for each solid, so ids must hold at least one entry per solid, in the
 * same order as read_solids gives them. Both writers print any non-finite double as null.
 */
#include "ql_simprep/conform/scene_io.hpp"

#include <cmath>
#include <unordered_set>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/geo_error.hpp"
#include "ql_geo/mesh_wire/wire_mesh.hpp"

namespace ql_simprep::conform {

namespace json = ql_base::json;
namespace numtext = ql_base::numtext;
using ql_geo::mesh_wire::WireMesh;

std::expected<OrderedSolids, std::string> read_solids(std::string_view text) {
  auto fail = [](const json::Error& e) { return std::unexpected(e.message()); };
  json::PullReader r(text);
  if (auto ok = r.begin_object("a solids object {uuid: {...}}"); !ok) return fail(ok.error());
  OrderedSolids out;
  std::vector<WireMesh> captured;
  std::unordered_set<std::string> seen;
  // next_key yields an error, an empty optional once the object closes, or the next key.
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(key.error());
    if (!*key) break;
    std::string id(**key);
    // The id is checked before its mesh is read, so the error's position points at the repeated
    // key.
    if (!seen.insert(id).second) return fail(r.error_here("duplicate solid id '" + id + "'"));
    auto mesh = ql_geo::mesh_wire::read_wire_mesh(r);
    if (!mesh) return fail(mesh.error());
    out.ids.push_back(std::move(id));
    captured.push_back(std::move(*mesh));
  }
  // finish refuses anything but whitespace after the object, so no mesh is decoded for a document
  // with trailing content.
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  seen = {};
  // Meshes are read only once the whole document is known to be well formed.
  out.meshes.reserve(captured.size());
  // A coordinate must be a tile-local value, as every other mesh reader requires: the mesh is
  // read through single precision, where 1e12 would come back moved and 1e100 as null. Only a
  // non-finite lane of a blob passes, to be reported by the kernel as non-finite.
  auto out_of_range = [](double c) {
    // A value whose single-precision rounding reaches 1e5 in magnitude is out of range. A double
    // too large for float becomes infinity, which also fails the test: 1e100 is refused. A
    // non-finite c is never out of range here.
    const float f = static_cast<float>(c);
    return std::isfinite(c) && !(std::fabs(f) < 1e5f);
  };
  for (std::size_t i = 0; i < captured.size(); ++i) {
    // When the coordinates came as a plain JSON list, that list is scanned before decoding, so the
    // message quotes the value as written rather than its float-rounded form.
    std::optional<double> beyond;  // the first JSON coordinate beyond the range, as written
    if (!captured[i].coordinates_bin.text && captured[i].coordinates)
      for (double c : *captured[i].coordinates)
        if (out_of_range(c)) {
          beyond = c;
          break;
        }
    auto mesh = WireMesh::read(std::move(captured[i]));
    if (!mesh) return std::unexpected("solid " + out.ids[i] + ": " + mesh.error());
    // Otherwise the decoded positions are scanned, keeping the first offending value.
    if (!beyond)
      for (const auto& p : mesh->positions)
        for (double c : p)
          if (!beyond && out_of_range(c)) beyond = c;
    // The range check runs after decoding succeeds, so a decode failure for the same solid is
    // reported instead.
    if (beyond)
      return std::unexpected("solid " + out.ids[i] + ": " + ql_geo::GeoError::coordinate_range(*beyond).message());
    out.meshes.push_back(std::move(*mesh));
  }
  return out;
}

std::expected<TerrainMesh, std::string> terrain(std::span<const double> coordinates,
                                                std::span<const std::uint32_t> indices) {
  // Empty lists are refused here, before TerrainMesh::create is called.
  if (coordinates.empty() || indices.empty()) return std::unexpected(std::string(kMalformedTerrain));
  auto mesh = TerrainMesh::create(coordinates, indices);
  // Every failure of create becomes the same fixed text, so its own message is dropped.
  if (!mesh) return std::unexpected(std::string(kMalformedTerrain));
  return std::move(*mesh);
}

namespace {

void push_double(std::string& out, double x) {
  if (std::isfinite(x)) {
    numtext::push_rendered(out, x);
  } else {
    out += "null";
  }
}

void push_optional(std::string& out, const std::optional<double>& x) {
  if (x) {
    push_double(out, *x);
  } else {
    out += "null";
  }
}

}  // namespace

std::string conform_json(std::span<const std::string> ids, const Conformed& c) {
  std::string out;
  // A rough byte estimate lets the string be reserved once: a solid with id "a", 8 vertices and 12
  // triangles adds 1 + 40 + 480 + 288 = 809 bytes.
  std::size_t estimate = 128;
  for (std::size_t i = 0; i < c.solids.size(); ++i)
    estimate += ids[i].size() + 40 + c.solids[i].positions.size() * 60 + c.solids[i].triangles.size() * 24;
  estimate += c.sensor_points.size() * 64;
  out.reserve(estimate);
  out += "{\"solids\":{";
  for (std::size_t i = 0; i < c.solids.size(); ++i) {
    if (i) out += ',';
    json::push_string(out, ids[i]);
    out += ":{\"coordinates\":[";
    // The first flag writes all vertices of a solid as one flat x,y,z list with no nesting per
    // vertex.
    bool first = true;
    for (const Point& p : c.solids[i].positions) {
      for (double v : p) {
        if (!first) out += ',';
        first = false;
        push_double(out, v);
      }
    }
    out += "],\"indices\":[";
    first = true;
    for (const auto& t : c.solids[i].triangles) {
      for (std::uint32_t v : t) {
        if (!first) out += ',';
        first = false;
        // Indices are written as unsigned integers, so they are never null.
        numtext::push_u64(out, v);
      }
    }
    out += "]}";
  }
  out += "},\"sensor_points\":[";
  for (std::size_t i = 0; i < c.sensor_points.size(); ++i) {
    if (i) out += ',';
    out += '[';
    for (int k = 0; k < 3; ++k) {
      if (k) out += ',';
      push_double(out, c.sensor_points[i][k]);
    }
    out += ']';
  }
  const ConformReport& r = c.report;
  out += "],\"report\":{\"seated\":";
  numtext::push_u64(out, r.seated);
  out += ",\"passthrough\":";
  numtext::push_u64(out, r.passthrough);
  out += ",\"skipped_off_terrain\":";
  numtext::push_u64(out, r.skipped_off_terrain);
  out += ",\"skipped_non_finite\":";
  numtext::push_u64(out, r.skipped_non_finite);
  out += ",\"max_lift_m\":";
  // A NaN lift never reaches max_lift_m, but an infinite one would be written as null.
  push_double(out, r.max_lift_m);
  out += "}}";
  return out;
}

std::string findings_json(std::span<const Finding> findings) {
  std::string out = "[";
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    if (i) out += ',';
    out += "{\"index\":";
    numtext::push_u64(out, f.index);
    out += f.kind == Finding::Kind::Building ? ",\"kind\":\"building\"" : ",\"kind\":\"sensor_point\"";
    out += ",\"base_z\":";
    push_double(out, f.base_z);
    out += ",\"terrain_z\":";
    // An absent terrain value and a non-finite one are both written as null, so the JSON cannot
    // tell them apart.
    push_optional(out, f.terrain_z);
    out += ",\"residual_m\":";
    push_optional(out, f.residual_m);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace ql_simprep::conform
