/*
 * Reads the synthesis inputs and writes a synthesis out. The geometries text is first opened with
 * a pull reader, only so that a non-object is refused in that reader's words. The text is then
 * parsed whole, the parameter checks run, and the plain fields are copied in. Output is either the
 * owned buffers from into_buffers or a JSON text assembled by hand, in which non-finite numbers
 * become null.
 */
#include "ql_geo/surfgrid/input.hpp"

#include <cmath>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geo::surfgrid {

std::expected<std::pair<ql_base::json::Value, SynthesisParams>, std::string> parse_synthesis_input(
    std::string_view geometries, std::string_view mode, std::uint64_t max_sensors, double grid_size, double offset,
    double min_coverage, bool partial_cells, bool emit_cell_tris, std::optional<std::string_view> mesh_cleaning,
    std::optional<std::uint32_t> surfgrid_version) {
  {
    // Another value than an object is refused in the reader's words, with its position.
    ql_base::json::PullReader r(geometries);
    // The reader is scoped so it is gone before the full parse. Only its first token is looked at.
    if (auto open = r.begin_object(); !open) return std::unexpected(open.error().message());
  }
  // The whole document is parsed a second time, so a syntax error later in the text surfaces here.
  auto doc = ql_base::json::parse(geometries);
  if (!doc) return std::unexpected(doc.error().message());
  // Only the fields passed in are checked. grid_size, offset and min_coverage are copied below
  // without a check in this function.
  auto p = check_params(mode, max_sensors, mesh_cleaning, surfgrid_version);
  if (!p) return std::unexpected(p.error().message());
  p->grid_size = grid_size;
  p->offset = offset;
  p->min_coverage = min_coverage;
  p->partial_cells = partial_cells;
  p->emit_cell_tris = emit_cell_tris;
  return std::pair{std::move(*doc), *p};
}

std::expected<void, std::string> check_offset(double offset) {
  // fabs of NaN is not below 1e38, so NaN is refused here, as is either infinity.
  if (std::fabs(offset) < 1e38) return {};
  return std::unexpected("offset " + ql_base::numtext::short_float(offset) +
                         " moves the sensors beyond single precision (require |offset| < 1e38)");
}

namespace {

// JSON has no NaN or infinity, so such values are written as null.
void number(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  ql_base::numtext::push_rendered(out, x);
}

void vec3(std::string& out, const std::array<double, 3>& v) {
  out += '[';
  number(out, v[0]);
  out += ',';
  number(out, v[1]);
  out += ',';
  number(out, v[2]);
  out += ']';
}

// Writes the items comma-separated inside brackets, each one through `each`, which appends to the
// same string. An empty vector gives [].
template <class T, class F>
void array(std::string& out, const std::vector<T>& items, F&& each) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    each(items[i]);
  }
  out += ']';
}

}  // namespace

std::string legacy_json(const Synthesized& s, bool with_terrain) {
  std::string out;
  // Reserves an estimate of 120 characters per point plus fixed text to cut regrowth. The string
  // can still grow past it.
  out.reserve(s.points.size() * 120 + 256);
  out += "{\"points\":";
  array(out, s.points, [&](const auto& p) { vec3(out, p); });
  out += ",\"normals\":";
  array(out, s.normals, [&](const auto& n) { vec3(out, n); });
  out += ",\"cell_area\":";
  // A missing cell_area (the centre test) is written as null, which is distinct from an empty
  // array. cell_tris below follows the same rule.
  if (s.cell_area)
    array(out, *s.cell_area, [&](float a) { number(out, static_cast<double>(a)); });
  else
    out += "null";
  out += ",\"cell_tris\":";
  if (s.cell_tris)
    array(out, *s.cell_tris, [&](const std::vector<float>& t) {
      array(out, t, [&](float x) { number(out, static_cast<double>(x)); });
    });
  else
    out += "null";
  out += ",\"frames\":";
  array(out, s.frames, [&](const SurfaceFrame& f) {
    out += "{\"key\":";
    ql_base::json::push_string(out, f.key);
    out += ",\"origin\":";
    vec3(out, f.origin);
    out += ",\"u_axis\":";
    vec3(out, f.u_axis);
    out += ",\"v_axis\":";
    vec3(out, f.v_axis);
    out += ",\"grid_size\":";
    number(out, f.grid_size);
    // nu and nv are written as integers through to_string, not through number.
    out += ",\"nu\":" + std::to_string(f.nu) + ",\"nv\":" + std::to_string(f.nv) + ",\"cells\":";
    // A cell without a sensor index is written as null.
    array(out, f.cells, [&](const std::optional<std::uint32_t>& c) { out += c ? std::to_string(*c) : "null"; });
    out += '}';
  });
  out += ",\"warnings\":";
  array(out, s.warnings, [&](const std::string& w) { ql_base::json::push_string(out, w); });
  // The terrain count key appears only when with_terrain is set.
  if (with_terrain) out += ",\"culled_below_terrain\":" + std::to_string(s.culled_below_terrain);
  out += ",\"entity_hashes\":";
  array(out, s.entity_hashes, [&](const std::string& h) { ql_base::json::push_string(out, h); });
  out += '}';
  return out;
}

std::expected<SynthesisOutput, std::string> prepare_output(Synthesized out, const SynthesisParams& params,
                                                           const TerrainInput* terrain, bool with_terrain,
                                                           bool return_buffers) {
  // The buffers path can fail only through into_buffers, whose error is returned as its message
  // text.
  if (return_buffers) {
    auto b = into_buffers(std::move(out), params, terrain);
    if (!b) return std::unexpected(b.error().message());
    return SynthesisOutput(std::move(*b));
  }
  // The JSON path has no failure case.
  return SynthesisOutput(legacy_json(out, with_terrain));
}

}  // namespace ql_geo::surfgrid
