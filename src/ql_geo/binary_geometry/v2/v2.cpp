/*
 * Reads schema-2 geometry documents back into `GeometryMetadata`. `project` parses the metadata
 * record and checks every section against the role table. It then rebuilds the mesh groups, the
 * instance registry, the source entries and the sensors from the columns. Text columns are offsets
 * plus bytes, and `offsets` and `texts` check them before any slice is taken. Group codes must be
 * nondecreasing indices into the group list, so each group's entries are contiguous. Source
 * entries are parsed skeletons into which `restore` puts the coordinates back, from one cursor
 * that must end with nothing left.
 */
#include "ql_geo/binary_geometry/v2/v2.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/typed.hpp"
#include "ql_base/json/utf8.hpp"
#include "ql_base/le/le.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/binary_frame/metadata.hpp"
#include "ql_geo/binary_geometry/layout.hpp"
#include "ql_geo/binary_geometry/record_read.hpp"
#include "ql_geo/binary_geometry/source_columns/source_columns.hpp"
#include "ql_geo/binary_geometry/table/metadata_v2.hpp"

namespace ql_geo::binary_geometry::v2 {

namespace json = ql_base::json;
using table::GeometryMetadataV2;
using table::InstanceSummary;

namespace {

using json::PullReader;
using json::RecordReader;

using record_read::kStrict;
using record_read::Read;

// Evaluates `expr` once and returns its error as an unexpected result from the enclosing function.
#define QL_TRY(expr)                                                                         \
  do {                                                                                       \
    if (auto ql_try_ = (expr); !ql_try_) return std::unexpected(std::move(ql_try_.error())); \
  } while (0)

Read<sensors::Point> read_triple(PullReader& r) {
  // Takes exactly three elements, each read as f64 into the point in order.
  json::PositionalReader pos(r, "an array of length 3");
  QL_TRY(pos.begin());
  sensors::Point p{};
  for (std::size_t k = 0; k < 3; ++k) {
    QL_TRY(pos.element(k));
    auto x = json::read_f64(r);
    if (!x) return std::unexpected(std::move(x.error()));
    p[k] = *x;
  }
  QL_TRY(pos.end());
  return p;
}

Read<std::optional<InstanceSummary>> read_instances(PullReader& r) {
  auto k = r.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  // A null member yields an empty optional, as a missing member does.
  if (*k == json::Next::Null) {
    QL_TRY(r.read_null());
    return std::optional<InstanceSummary>{};
  }
  // Field indexes follow this array, not the written order: 0 is `registryVersion`, 1
  // `templateCount`, 2 `instanceCount`; the mask 0b111 names all three.
  static constexpr std::string_view kFields[] = {"registryVersion", "templateCount", "instanceCount"};
  RecordReader rec(r, kFields, kStrict);
  InstanceSummary s;
  QL_TRY(json::read_record(rec, "struct InstanceSummary", 0b111, [&](std::size_t field) -> Read<void> {
    if (field == 0) return json::assign(record_read::read_text(r), s.registry_version);
    return json::assign(json::read_u64(r), field == 1 ? s.template_count : s.instance_count);
  }));
  return std::optional<InstanceSummary>(std::move(s));
}

Read<std::optional<sensors::SensorHeader>> read_sensors(PullReader& r) {
  auto k = r.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k == json::Next::Null) {
    QL_TRY(r.read_null());
    return std::optional<sensors::SensorHeader>{};
  }
  // Indexes 0 to 3 are count, normals, origin and step; the mask 0b1111 names all four.
  static constexpr std::string_view kFields[] = {"count", "normals", "origin", "step"};
  RecordReader rec(r, kFields, kStrict);
  sensors::SensorHeader h;
  QL_TRY(json::read_record(rec, "struct SensorHeader", 0b1111, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return json::assign(json::read_u64(r), h.count);
      case 1: return json::assign(r.read_bool(), h.normals);
      default: return json::assign(read_triple(r), field == 2 ? h.origin : h.step);
    }
  }));
  return std::optional<sensors::SensorHeader>(h);
}

Read<GeometryMetadataV2> read_record(std::string_view text) {
  static constexpr std::string_view kFields[] = {"schemaVersion", "meshGroups",       "meshCount", "instances",
                                                 "sourceGroups",  "sourceEntryCount", "sensors"};
  PullReader r(text);
  RecordReader rec(r, kFields, kStrict);
  GeometryMetadataV2 md;
  // Mask bit i stands for field i of `kFields`. Here 0b0110111 sets bits 0, 1, 2, 4 and 5 and
  // leaves out `instances` (3) and `sensors` (6), the two members the writer omits when absent.
  QL_TRY(json::read_record(rec, "struct GeometryMetadataV2", 0b0110111, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return json::assign(json::read_u16(r), md.schema_version);
      case 1: return json::assign(record_read::read_texts(r), md.mesh_groups);
      case 2: return json::assign(json::read_u64(r), md.mesh_count);
      case 3: return json::assign(read_instances(r), md.instances);
      case 4: return json::assign(record_read::read_texts(r), md.source_groups);
      case 5: return json::assign(json::read_u64(r), md.source_entry_count);
      default: return json::assign(read_sensors(r), md.sensors);
    }
  }));
  QL_TRY(r.finish());
  return md;
}

#undef QL_TRY

std::unexpected<GeometryFrameError> fail(std::string message) { return binary_geometry::invalid(std::move(message)); }

std::string role_text(std::uint16_t role) { return std::to_string(role); }

// Slice of text k. The offsets were checked to be nondecreasing and to end at the byte count, so
// both start and length stay in range.
std::string_view text_at(const FrameSection& bytes, const Offsets& off, std::uint64_t k) {
  const std::uint64_t a = off[k];
  return bytes.payload.substr(a, off[k + 1] - a);
}

// `sources` maps each group name to an object of its entries. `order` keeps every key of a group
// in entry order, duplicates included.
struct Sources {
  json::Object sources;
  std::map<std::string, std::vector<std::string>> order;
};

std::expected<Sources, GeometryFrameError> read_sources(const GeometryMetadataV2& md,
                                                        std::span<const FrameSection> s) {
  const std::uint64_t count = md.source_entry_count;
  // Checks that each entry has a code and that the group names are allowed and distinct.
  if (auto ok = group_codes(s[kSourceGroupCodes - 1], count, md.source_groups, kSourceGroupNames); !ok)
    return std::unexpected(std::move(ok.error()));
  auto keys = texts(s[kSourceKeyBytes - 1], s[kSourceKeyOffsets - 1], count);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto skeletons = texts(s[kSkeletonBytes - 1], s[kSkeletonOffsets - 1], count);
  if (!skeletons) return std::unexpected(std::move(skeletons.error()));

  const FrameSection& structure = s[kStructure - 1];
  const FrameSection& coordinates = s[kSourceCoordinates - 1];
  const FrameSection& bitmap = s[kIntegralBitmap - 1];
  const std::uint64_t n = coordinates.element_count;
  // The bitmap needs exactly ceil(n / 8) bytes, and the bits past the last coordinate must be
  // zero. Example: n = 10 needs 2 bytes, and the last byte shifted right by 2 must be 0. When n %
  // 8 is not 0, n is above 0, so the bitmap has at least one byte.
  bool bitmap_ok = bitmap.element_count == n / 8 + (n % 8 != 0);
  if (bitmap_ok && n % 8 != 0) {
    const auto last = static_cast<unsigned char>(bitmap.payload.back());
    bitmap_ok = (last >> (n % 8)) == 0;
  }
  if (!bitmap_ok) return fail("source integral bitmap length or padding is invalid");

  // One cursor serves all entries; `restore` consumes structure and coordinate values in entry
  // order.
  source_columns::SourceCursor cursor(structure.payload, coordinates.payload, bitmap.payload);
  const FrameSection& codes = s[kSourceGroupCodes - 1];
  struct Group {
    json::Object entries;
    std::unordered_map<std::string_view, std::size_t> at;  // key to its place in entries
    std::vector<std::string> keys;
  };
  std::vector<Group> groups(md.source_groups.size());
  for (std::uint64_t e = 0; e < count; ++e) {
    // Each skeleton must be a JSON object within the depth limit before its coordinates are
    // restored.
    auto value = json_object((*skeletons)[e]);
    if (!value) return std::unexpected(std::move(value.error()));
    json::Value entry(std::move(*value));
    if (auto ok = source_columns::restore(entry, cursor); !ok) return std::unexpected(std::move(ok.error()));
    // Codes were checked to be below the number of groups, so the index is valid.
    Group& g = groups[static_cast<unsigned char>(codes.payload[e])];
    // A group's key list is empty only before its first entry, so the run is measured and reserved
    // once per group.
    if (g.keys.empty()) {
      // Codes never decrease: the group's entries run to the next code change.
      std::uint64_t end = e;
      while (end < count && codes.payload[end] == codes.payload[e]) ++end;
      g.at.reserve(end - e);
      g.entries.reserve(end - e);
      g.keys.reserve(end - e);
    }
    // The map's keys are views into the key section's bytes, which outlive this loop.
    const std::string_view key = (*keys)[e];
    // A key given twice keeps its first place and takes the later value.
    auto [it, fresh] = g.at.try_emplace(key, g.entries.size());
    if (fresh)
      g.entries.push_back({std::string(key), std::move(entry)});
    else
      g.entries[it->second].value = std::move(entry);
    // Every occurrence is kept here, so `order` can list a key more than once while `entries`
    // holds it once.
    g.keys.emplace_back(key);
  }
  // Every structure and coordinate value must be claimed by some entry; leftovers are refused.
  if (cursor.structure_left() != 0 || cursor.coordinates_left() != 0)
    return fail("source coordinate columns have unread values");
  Sources out;
  out.sources.reserve(groups.size());
  // Every listed group appears in the output in list order, even one with no entries.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    out.sources.push_back({md.source_groups[g], json::Value(std::move(groups[g].entries))});
    out.order.emplace(md.source_groups[g], std::move(groups[g].keys));
  }
  return out;
}

std::expected<std::optional<sensors::DecodedSensors>, GeometryFrameError> read_sensors(
    const GeometryMetadataV2& md, std::span<const FrameSection> s) {
  const FrameSection& points = s[kSensorPoints - 1];
  const FrameSection& normals = s[kSensorNormals - 1];
  if (!md.sensors) {
    // Sensor sections holding data without a sensors member are refused.
    if (points.element_count != 0 || normals.element_count != 0) return std::unexpected(invalid());
    return std::optional<sensors::DecodedSensors>{};
  }
  const sensors::SensorHeader& h = *md.sensors;
  // A count up to UINT64_MAX / 3 keeps 3 * count (and 2 * count) from wrapping. Example: 4 sensors
  // with normals need 12 point elements and 8 normal elements; without normals, the normal section
  // must be empty.
  const bool ok = h.count <= UINT64_MAX / 3 && points.element_count == 3 * h.count &&
                  normals.element_count == (h.normals ? 2 * h.count : 0);
  if (!ok) return fail("sensor columns do not match the sensor count");
  return std::optional<sensors::DecodedSensors>(sensors::decode_sensors(h, points.payload, normals.payload));
}

}  // namespace

// Entries are 8-byte little-endian when `wide_`, else 4-byte. Callers check element counts before
// they index.
std::uint64_t Offsets::operator[](std::uint64_t k) const noexcept {
  if (wide_) return ql_base::le::load<std::uint64_t>(p_ + 8 * k);
  return ql_base::le::load<std::uint32_t>(p_ + 4 * k);
}

// The error reported when sensor sections hold data but the metadata has no sensors member.
GeometryFrameError invalid() { return GeometryFrameError::invalid("sensor columns without a sensor header"); }

std::expected<void, GeometryFrameError> group_codes(const FrameSection& codes, std::uint64_t expected,
                                                    std::span<const std::string> names,
                                                    std::span<const std::string_view> allowed) {
  // Each name must be allowed and must differ from every name before it.
  for (std::size_t k = 0; k < names.size(); ++k)
    if (!is_listed(allowed, names[k]) || std::find(names.begin(), names.begin() + k, names[k]) != names.begin() + k)
      return fail("unknown or duplicate geometry group " + names[k]);
  bool ok = codes.element_count == expected;
  unsigned char previous = 0;
  // Codes must not decrease and must index the list, and there must be exactly `expected` of them.
  // With no groups, any code fails. Example: two names accept 0, 0, 1 and refuse 1, 0 or 2.
  for (std::uint64_t k = 0; ok && k < codes.element_count; ++k) {
    const auto c = static_cast<unsigned char>(codes.payload[k]);
    ok = c >= previous && c < names.size();
    previous = c;
  }
  if (!ok) return fail("geometry group codes of role " + role_text(codes.role) + " are invalid");
  return {};
}

std::expected<Offsets, GeometryFrameError> offsets(const FrameSection& section, std::uint64_t count,
                                                   std::uint64_t last) {
  const Offsets off(section);
  // `&&` evaluates left to right, so `off[0]` and `off[count]` are read only after the element
  // count is known to be count + 1. The test `count != UINT64_MAX` keeps count + 1 from wrapping.
  // Example: count 2 and last 7 accept 0, 3, 7 and refuse 0, 3, 6.
  bool ok = count != UINT64_MAX && section.element_count == count + 1 && off[0] == 0 && off[count] == last;
  for (std::uint64_t k = 1; ok && k <= count; ++k) ok = off[k] >= off[k - 1];
  if (!ok) return fail("geometry offsets of role " + role_text(section.role) + " are invalid");
  return off;
}

std::expected<std::vector<std::string_view>, GeometryFrameError> texts(const FrameSection& bytes,
                                                                       const FrameSection& offsets_section,
                                                                       std::uint64_t count) {
  // The last offset must equal the byte section's element count, so every byte belongs to a text.
  auto off = offsets(offsets_section, count, bytes.element_count);
  if (!off) return std::unexpected(std::move(off.error()));
  // The offsets hold count + 1 values, so the list is bounded by the section.
  std::vector<std::string_view> out;
  out.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::string_view t = text_at(bytes, *off, k);
    // Every text must be valid UTF-8, empty ones included.
    if (!json::utf8::valid(t)) return fail("geometry text is not UTF-8");
    out.push_back(t);
  }
  return out;
}

std::expected<json::Object, GeometryFrameError> json_object(std::string_view text) {
  // Structure and depth are checked before parsing; a refusal is reported as a frame error.
  if (auto ok = binary_frame::metadata::validate_metadata_object(text, kMaxTextDepth); !ok)
    return std::unexpected(GeometryFrameError::frame(std::move(ok.error())));
  auto v = json::parse(text);
  if (!v || !v->is_object()) return fail("geometry text is not a JSON object");  // not reached after the check
  return std::move(v->as_object());
}

std::expected<Projected, GeometryFrameError> project(std::string_view metadata,
                                                     std::span<const FrameSection> s) {
  // The size is checked before any parsing.
  if (metadata.size() > kMaxMetadataBytes) return fail("geometry metadata limit exceeded");
  auto record = read_record(metadata);
  // Only the reader error's message is kept.
  if (!record) return fail(record.error().message());
  const GeometryMetadataV2& md = *record;

  // Schema 2 needs exactly `kSchema2Sections` sections, each with the role and dtype of its place
  // in `kRoleTable`.
  bool roles_ok = md.schema_version == 2 && s.size() == kSchema2Sections;
  for (std::size_t i = 0; roles_ok && i < s.size(); ++i)
    roles_ok = s[i].role == kRoleTable[i].role && s[i].dtype == kRoleTable[i].dtype;
  if (!roles_ok) return fail("geometry schema 2 sections do not match the role table");

  const std::uint64_t m = md.mesh_count;
  if (auto ok = group_codes(s[kMeshGroupCodes - 1], m, md.mesh_groups, kMeshGroupNames); !ok)
    return std::unexpected(std::move(ok.error()));
  // The mesh offsets must end at the element counts of the coordinates and indices sections, so
  // the spans cover each section from 0 without gaps.
  auto coordinate_off = offsets(s[kCoordinateOffsets - 1], m, s[kCoordinates - 1].element_count);
  if (!coordinate_off) return std::unexpected(std::move(coordinate_off.error()));
  auto index_off = offsets(s[kIndexOffsets - 1], m, s[kIndices - 1].element_count);
  if (!index_off) return std::unexpected(std::move(index_off.error()));
  auto ids = texts(s[kMeshIdBytes - 1], s[kMeshIdOffsets - 1], m);
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto attributes = texts(s[kAttributeBytes - 1], s[kAttributeOffsets - 1], m);
  if (!attributes) return std::unexpected(std::move(attributes.error()));

  Projected out;
  GeometryMetadata& g = out.metadata;
  g.schema_version = 2;
  g.groups.resize(md.mesh_groups.size());
  for (std::size_t k = 0; k < md.mesh_groups.size(); ++k) g.groups[k].name = md.mesh_groups[k];
  const FrameSection& codes = s[kMeshGroupCodes - 1];
  // The attribute texts are read each on its own, on the pool; the first refused in mesh order
  // is the one reported, as a reading in turn would report it.
  auto attribute_objects = ql_base::parallel::ordered_map(
      static_cast<std::size_t>(m), [&](std::size_t k) -> std::expected<json::Object, GeometryFrameError> {
        // An empty text is an entry without attributes, the form the writer stores for them.
        if ((*attributes)[k].empty()) return json::Object{};
        return json_object((*attributes)[k]);
      });
  if (!attribute_objects) return std::unexpected(std::move(attribute_objects.error()));
  for (std::uint64_t k = 0; k < m; ++k) {
    MeshSpan span;
    span.attributes = std::move((*attribute_objects)[k]);
    span.id = std::string((*ids)[k]);
    span.coordinate_start = (*coordinate_off)[k];
    span.coordinate_count = (*coordinate_off)[k + 1] - span.coordinate_start;
    span.index_start = (*index_off)[k];
    span.index_count = (*index_off)[k + 1] - span.index_start;
    // Codes never decrease, so each group's meshes keep mesh order.
    g.groups[static_cast<unsigned char>(codes.payload[k])].meshes.push_back(std::move(span));
  }

  // Without a registry both counts are 0, so the instance offsets must be the single value 0 and
  // both text sections empty.
  const std::uint64_t templates = md.instances ? md.instances->template_count : 0;
  const std::uint64_t instances = md.instances ? md.instances->instance_count : 0;
  auto instance_off = offsets(s[kInstanceOffsets - 1], templates, instances);
  if (!instance_off) return std::unexpected(std::move(instance_off.error()));
  auto template_names = texts(s[kTemplateBytes - 1], s[kTemplateOffsets - 1], templates);
  if (!template_names) return std::unexpected(std::move(template_names.error()));
  auto instance_ids = texts(s[kInstanceIdBytes - 1], s[kInstanceIdOffsets - 1], instances);
  if (!instance_ids) return std::unexpected(std::move(instance_ids.error()));
  if (!md.instances) {
    // Instance values are also refused when there is no registry.
    if (s[kInstanceValues - 1].element_count != 0) return fail("instance tuples without an instance registry");
  } else {
    InstanceMetadata inst;
    inst.registry_version = md.instances->registry_version;
    inst.groups.reserve(templates);
    for (std::uint64_t t = 0; t < templates; ++t) {
      InstanceGroup group;
      group.template_name = std::string((*template_names)[t]);
      const std::uint64_t first = (*instance_off)[t];
      const std::uint64_t end = (*instance_off)[t + 1];
      group.ids.reserve(end - first);
      for (std::uint64_t i = first; i < end; ++i) group.ids.emplace_back((*instance_ids)[i]);
      // The start is four times the index of the group's first instance. Example: a first index of
      // 3 gives 12.
      group.start = 4 * first;
      inst.groups.push_back(std::move(group));
    }
    g.instances = std::move(inst);
  }

  auto sources = read_sources(md, s);
  if (!sources) return std::unexpected(std::move(sources.error()));
  g.sources = std::move(sources->sources);
  g.source_order = std::move(sources->order);

  auto decoded = read_sensors(md, s);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  out.sensors = std::move(*decoded);
  // Tells the caller whether an instance values section belongs to the document, as `finish` uses
  // it for validation.
  out.has_instance_registry = md.instances.has_value();
  return out;
}

}  // namespace ql_geo::binary_geometry::v2
