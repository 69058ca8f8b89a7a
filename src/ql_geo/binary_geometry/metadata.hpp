// The schema-1 shape of a geometry document, into which documents of both schemas are read for
// checking and display: mesh groups with their spans in the coordinate and index sections, an
// optional vegetation instance registry and GeoJSON sources. Also the error of every geometry
// document operation and the limits of one read.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/binary_frame/types.hpp"

namespace ql_geo::binary_geometry {

// One mesh: its id and its spans, counted in elements (not vertices or triangles).
struct MeshSpan {
  std::string id;
  std::uint64_t coordinate_start = 0;
  std::uint64_t coordinate_count = 0;
  std::uint64_t index_start = 0;
  std::uint64_t index_count = 0;
  ql_base::json::Object attributes;  // member order kept; empty means none
};

struct MeshGroup {
  std::string name;
  std::vector<MeshSpan> meshes;
};

// The instances of one template; `start` is the first value (four per instance) of the group.
struct InstanceGroup {
  std::string template_name;
  std::vector<std::string> ids;
  std::uint64_t start = 0;
};

struct InstanceMetadata {
  std::string registry_version;
  std::vector<InstanceGroup> groups;
};

struct GeometryMetadata {
  std::uint16_t schema_version = 0;
  std::vector<MeshGroup> groups;
  std::optional<InstanceMetadata> instances;
  // Source group name to its object of entries (entry key to GeoJSON value), stored order.
  ql_base::json::Object sources;
  // Source group name to its entry keys in order; held sorted by group name (bytewise).
  std::map<std::string, std::vector<std::string>> source_order;
};

// A frame codec failure (shown with the codec's own text) or a document that breaks a rule of
// the geometry document (shown as "invalid geometry document: {}").
class GeometryFrameError {
 public:
  static GeometryFrameError frame(binary_frame::FrameError e) { return GeometryFrameError(std::move(e)); }
  static GeometryFrameError invalid(std::string message) { return GeometryFrameError(std::move(message)); }

  bool is_frame() const noexcept { return std::holds_alternative<binary_frame::FrameError>(v_); }
  bool is_invalid() const noexcept { return !is_frame(); }
  const binary_frame::FrameError& frame_error() const { return std::get<binary_frame::FrameError>(v_); }
  // The bare message of an `Invalid` error.
  const std::string& invalid_message() const { return std::get<std::string>(v_); }

  std::string message() const;
  friend bool operator==(const GeometryFrameError&, const GeometryFrameError&) = default;

 private:
  explicit GeometryFrameError(binary_frame::FrameError e) : v_(std::move(e)) {}
  explicit GeometryFrameError(std::string m) : v_(std::move(m)) {}
  std::variant<binary_frame::FrameError, std::string> v_;
};

inline std::unexpected<GeometryFrameError> invalid(std::string message) {
  return std::unexpected(GeometryFrameError::invalid(std::move(message)));
}

// The limits of one read or check: the container's, then meshes and instances (2^64 - 1 for
// none).
struct GeometryLimits {
  binary_frame::FrameLimits frame;
  std::uint64_t max_meshes = UINT64_MAX;
  std::uint64_t max_instances = UINT64_MAX;
};

// Reads schema-1 metadata: within `max_bytes`, one strict JSON object within `max_depth`, of the
// GeometryMetadata shape (unknown, repeated and missing keys refused), declaring schema 1.
std::expected<GeometryMetadata, GeometryFrameError> parse_metadata(std::string_view metadata,
                                                                   std::uint32_t max_bytes,
                                                                   std::uint32_t max_depth);

}  // namespace ql_geo::binary_geometry
