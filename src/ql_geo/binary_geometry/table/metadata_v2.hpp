// The metadata record of a schema-2 geometry document. Written canonically (keys in byte order:
// instances, meshCount, meshGroups, schemaVersion, sensors, sourceEntryCount, sourceGroups);
// "instances" and "sensors" are left out when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/binary_geometry/sensors/sensors.hpp"

namespace ql_geo::binary_geometry::table {

struct InstanceSummary {
  std::uint64_t instance_count = 0;
  std::string registry_version;
  std::uint64_t template_count = 0;
};

struct GeometryMetadataV2 {
  std::optional<InstanceSummary> instances;
  std::uint64_t mesh_count = 0;
  std::vector<std::string> mesh_groups;
  std::uint16_t schema_version = 2;
  std::optional<sensors::SensorHeader> sensors;
  std::uint64_t source_entry_count = 0;
  std::vector<std::string> source_groups;
};

// The record as a JSON object, members in written order (counts as integers, origin and step as
// doubles).
ql_base::json::Value to_value(const GeometryMetadataV2& record);

}  // namespace ql_geo::binary_geometry::table
