/*
 * Renders a geometry document frame as one JSON text holding its metadata and sensors.
 * document_json decodes the frame under read_limits, requires the geometry family, then chooses
 * the schema by section count. The schema-2 count goes through v2::project and validation, while 2
 * or 3 sections are read as schema 1, whose sensors are always null. The JSON is appended by hand
 * into one string through small helpers, with members in a fixed order and optional ones left out
 * when empty or absent.
 */
#include "ql_geo/binary_geometry/diagnostics.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_geometry/layout.hpp"
#include "ql_geo/binary_geometry/v2/v2.hpp"
#include "ql_geo/binary_geometry/validate/validate.hpp"

namespace ql_geo::binary_geometry::diagnostics {

namespace json = ql_base::json;
namespace numtext = ql_base::numtext;
using binary_frame::FrameSection;

namespace {

// Writes a quoted key and the colon; every caller places the separating commas itself.
void key(std::string& out, std::string_view k) {
  json::push_string(out, k);
  out.push_back(':');
}

void u64_member(std::string& out, std::string_view k, std::uint64_t v) {
  key(out, k);
  numtext::push_u64(out, v);
}

// Members are written in their stored order, with a comma before each one but the first.
void write_object(std::string& out, const json::Object& members) {
  out.push_back('{');
  bool first = true;
  for (const json::Member& m : members) {
    if (!first) out.push_back(',');
    first = false;
    key(out, m.key);
    json::write_plain(out, m.value);
  }
  out.push_back('}');
}

void write_strings(std::string& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (k) out.push_back(',');
    json::push_string(out, texts[k]);
  }
  out.push_back(']');
}

// Callers pass only 2 or 3 sections, so sections[0] and sections[1] exist; a third section, when
// present, is taken as the instance data.
std::expected<GeometryMetadata, GeometryFrameError> read_schema1(const binary_frame::DecodedFrame& frame,
                                                                 const std::vector<FrameSection>& sections,
                                                                 const GeometryLimits& limits) {
  auto md = parse_metadata(frame.metadata, limits.frame.max_metadata_bytes, limits.frame.max_depth);
  if (!md) return md;
  const FrameSection* instances = sections.size() == 3 ? &sections[2] : nullptr;
  if (auto ok = validate::validate(*md, sections[0], sections[1], instances, limits); !ok)
    return std::unexpected(std::move(ok.error()));
  return md;
}

// JSON has no NaN or infinity, so non-finite coordinates are written as null.
void write_double(std::string& out, double x) {
  if (std::isfinite(x))
    numtext::push_rendered(out, x);
  else
    out += "null";
}

// Each point becomes an array of its three coordinates, in index order 0, 1, 2.
void write_points(std::string& out, const std::vector<sensors::Point>& points) {
  out.push_back('[');
  for (std::size_t k = 0; k < points.size(); ++k) {
    if (k) out.push_back(',');
    out.push_back('[');
    write_double(out, points[k][0]);
    out.push_back(',');
    write_double(out, points[k][1]);
    out.push_back(',');
    write_double(out, points[k][2]);
    out.push_back(']');
  }
  out.push_back(']');
}

// Absent sensors and absent normals each become null, so once sensors are present the normals key
// is always present too.
void write_sensors(std::string& out, const std::optional<sensors::DecodedSensors>& decoded) {
  if (!decoded) {
    out += "null";
    return;
  }
  out += "{\"points\":";
  write_points(out, decoded->points);
  out += ",\"normals\":";
  if (decoded->normals)
    write_points(out, *decoded->normals);
  else
    out += "null";
  out.push_back('}');
}

}  // namespace

// Fixed read limits: 2^30 bytes in total, 2^30 elements per section, 2^26 bytes (64 MiB) of
// metadata, 25 sections and nesting depth 64. Other GeometryLimits fields keep their defaults.
GeometryLimits read_limits() noexcept {
  GeometryLimits limits;
  limits.frame.max_total_bytes = std::uint64_t{1} << 30;
  limits.frame.max_section_elements = std::uint64_t{1} << 30;
  limits.frame.max_metadata_bytes = 67108864;
  limits.frame.max_sections = 25;
  limits.frame.max_depth = 64;
  return limits;
}

// Fields appear as schemaVersion and groups, then instances, sources and sourceOrder only when
// present or non-empty. A mesh's attributes are likewise left out when empty.
void write_metadata(std::string& out, const GeometryMetadata& md) {
  out.push_back('{');
  u64_member(out, "schemaVersion", md.schema_version);
  out.push_back(',');
  key(out, "groups");
  out.push_back('[');
  for (std::size_t g = 0; g < md.groups.size(); ++g) {
    const MeshGroup& group = md.groups[g];
    if (g) out.push_back(',');
    out.push_back('{');
    key(out, "name");
    json::push_string(out, group.name);
    out.push_back(',');
    key(out, "meshes");
    out.push_back('[');
    for (std::size_t m = 0; m < group.meshes.size(); ++m) {
      const MeshSpan& mesh = group.meshes[m];
      if (m) out.push_back(',');
      out.push_back('{');
      key(out, "id");
      json::push_string(out, mesh.id);
      out.push_back(',');
      u64_member(out, "coordinateStart", mesh.coordinate_start);
      out.push_back(',');
      u64_member(out, "coordinateCount", mesh.coordinate_count);
      out.push_back(',');
      u64_member(out, "indexStart", mesh.index_start);
      out.push_back(',');
      u64_member(out, "indexCount", mesh.index_count);
      if (!mesh.attributes.empty()) {
        out.push_back(',');
        key(out, "attributes");
        write_object(out, mesh.attributes);
      }
      out.push_back('}');
    }
    // Closes the meshes array and the group object together.
    out += "]}";
  }
  out.push_back(']');
  if (md.instances) {
    out.push_back(',');
    key(out, "instances");
    out.push_back('{');
    key(out, "registryVersion");
    json::push_string(out, md.instances->registry_version);
    out.push_back(',');
    key(out, "groups");
    out.push_back('[');
    for (std::size_t g = 0; g < md.instances->groups.size(); ++g) {
      const InstanceGroup& group = md.instances->groups[g];
      if (g) out.push_back(',');
      out.push_back('{');
      key(out, "template");
      json::push_string(out, group.template_name);
      out.push_back(',');
      key(out, "ids");
      write_strings(out, group.ids);
      out.push_back(',');
      u64_member(out, "start", group.start);
      out.push_back('}');
    }
    // Closes the instance groups array and the instances object together.
    out += "]}";
  }
  if (!md.sources.empty()) {
    out.push_back(',');
    key(out, "sources");
    write_object(out, md.sources);
  }
  if (!md.source_order.empty()) {
    out.push_back(',');
    key(out, "sourceOrder");
    out.push_back('{');
    bool first = true;
    for (const auto& [name, keys] : md.source_order) {
      if (!first) out.push_back(',');
      first = false;
      key(out, name);
      write_strings(out, keys);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

std::expected<std::string, GeometryFrameError> document_json(std::string_view bytes) {
  const GeometryLimits limits = read_limits();
  auto frame = binary_frame::decode::decode_frame(bytes, limits.frame);
  if (!frame) return std::unexpected(GeometryFrameError::frame(std::move(frame.error())));
  // Any other family is refused before the sections are read.
  if (frame->family != kFamily) return invalid("expected the geometry family");
  const std::vector<FrameSection> sections = binary_frame::decode::sections(*frame);
  std::string out = "{\"metadata\":";
  // The schema-2 section count is tested before the schema-1 counts, so it decides first.
  if (sections.size() == kSchema2Sections) {
    auto projected = v2::project(frame->metadata, sections);
    if (!projected) return std::unexpected(std::move(projected.error()));
    // The third section is passed as instance data only when the projection reports an instance
    // registry.
    const FrameSection* instances = projected->has_instance_registry ? &sections[2] : nullptr;
    if (auto ok = validate::validate(projected->metadata, sections[0], sections[1], instances, limits); !ok)
      return std::unexpected(std::move(ok.error()));
    write_metadata(out, projected->metadata);
    out += ",\"sensors\":";
    write_sensors(out, projected->sensors);
    out.push_back('}');
    return out;
  }
  // Any count other than the schema-2 count, 2 or 3 is refused.
  if (sections.size() != 2 && sections.size() != 3) return invalid("unknown geometry section");
  auto md = read_schema1(*frame, sections, limits);
  if (!md) return std::unexpected(std::move(md.error()));
  write_metadata(out, *md);
  // Schema 1 carries no sensors, so the key is written as null and the object is closed.
  out += ",\"sensors\":null}";
  return out;
}

}  // namespace ql_geo::binary_geometry::diagnostics
