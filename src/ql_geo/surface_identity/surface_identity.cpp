/*
 * Reads an analysis-surfaces response, as either a keyed object or a positional array, checks
 * every field strictly and keeps only the three echoes, then writes those echoes back as compact
 * JSON. read_surface_identity peeks at the first token to choose read_object or read_array. Both
 * send each field index through read_field, which checks and drops fields 0 to 4 and stores fields
 * 5 to 7 through the lenient echo reader. write_surface_identity writes the echo keys in a fixed
 * order, with null for an absent echo, and decode_surface_identity runs the read and then the
 * write.
 */
#include "ql_geo/surface_identity/surface_identity.hpp"

#include <utility>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/typed.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_schemas/surfaces/surfaces.hpp"

namespace ql_geo::surface_identity {

namespace json = ql_base::json;
namespace hashes = ql_schemas::surfaces_hashes;
namespace surfaces = ql_schemas::surfaces;
using json::Error;
using json::PullReader;

namespace {

using Status = std::expected<void, Error>;

// A field's index in this list is its case in read_field and its position in the array form, so
// reordering the list changes both.
constexpr std::string_view kFields[] = {"surfaces",     "aggregates",         "min-legend",      "max-legend",
                                        "sensor-count", "sensor-layout-hash", "geometry-hashes", "synth-params"};
// Bits 0 to 4 make surfaces through sensor-count required in the object form; the three echoes,
// bits 5 to 7, may be missing.
constexpr std::uint64_t kRequired = 0b11111;

template <class T>
Status echo(PullReader& r, std::optional<T>& out) {
  // Only an error from lenient_opt fails the response; any optional it yields, empty or not,
  // replaces `out`.
  auto v = hashes::lenient_opt<T>(r);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

// The value of field `f`; nothing but the echoes is kept.
Status read_field(PullReader& r, std::size_t f, SurfaceIdentity& id) {
  switch (f) {
    // Surfaces and aggregates are parsed only to check them; the status is returned and the parsed
    // content is dropped.
    case 0: return surfaces::read_surfaces(r);
    case 1: return surfaces::read_response_aggregates(r);
    case 2:
    case 3: {
      // Legend bounds and the sensor count must parse as their number type; the parsed value is
      // then dropped.
      auto v = json::read_f64(r, "f64");
      if (!v) return std::unexpected(std::move(v.error()));
      return {};
    }
    case 4: {
      auto v = json::read_u64(r, "u64");
      if (!v) return std::unexpected(std::move(v.error()));
      return {};
    }
    case 5: return echo(r, id.sensor_layout_hash);
    case 6: return echo(r, id.geometry_hashes);
    case 7: return echo(r, id.synth_params);
  }
  return {};
}

Status read_object(PullReader& r, SurfaceIdentity& id) {
  // A repeated key refuses the whole response, while an unknown key is skipped, so extra members
  // do not fail it.
  json::RecordReader rec(r, kFields, {.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Skip});
  return json::read_record(rec, "struct SurfaceModelResponse", kRequired,
                           [&](std::size_t field) { return read_field(r, field, id); });
}

// [surfaces, aggregates, min-legend, max-legend, sensor-count, then up to the three echoes].
Status read_array(PullReader& r, SurfaceIdentity& id) {
  // Positions 0 to 4 are required through pos.element; from position 5 on, the array may close
  // early, which returns success with the rest of the echoes unset. For example, a six-element
  // array sets only sensor_layout_hash.
  json::PositionalReader pos(r, "struct SurfaceModelResponse with 8 elements");
  if (auto e = pos.begin(); !e) return e;
  for (std::size_t f = 0; f < std::size(kFields); ++f) {
    if (f < 5) {
      if (auto e = pos.element(f); !e) return e;
    } else {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
    if (auto e = read_field(r, f, id); !e) return e;
  }
  // Reached only after all eight elements; pos.end then checks that the array closes.
  return pos.end();
}

void write_opt_text(std::string& out, const std::optional<std::string>& s) {
  if (s)
    json::push_string(out, *s);
  else
    out += "null";
}

void write_hashes(std::string& out, const hashes::GeometryHashes& h) {
  const std::pair<std::string_view, const std::optional<std::string>*> members[] = {
      {"buildings", &h.buildings}, {"vegetation", &h.vegetation}, {"terrain", &h.terrain},
      {"context", &h.context},     {"composed", &h.composed}};
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    // An absent member is left out instead of written as null, so a set with no members gives {}.
    if (!*value) continue;
    if (!first) out.push_back(',');
    first = false;
    json::push_string(out, key);
    out.push_back(':');
    json::push_string(out, **value);
  }
  out.push_back('}');
}

// Keys are written in a fixed order, and mesh-cleaning is written only when present; numbers are
// rendered through numtext.
void write_synth(std::string& out, const hashes::SurfaceSynthParams& p) {
  namespace nt = ql_base::numtext;
  out += "{\"mode\":";
  json::push_string(out, p.mode);
  out += ",\"grid-size\":";
  nt::push_rendered(out, p.grid_size);
  out += ",\"offset\":";
  nt::push_rendered(out, p.offset);
  out += ",\"max-sensors\":";
  nt::push_u64(out, p.max_sensors);
  out += ",\"partial-cells\":";
  out += p.partial_cells ? "true" : "false";
  out += ",\"min-coverage\":";
  nt::push_rendered(out, p.min_coverage);
  out += ",\"emit-cell-tris\":";
  out += p.emit_cell_tris ? "true" : "false";
  out += ",\"surfgrid-version\":";
  nt::push_u64(out, p.surfgrid_version);
  if (p.mesh_cleaning) {
    out += ",\"mesh-cleaning\":";
    json::push_string(out, *p.mesh_cleaning);
  }
  out.push_back('}');
}

}  // namespace

std::expected<SurfaceIdentity, Error> read_surface_identity(std::string_view response_json) {
  // Values of unknown keys are checked for grammar only; every value that is read (records,
  // echoes, surface entries) converts its numbers and so refuses one beyond the double range.
  PullReader r(response_json, json::PullOptions{json::Numbers::GrammarOnly});
  SurfaceIdentity id;
  // peek picks the form without consuming the token, so the chosen reader still sees the opening
  // bracket or brace.
  auto k = r.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  Status read;
  if (*k == json::Next::Object)
    read = read_object(r, id);
  else if (*k == json::Next::Array)
    read = read_array(r, id);
  else
    return std::unexpected(r.invalid_type("struct SurfaceModelResponse"));
  if (!read) return std::unexpected(std::move(read.error()));
  // finish runs only after a successful read, and its error also refuses the response.
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return id;
}

std::string write_surface_identity(const SurfaceIdentity& id) {
  // The keys are always written in this order, with null for a missing echo.
  std::string out = "{\"sensor-layout-hash\":";
  write_opt_text(out, id.sensor_layout_hash);
  out += ",\"geometry-hashes\":";
  if (id.geometry_hashes)
    write_hashes(out, *id.geometry_hashes);
  else
    out += "null";
  out += ",\"synth-params\":";
  if (id.synth_params)
    write_synth(out, *id.synth_params);
  else
    out += "null";
  out.push_back('}');
  return out;
}

std::expected<std::string, SurfaceIdentityError> decode_surface_identity(std::string_view response_json) {
  auto id = read_surface_identity(response_json);
  if (!id) return std::unexpected(SurfaceIdentityError{std::move(id.error())});
  return write_surface_identity(*id);
}

}  // namespace ql_geo::surface_identity
