// The schema-2 surface table's metadata record: "schemaVersion", "surfaceCount", "aggregates",
// "buildingCount", "warningCount" (required), "valueDivisor" and "attributes" (optional).
// Unknown and repeated keys are refused and integers must be written as integers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <expected>
#include <optional>
#include <string_view>

#include "ql_base/json/error.hpp"
#include "ql_geo/binary_result/surface_metadata.hpp"

namespace ql_geo::binary_result::surface_table {

struct SurfaceMetadataV2 {
  std::uint8_t schema_version = 0;
  std::uint64_t surface_count = 0;
  bool aggregates = false;
  std::uint64_t building_count = 0;
  std::uint64_t warning_count = 0;
  std::optional<std::uint32_t> value_divisor;
  surface_metadata::Attributes attributes;  // always held whole
};

std::expected<SurfaceMetadataV2, ql_base::json::Error> read_surface_metadata_v2(std::string_view metadata);

// The writer's working record of the table: one growable little-endian byte column per role 8
// to 18; the offset columns (roles 9, 15, 18) start with the offset 0.
struct SurfaceTable {
  std::array<std::string, 11> columns;
  std::uint64_t surface_count = 0;
  std::uint64_t building_count = 0;
  std::uint64_t warning_count = 0;
  bool aggregates = false;

  SurfaceTable() {
    for (std::uint16_t r : {9, 15, 18}) column(r).append(4, '\0');
  }
  std::string& column(std::uint16_t role) { return columns[role - 8]; }
  const std::string& column(std::uint16_t role) const { return columns[role - 8]; }
};

}  // namespace ql_geo::binary_result::surface_table
