/*
 * Reads schema-1 geometry metadata into GeometryMetadata and renders GeometryFrameError messages.
 * parse_metadata first refuses text over the byte cap, then has the frame codec check it as one
 * object within the depth limit, then pull-reads it with strict records that refuse unknown and
 * repeated keys, and last requires schemaVersion 1. Each record reader fills its struct from a
 * callback that gets the position of the field in its kFields list. The mask given to read_record
 * has one bit per such position, and the cleared bits fall on the fields that have defaults:
 * attributes, instances, sources and sourceOrder. Free-form values (attributes, sources) are taken
 * as raw JSON and parsed whole.
 */
#include "ql_geo/binary_geometry/metadata.hpp"

#include <array>
#include <utility>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/typed.hpp"
#include "ql_geo/binary_frame/metadata.hpp"
#include "ql_geo/binary_geometry/record_read.hpp"

namespace ql_geo::binary_geometry {

namespace json = ql_base::json;

std::string GeometryFrameError::message() const {
  if (is_frame()) return frame_error().message();
  return "invalid geometry document: " + invalid_message();
}

namespace {

using json::PullReader;
using json::RecordReader;

using record_read::kStrict;
using record_read::Read;
using record_read::read_list;
using record_read::read_text;
using record_read::read_texts;

// Evaluates `expr` once and, on failure, returns its error from the enclosing function. The
// do/while(0) makes the macro one statement, and it is undefined again below the readers so it
// stays in this file.
#define QL_TRY(expr)                                                \
  do {                                                              \
    if (auto ql_try_ = (expr); !ql_try_) return std::unexpected(std::move(ql_try_.error())); \
  } while (0)

// Any JSON value, as parsed. The whole metadata passed the strict object check before, so the
// value's bytes are well-formed and free of repeated keys.
Read<json::Value> read_any(PullReader& r) {
  // The value's bytes are taken unparsed and then parsed in one step into a json::Value.
  auto raw = r.raw_value();
  if (!raw) return std::unexpected(std::move(raw.error()));
  return json::parse(*raw);
}

Read<json::Object> read_object(PullReader& r) {
  auto k = r.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  // Peeking before consuming means an array or scalar fails with a type error at the value's own
  // position. That also makes the as_object below valid.
  if (*k != json::Next::Object) return std::unexpected(r.invalid_type("a map"));
  auto v = read_any(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::move(v->as_object());
}

Read<MeshSpan> read_mesh(PullReader& r) {
  static constexpr std::string_view kFields[] = {"id",         "coordinateStart", "coordinateCount",
                                                 "indexStart", "indexCount",      "attributes"};
  RecordReader rec(r, kFields, kStrict);
  MeshSpan m;
  // Indexed by field position: positions 1 to 4 name the four u64 fields, so field 3
  // ("indexStart") writes m.index_start. Slots 0 and 5 are never dereferenced because the lambda
  // handles those fields first.
  std::uint64_t* const counts[] = {nullptr, &m.coordinate_start, &m.coordinate_count, &m.index_start,
                                   &m.index_count};
  QL_TRY(json::read_record(rec, "struct MeshSpan", 0b011111, [&](std::size_t field) -> Read<void> {
    if (field == 0) return json::assign(read_text(r), m.id);
    if (field == 5) return json::assign(read_object(r), m.attributes);
    return json::assign(json::read_u64(r), *counts[field]);
  }));
  return m;
}

Read<MeshGroup> read_group(PullReader& r) {
  static constexpr std::string_view kFields[] = {"name", "meshes"};
  RecordReader rec(r, kFields, kStrict);
  MeshGroup g;
  QL_TRY(json::read_record(rec, "struct MeshGroup", 0b11, [&](std::size_t field) -> Read<void> {
    if (field == 0) return json::assign(read_text(r), g.name);
    return read_list(r, g.meshes, read_mesh);
  }));
  return g;
}

Read<InstanceGroup> read_instance_group(PullReader& r) {
  static constexpr std::string_view kFields[] = {"template", "ids", "start"};
  RecordReader rec(r, kFields, kStrict);
  InstanceGroup g;
  QL_TRY(json::read_record(rec, "struct InstanceGroup", 0b111, [&](std::size_t field) -> Read<void> {
    if (field == 0) return json::assign(read_text(r), g.template_name);
    if (field == 1) return json::assign(read_texts(r), g.ids);
    return json::assign(json::read_u64(r), g.start);
  }));
  return g;
}

Read<std::optional<InstanceMetadata>> read_instances(PullReader& r) {
  auto k = r.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  // An explicit null gives the same empty optional as an absent "instances" key.
  if (*k == json::Next::Null) {
    QL_TRY(r.read_null());
    return std::optional<InstanceMetadata>{};
  }
  static constexpr std::string_view kFields[] = {"registryVersion", "groups"};
  RecordReader rec(r, kFields, kStrict);
  InstanceMetadata inst;
  QL_TRY(json::read_record(rec, "struct InstanceMetadata", 0b11, [&](std::size_t field) -> Read<void> {
    if (field == 0) return json::assign(read_text(r), inst.registry_version);
    return read_list(r, inst.groups, read_instance_group);
  }));
  return std::optional<InstanceMetadata>(std::move(inst));
}

Read<std::map<std::string, std::vector<std::string>>> read_source_order(PullReader& r) {
  QL_TRY(r.begin_object());
  std::map<std::string, std::vector<std::string>> out;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // next_key yields an empty optional at the object's end. Repeated group names cannot reach the
    // assignment, because the strict object check has already refused them. The std::map orders
    // the groups bytewise whatever their order in the text.
    if (!*key) return out;
    std::string name(**key);
    auto keys = read_texts(r);
    if (!keys) return std::unexpected(std::move(keys.error()));
    out[std::move(name)] = std::move(*keys);
  }
}

Read<GeometryMetadata> read_metadata(std::string_view text) {
  static constexpr std::string_view kFields[] = {"schemaVersion", "groups", "instances", "sources", "sourceOrder"};
  PullReader r(text);
  RecordReader rec(r, kFields, kStrict);
  GeometryMetadata md;
  QL_TRY(json::read_record(rec, "struct GeometryMetadata", 0b00011, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return json::assign(json::read_u16(r), md.schema_version);
      case 1: return read_list(r, md.groups, read_group);
      case 2: return json::assign(read_instances(r), md.instances);
      case 3: return json::assign(read_object(r), md.sources);
      default: return json::assign(read_source_order(r), md.source_order);
    }
  }));
  // Refuses any bytes left after the top-level object.
  QL_TRY(r.finish());
  return md;
}

#undef QL_TRY

}  // namespace

std::expected<GeometryMetadata, GeometryFrameError> parse_metadata(std::string_view metadata,
                                                                   std::uint32_t max_bytes,
                                                                   std::uint32_t max_depth) {
  // The size is checked before any parsing, so oversized text costs no parse.
  if (metadata.size() > max_bytes) return invalid("geometry metadata limit exceeded");
  if (auto ok = binary_frame::metadata::validate_metadata_object(metadata, max_depth); !ok)
    return std::unexpected(GeometryFrameError::frame(std::move(ok.error())));
  auto md = read_metadata(metadata);
  // JSON reader errors become Invalid errors carrying the reader's message, so they are shown with
  // the "invalid geometry document" prefix.
  if (!md) return invalid(md.error().message());
  // Checked only after the full read: a document of the right shape that declares any other
  // version, such as 2, still fails here.
  if (md->schema_version != 1) return invalid("a schema 1 frame (2 or 3 sections) must declare schemaVersion 1");
  return std::move(*md);
}

}  // namespace ql_geo::binary_geometry
