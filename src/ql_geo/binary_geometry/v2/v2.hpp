// The reader of schema-2 geometry documents: 25 columnar sections and a metadata record, read
// back into the schema-1 shape with the sensor columns decoded. Every cross-reference between
// the record and the columns is checked here (group names and codes, offsets, string tables,
// JSON texts, the registry, the source columns, the sensor counts); the coordinate, index and
// instance values themselves are left to the structural check, which the caller runs next.
// Every count of the record is held against a section before anything is allocated per item.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_geometry/metadata.hpp"
#include "ql_geo/binary_geometry/sensors/sensors.hpp"

namespace ql_geo::binary_geometry::v2 {

using binary_frame::FrameSection;

struct Projected {
  GeometryMetadata metadata;  // schemaVersion 2
  std::optional<sensors::DecodedSensors> sensors;
  bool has_instance_registry = false;
};

// `sections`: the document's 25 sections in table order.
std::expected<Projected, GeometryFrameError> project(std::string_view metadata, std::span<const FrameSection> sections);

// A u64 (or widened u32) offset column read in place.
class Offsets {
 public:
  Offsets() = default;
  explicit Offsets(const FrameSection& s) noexcept : p_(s.payload.data()), wide_(s.dtype == binary_frame::Dtype::U64) {}
  std::uint64_t operator[](std::uint64_t k) const noexcept;

 private:
  const char* p_ = nullptr;
  bool wide_ = true;
};

// Exactly `expected` codes, non-decreasing, each below the number of names; the names unique and
// from `allowed`.
std::expected<void, GeometryFrameError> group_codes(const FrameSection& codes, std::uint64_t expected,
                                                    std::span<const std::string> names,
                                                    std::span<const std::string_view> allowed);

// count + 1 offsets, from 0, never decreasing, ending at `last`.
std::expected<Offsets, GeometryFrameError> offsets(const FrameSection& section, std::uint64_t count,
                                                   std::uint64_t last);

// The `count` UTF-8 texts of a string table, as views into its byte section.
std::expected<std::vector<std::string_view>, GeometryFrameError> texts(const FrameSection& bytes,
                                                                       const FrameSection& offsets_section,
                                                                       std::uint64_t count);

// One strict JSON object (depth 32), members in text order.
std::expected<ql_base::json::Object, GeometryFrameError> json_object(std::string_view text);

// "sensor columns without a sensor header"
GeometryFrameError invalid();

}  // namespace ql_geo::binary_geometry::v2
