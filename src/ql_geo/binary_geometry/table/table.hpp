// The writer of schema-2 geometry documents. Its owner opens groups and appends mesh entries,
// source entries, an instance registry and sensors; columns are kept in their natural types and
// become little-endian sections once, in `finish`, which reads the document back through the
// schema-2 reader and the structural check before it allocates the frame. A writer builds one
// document.
#pragma once

#include <bit>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/binary_geometry/metadata.hpp"
#include "ql_geo/binary_geometry/sensors/sensors.hpp"
#include "ql_geo/binary_geometry/source_columns/source_columns.hpp"

namespace ql_geo::binary_geometry::table {

static_assert(std::endian::native == std::endian::little, "columns are laid out as little-endian bytes in place");

// The little-endian bytes of a column, as a view of its storage (valid while the column is).
template <class T>
std::string_view le(const std::vector<T>& column) noexcept {
  return {reinterpret_cast<const char*>(column.data()), column.size() * sizeof(T)};
}

// Texts concatenated, with end offsets (starting at 0).
struct StringTable {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> offsets{0};

  std::expected<void, GeometryFrameError> push(std::string_view text);
  std::size_t size() const noexcept { return offsets.size() - 1; }
};

// Appends `name` to a group list when it is in `allowed` and not yet listed.
std::expected<void, GeometryFrameError> open_group(std::vector<std::string>& list,
                                                   std::span<const std::string_view> allowed, std::string_view name);

class GeometryTableWriter {
 public:
  explicit GeometryTableWriter(bool collapse_integral) : collapse_integral_(collapse_integral) {}

  std::expected<void, GeometryFrameError> open_mesh_group(std::string_view name);
  std::expected<void, GeometryFrameError> open_source_group(std::string_view name);

  // A mesh of `coordinate_count` values and `index_count` indices in the last opened mesh group;
  // `attributes` is an object (empty: no attributes).
  std::expected<void, GeometryFrameError> mesh(std::string_view id, std::uint64_t coordinate_count,
                                               std::uint64_t index_count, const ql_base::json::Value& attributes);
  // A source entry in the last opened source group; its coordinates go to the source columns.
  std::expected<void, GeometryFrameError> source(std::string_view key, const ql_base::json::Value& value);

  // Sets (or replaces) the registry version.
  void instances(std::string_view registry_version);
  // One template's instances; a non-string id is stored as the empty text.
  std::expected<void, GeometryFrameError> instance_group(std::string_view template_name,
                                                         std::span<const ql_base::json::Value> ids);
  // Sets the sensors, replacing earlier ones.
  std::expected<void, GeometryFrameError> sensors(std::span<const sensors::Point> points,
                                                  const std::vector<sensors::Point>* normals);

  // The canonical metadata text.
  std::expected<std::string, GeometryFrameError> metadata() const;

  // The frame: role 1, 2 and 3 bytes are the packed coordinates (f32), indices (u32) and
  // instance values (f32). Consumes the writer.
  static std::expected<std::vector<std::uint8_t>, GeometryFrameError> finish(GeometryTableWriter&& writer,
                                                                            std::string_view coordinates,
                                                                            std::string_view indices,
                                                                            std::string_view instance_values,
                                                                            std::uint64_t max_total_bytes);

 private:
  std::expected<std::uint8_t, GeometryFrameError> entry_code(const std::vector<std::string>& groups) const;
  std::expected<void, GeometryFrameError> push_canonical(StringTable& table, const ql_base::json::Value& value);

  std::vector<std::string> mesh_groups_;
  std::vector<std::uint8_t> mesh_codes_;
  std::vector<std::uint64_t> coordinate_offsets_{0};
  std::vector<std::uint64_t> index_offsets_{0};
  StringTable mesh_ids_;
  StringTable attributes_;
  StringTable instance_ids_;
  StringTable templates_;
  std::vector<std::uint64_t> instance_offsets_{0};
  std::vector<std::string> source_groups_;
  std::vector<std::uint8_t> source_codes_;
  StringTable source_keys_;
  StringTable skeletons_;
  source_columns::SourceColumns columns_;
  std::optional<std::string> registry_version_;
  std::optional<sensors::EncodedSensors> sensors_;
  bool collapse_integral_;
};

}  // namespace ql_geo::binary_geometry::table
