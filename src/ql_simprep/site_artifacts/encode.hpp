// One request body's or site tile's geometry, encoded into a schema-2 geometry document under the
// caller's limits (meshes welded exactly unless kept as given, packed for the wire, written by the
// geometry table writer), and archived as a tile artifact with its two digests.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/binary_geometry/sensors/sensors.hpp"

namespace ql_simprep::site_artifacts::encode {

namespace json = ql_base::json;
using Point = ql_geo::binary_geometry::sensors::Point;

struct MeshIn {
  std::vector<double> coordinates;     // x, y, z per vertex, tile-local metres
  std::vector<std::uint32_t> indices;  // three per triangle, local to the mesh
  json::Value attributes{json::Object{}};
  std::string id;
};

// A source entry: its key and its GeoJSON value, borrowed from the caller's document.
struct SourceEntry {
  std::string key;
  const json::Value* value = nullptr;
};

struct SensorInput {
  std::vector<Point> points;
  std::optional<std::vector<Point>> normals;
};

struct InstanceInput {
  json::Value document;              // {"registryVersion": …, "groups": [{"template", "ids"}, …]}
  std::vector<std::uint8_t> values;  // four f32 little-endian values per instance
};

struct ArtifactInput {
  std::vector<std::pair<std::string, std::vector<MeshIn>>> groups;
  std::vector<std::pair<std::string, std::vector<SourceEntry>>> sources;
  std::optional<SensorInput> sensors;
  std::optional<InstanceInput> instances;
  bool preserve_shape = false;  // true: meshes are stored exactly as given, never welded
};

struct ArtifactLimits {
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_meshes = 0;
  std::uint64_t max_instances = 0;
  std::uint32_t max_metadata_bytes = 0;
};

struct EncodedFrame {
  std::vector<std::uint8_t> frame;
  std::uint64_t metadata_byte_length = 0;
  std::uint64_t mesh_count = 0;
  std::uint64_t instance_count = 0;
};

// `preserve_numbers`: numbers of attribute texts, skeletons and source coordinates keep the form
// they were read in (otherwise integral floats are written as integers). Fails with the message
// a host sees.
std::expected<EncodedFrame, std::string> encode_frame(const ArtifactInput& input, const ArtifactLimits& limits,
                                                      bool preserve_numbers);

struct Artifact {
  std::string archive;
  std::string artifact_digest;
  std::string content_digest;
  std::string_view encoding;  // "zip-store" or "zip-deflate"
  std::uint64_t frame_byte_length = 0;
  std::uint64_t metadata_byte_length = 0;
  std::uint64_t mesh_count = 0;
  std::uint64_t instance_count = 0;
};

// The one-entry archive "geometry.qlbf" of a frame: stored below 262,144 bytes, deflated (level 1)
// from there on. Fails only for an entry the ZIP fields cannot describe (4 GiB or more).
std::expected<Artifact, std::string> archive_frame(const EncodedFrame& frame);

}  // namespace ql_simprep::site_artifacts::encode
