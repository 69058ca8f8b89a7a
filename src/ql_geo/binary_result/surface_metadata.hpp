// The metadata records of surface frames, read by the streaming reader straight into records
// (no tree of the whole metadata): the version alone, the schema-1 record with its frame list,
// and the attribute objects they carry. Faults carry the reader's texts and positions
// ("unknown field `nu`, expected one of `schemaVersion`, `frames`, `valueDivisor`, `attributes`
// at line 1 column 40").
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/value.hpp"

namespace ql_geo::binary_result::surface_metadata {

using ql_base::json::Error;

// How attribute objects are held: whole, in member order (the decode route), or only the
// values of "origin", "u-axis" and "v-axis" (the validation route: large attribute objects are
// read to their end and dropped). Either way every member name is seen by the reserved-name
// scans, whose verdicts are kept as flags.
enum class AttributeMode : std::uint8_t { Full, Validation };

struct Attributes {
  ql_base::json::Object members;
  bool reserved_root = false;   // "surfaces", "output", "output_…" (schema-1 root)
  bool reserved_frame = false;  // the names a frame's attributes may not use
  bool reserved_table = false;  // "surfaces", "output", "output_…", "aggregates", "warnings" (schema 2)
};

// One object of attributes ("invalid type: …, expected a map" for any other value).
std::expected<Attributes, Error> read_attributes(ql_base::json::PullReader& r, AttributeMode mode);

// {"schemaVersion": 0..255, …}: other members skipped (still well-formed), a repeat or an
// absence refused, nothing but whitespace after the object.
std::expected<std::uint8_t, Error> read_version(std::string_view metadata);

// null, or an integer 0..4294967295.
std::expected<std::optional<std::uint32_t>, Error> read_optional_u32(ql_base::json::PullReader& r);

// One frame of a schema-1 surface frame, as an object or positionally ([id, shape, start,
// hasCellArea, hasCellTris] with an optional sixth value, the attributes).
struct SurfaceFrameMetadata {
  std::string id;
  std::array<std::uint64_t, 2> shape{};
  std::uint64_t start = 0;
  bool has_cell_area = false;
  bool has_cell_tris = false;
  Attributes attributes;
};

struct SurfaceMetadata {
  std::uint8_t schema_version = 0;
  std::vector<SurfaceFrameMetadata> frames;
  std::optional<std::uint32_t> value_divisor;
  Attributes attributes;
};

// The whole schema-1 record: unknown and repeated keys refused, the first missing required key
// reported in table order.
std::expected<SurfaceMetadata, Error> read_surface_metadata(std::string_view metadata, AttributeMode mode);

}  // namespace ql_geo::binary_result::surface_metadata
