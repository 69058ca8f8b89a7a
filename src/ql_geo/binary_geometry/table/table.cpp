/*
 * Builds schema-2 geometry documents. The writer gathers mesh entries, source entries, an instance
 * registry and sensors into typed columns and string tables. Groups must be opened before their
 * entries, and each entry takes the code of the last opened group, so codes never decrease.
 * `finish` writes the metadata text and views each column as little-endian bytes in role-table
 * order. It then reads the result back through `v2::project` and `validate::validate`, sums the
 * frame size against the limit, and encodes the frame.
 */
#include "ql_geo/binary_geometry/table/table.hpp"

#include <algorithm>
#include <array>

#include "ql_geo/binary_frame/canonical/canonical.hpp"
#include "ql_geo/binary_frame/encode.hpp"
#include "ql_geo/binary_geometry/layout.hpp"
#include "ql_geo/binary_geometry/table/metadata_v2.hpp"
#include "ql_geo/binary_geometry/v2/v2.hpp"
#include "ql_geo/binary_geometry/validate/validate.hpp"

namespace ql_geo::binary_geometry::table {

namespace json = ql_base::json;
using binary_frame::FrameError;
using binary_frame::FrameLimit;
using binary_frame::FrameSection;

namespace {

// End offsets are stored as u32, so a string table's bytes must stay below 2^32;
// `StringTable::push` compares against this.
constexpr std::uint64_t kTextLimit = std::uint64_t{1} << 32;

// Wraps a frame-layer error into the geometry error type as an unexpected result.
std::unexpected<GeometryFrameError> frame_fault(FrameError e) {
  return std::unexpected(GeometryFrameError::frame(std::move(e)));
}

json::Value strings(const std::vector<std::string>& names) {
  json::Array out;
  out.reserve(names.size());
  for (const std::string& n : names) out.emplace_back(n);
  return json::Value(std::move(out));
}

// A sensor point as a three-element JSON array, components in index order.
json::Value triple(const sensors::Point& p) { return json::Value(json::Array{json::Value(p[0]), json::Value(p[1]), json::Value(p[2])}); }

}  // namespace

// Members are pushed in byte order of their names, here and inside the nested objects, so the
// object is already in canonical order; an absent `instances` or `sensors` adds no member.
json::Value to_value(const GeometryMetadataV2& r) {
  json::Object out;
  if (r.instances)
    out.push_back({"instances", json::Value(json::Object{
                                    {"instanceCount", json::Value(r.instances->instance_count)},
                                    {"registryVersion", json::Value(r.instances->registry_version)},
                                    {"templateCount", json::Value(r.instances->template_count)},
                                })});
  out.push_back({"meshCount", json::Value(r.mesh_count)});
  out.push_back({"meshGroups", strings(r.mesh_groups)});
  // Widened to u64 so the version is written as the same integer kind as the counts.
  out.push_back({"schemaVersion", json::Value(std::uint64_t{r.schema_version})});
  if (r.sensors)
    out.push_back({"sensors", json::Value(json::Object{
                                  {"count", json::Value(r.sensors->count)},
                                  {"normals", json::Value(r.sensors->normals)},
                                  {"origin", triple(r.sensors->origin)},
                                  {"step", triple(r.sensors->step)},
                              })});
  out.push_back({"sourceEntryCount", json::Value(r.source_entry_count)});
  out.push_back({"sourceGroups", strings(r.source_groups)});
  return json::Value(std::move(out));
}

std::expected<void, GeometryFrameError> StringTable::push(std::string_view text) {
  // Refuses when the new end offset would reach 2^32. Because this check keeps `bytes.size()`
  // below `kTextLimit`, the subtraction cannot wrap. Example: with 10 bytes stored, a text of 2^32
  // - 11 bytes is accepted (end offset 2^32 - 1), and one of 2^32 - 10 is refused.
  if (text.size() >= kTextLimit - bytes.size()) return invalid("text column overflow");
  bytes.insert(bytes.end(), text.begin(), text.end());
  // Each push adds one end offset, so text k spans `offsets[k]` to `offsets[k+1]`; an empty text
  // repeats the previous offset.
  offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
  return {};
}

std::expected<void, GeometryFrameError> open_group(std::vector<std::string>& list,
                                                   std::span<const std::string_view> allowed, std::string_view name) {
  // A group's code is its place in the list, so names must be distinct and from the allowed set;
  // the reader's `group_codes` applies the same test.
  if (!is_listed(allowed, name) || std::find(list.begin(), list.end(), name) != list.end())
    return invalid("unknown or duplicate geometry group " + std::string(name));
  list.emplace_back(name);
  return {};
}

std::expected<void, GeometryFrameError> GeometryTableWriter::open_mesh_group(std::string_view name) {
  return open_group(mesh_groups_, kMeshGroupNames, name);
}

std::expected<void, GeometryFrameError> GeometryTableWriter::open_source_group(std::string_view name) {
  return open_group(source_groups_, kSourceGroupNames, name);
}

std::expected<std::uint8_t, GeometryFrameError> GeometryTableWriter::entry_code(
    const std::vector<std::string>& groups) const {
  // The code is the index of the last opened group, so an entry needs at least one open group; the
  // size test keeps the index within a byte (at most 256 groups). Example: after three opens,
  // entries get code 2.
  if (groups.empty() || groups.size() - 1 > 255) return invalid("an entry needs an open geometry group");
  return static_cast<std::uint8_t>(groups.size() - 1);
}

std::expected<void, GeometryFrameError> GeometryTableWriter::push_canonical(StringTable& table,
                                                                            const json::Value& value) {
  // The canonical text follows the writer's `collapse_integral_` flag; a failure is reported as a
  // metadata frame error.
  auto text = binary_frame::canonical::canonical_value(value, collapse_integral_);
  if (!text) return frame_fault(FrameError::metadata(std::move(text.error())));
  return table.push(*text);
}

std::expected<void, GeometryFrameError> GeometryTableWriter::mesh(std::string_view id, std::uint64_t coordinate_count,
                                                                  std::uint64_t index_count,
                                                                  const json::Value& attributes) {
  auto code = entry_code(mesh_groups_);
  if (!code) return std::unexpected(std::move(code.error()));
  // Offsets are cumulative: each mesh starts where the previous one ended, and the columns begin
  // with 0. Example: counts 6 then 9 give coordinate offsets 0, 6, 15.
  const std::uint64_t c = coordinate_offsets_.back();
  const std::uint64_t x = index_offsets_.back();
  // Both sums are checked for u64 overflow before anything is appended.
  if (coordinate_count > UINT64_MAX - c || index_count > UINT64_MAX - x) return invalid("mesh offset overflow");
  mesh_codes_.push_back(*code);
  coordinate_offsets_.push_back(c + coordinate_count);
  index_offsets_.push_back(x + index_count);
  if (auto ok = mesh_ids_.push(id); !ok) return ok;
  // A non-object or an empty object is stored as an empty text, which the reader turns back into
  // an empty object.
  const bool none = !attributes.is_object() || attributes.as_object().empty();
  if (none) return attributes_.push({});
  return push_canonical(attributes_, attributes);
}

std::expected<void, GeometryFrameError> GeometryTableWriter::source(std::string_view key, const json::Value& value) {
  auto code = entry_code(source_groups_);
  if (!code) return std::unexpected(std::move(code.error()));
  source_codes_.push_back(*code);
  if (auto ok = source_keys_.push(key); !ok) return ok;
  // `extract` appends this entry's cut coordinates to `columns_`, so the skeletons and the source
  // columns hold entries in the same order; the reader restores them entry after entry from one
  // cursor.
  const json::Value skeleton = source_columns::extract(value, collapse_integral_, columns_);
  return push_canonical(skeletons_, skeleton);
}

void GeometryTableWriter::instances(std::string_view registry_version) { registry_version_ = std::string(registry_version); }

std::expected<void, GeometryFrameError> GeometryTableWriter::instance_group(std::string_view template_name,
                                                                            std::span<const json::Value> ids) {
  // Instance groups are accepted only after a registry version is set; `metadata` writes the
  // instances summary only then.
  if (!registry_version_) return invalid("instance groups need a registry version");
  if (auto ok = templates_.push(template_name); !ok) return ok;
  for (const json::Value& id : ids)
    if (auto ok = instance_ids_.push(id.is_string() ? std::string_view(id.as_string()) : std::string_view()); !ok)
      return ok;
  // Holds cumulative id counts per template, starting at 0. Example: groups of 2 and 3 ids give 0,
  // 2, 5, which the reader uses to split the ids.
  instance_offsets_.push_back(instance_offsets_.back() + ids.size());
  return {};
}

std::expected<void, GeometryFrameError> GeometryTableWriter::sensors(std::span<const sensors::Point> points,
                                                                     const std::vector<sensors::Point>* normals) {
  // `sensors_` is replaced only when encoding succeeds; an encode error is passed on unchanged.
  auto encoded = sensors::encode_sensors(points, normals);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  sensors_ = std::move(*encoded);
  return {};
}

std::expected<std::string, GeometryFrameError> GeometryTableWriter::metadata() const {
  GeometryMetadataV2 record;
  // The summary counts are the numbers of texts pushed to the id and template tables.
  if (registry_version_)
    record.instances = InstanceSummary{instance_ids_.size(), *registry_version_, templates_.size()};
  record.mesh_count = mesh_codes_.size();
  record.mesh_groups = mesh_groups_;
  if (sensors_)
    record.sensors = sensors::SensorHeader{sensors_->count, sensors_->has_normals, sensors_->origin, sensors_->step};
  record.source_entry_count = source_codes_.size();
  record.source_groups = source_groups_;
  // Canonicalises the record and checks it against `kMaxMetadataBytes` and `kMaxTextDepth`.
  auto text = binary_frame::canonical::canonical_metadata(to_value(record), kMaxMetadataBytes, kMaxTextDepth);
  if (!text) return frame_fault(std::move(text.error()));
  return std::move(*text);
}

std::expected<std::vector<std::uint8_t>, GeometryFrameError> GeometryTableWriter::finish(
    GeometryTableWriter&& writer, std::string_view coordinates, std::string_view indices,
    std::string_view instance_values, std::uint64_t max_total_bytes) {
  // Moving into a local keeps the columns alive for the whole call, since the `le` views in
  // `payloads` point into `w`'s storage.
  const GeometryTableWriter w = std::move(writer);
  auto metadata = w.metadata();
  if (!metadata) return std::unexpected(std::move(metadata.error()));

  // Without sensors, both sensor sections view this empty vector and carry no bytes.
  const std::vector<std::uint16_t> no_sensors;
  const auto& sensor_points = w.sensors_ ? w.sensors_->points : no_sensors;
  const auto& sensor_normals = w.sensors_ ? w.sensors_->normals : no_sensors;
  // Position i must hold the payload of `kRoleTable[i]`; the reader finds each section at its role
  // constant minus one.
  const std::array<std::string_view, kSchema2Sections> payloads = {
      coordinates,
      indices,
      instance_values,
      le(w.mesh_codes_),
      le(w.coordinate_offsets_),
      le(w.index_offsets_),
      le(w.mesh_ids_.bytes),
      le(w.mesh_ids_.offsets),
      le(w.attributes_.bytes),
      le(w.attributes_.offsets),
      le(w.instance_ids_.bytes),
      le(w.instance_ids_.offsets),
      le(w.templates_.bytes),
      le(w.templates_.offsets),
      le(w.instance_offsets_),
      le(w.source_codes_),
      le(w.source_keys_.bytes),
      le(w.source_keys_.offsets),
      le(w.skeletons_.bytes),
      le(w.skeletons_.offsets),
      le(w.columns_.structure),
      le(w.columns_.coordinates),
      le(w.columns_.integral),
      le(sensor_points),
      le(sensor_normals),
  };
  std::array<FrameSection, kSchema2Sections> sections;
  for (std::size_t i = 0; i < kSchema2Sections; ++i) {
    const RoleSpec& spec = kRoleTable[i];
    // The element count is the byte length divided by the role's dtype size. Example: 40 bytes of
    // u64 offsets give 5 elements.
    sections[i] = FrameSection{payloads[i], payloads[i].size() / binary_frame::types::dtype_size(spec.dtype),
                               spec.role, spec.dtype};
  }

  // Self-check: the document must read back exactly as every reader will read it.
  auto projected = v2::project(*metadata, sections);
  if (!projected) return std::unexpected(std::move(projected.error()));
  GeometryLimits limits;
  limits.frame = {max_total_bytes, max_total_bytes, kMaxMetadataBytes, kSchema2Sections, kMaxTextDepth};
  const FrameSection* instance_section = projected->has_instance_registry ? &sections[2] : nullptr;
  // The instance values section is checked only when the document has an instance registry.
  if (auto ok = validate::validate(projected->metadata, sections[0], sections[1], instance_section, limits); !ok)
    return std::unexpected(std::move(ok.error()));
  // Releases the projected copy before the frame is allocated.
  projected = {};

  if (metadata->size() > kMaxMetadataBytes) return frame_fault(FrameError::limit(FrameLimit::MetadataBytes));
  // The size starts at 32 bytes plus the metadata padded to 8, and each section adds 32 plus its
  // payload padded to 8. Example: 100 metadata bytes give 136, and a 12-byte section then adds 48.
  std::uint64_t total = 32 + binary_frame::types::align8(metadata->size());
  for (const FrameSection& s : sections) {
    // Element counts are also capped by `max_total_bytes`.
    if (s.element_count > max_total_bytes) return frame_fault(FrameError::limit(FrameLimit::SectionElements));
    const std::uint64_t size = s.payload.size();
    // The first test keeps `align8` from wrapping; the second keeps the running total from
    // wrapping.
    if (size > UINT64_MAX - 7 || 32 + binary_frame::types::align8(size) > UINT64_MAX - total)
      return frame_fault(FrameError::overflow());
    total += 32 + binary_frame::types::align8(size);
    // The total is checked after each section, so summing stops at the first overrun.
    if (total > max_total_bytes) return frame_fault(FrameError::limit(FrameLimit::TotalBytes));
  }
  // The frame is encoded with the total computed above.
  auto frame = binary_frame::encode::encode_after_metadata_check(kFamily, *metadata, sections, total);
  if (!frame) return frame_fault(std::move(frame.error()));
  return std::move(*frame);
}

}  // namespace ql_geo::binary_geometry::table
