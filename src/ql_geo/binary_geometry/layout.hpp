// The geometry document's one vocabulary, shared by its writer and both readers: the 25 section
// roles of schema 2 with their element types and counts, the mesh and source group names in
// table order, and the document's fixed caps. The frame layout itself (header, table, padding,
// size) is the container's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ql_geo/binary_frame/types.hpp"

namespace ql_geo::binary_geometry {

using binary_frame::Dtype;

inline constexpr std::uint16_t kFamily = 1;
inline constexpr std::size_t kSchema2Sections = 25;
// Metadata of a schema-2 document, and the nesting limit of its attribute and skeleton texts.
inline constexpr std::uint32_t kMaxMetadataBytes = 16384;
inline constexpr std::uint32_t kMaxTextDepth = 32;
// Coordinates are tile-local metres: finite and below this in magnitude once narrowed to f32.
inline constexpr float kCoordinateBound = 100000.0f;

// Section roles of schema 2; section position i carries role i + 1.
enum Role : std::uint16_t {
  kCoordinates = 1,
  kIndices,
  kInstanceValues,
  kMeshGroupCodes,
  kCoordinateOffsets,
  kIndexOffsets,
  kMeshIdBytes,
  kMeshIdOffsets,
  kAttributeBytes,
  kAttributeOffsets,
  kInstanceIdBytes,
  kInstanceIdOffsets,
  kTemplateBytes,
  kTemplateOffsets,
  kInstanceOffsets,
  kSourceGroupCodes,
  kSourceKeyBytes,
  kSourceKeyOffsets,
  kSkeletonBytes,
  kSkeletonOffsets,
  kStructure,
  kSourceCoordinates,
  kIntegralBitmap,
  kSensorPoints,
  kSensorNormals,
};

// How a section's element count follows from the document's counts: M meshes, V vertices,
// I instances, T templates, S source entries, n source coordinates, C sensors.
enum class Count : std::uint8_t {
  ThreeV,         // 3V
  IndexTotal,     // total index count
  FourI,          // 4I
  M,              // one per mesh
  MPlus1,         // offsets over the meshes
  TextBytes,      // text bytes of a string table
  IPlus1,         // offsets over the instances
  TPlus1,         // offsets over the templates
  S,              // one per source entry
  SPlus1,         // offsets over the source entries
  StructureLength,
  N,              // one per source coordinate
  BitmapBytes,    // ceil(n / 8)
  ThreeC,         // 3C
  TwoCOrNone,     // 2C with normals, else 0
};

struct RoleSpec {
  std::uint16_t role;
  Dtype dtype;
  Count count;
};

inline constexpr std::array<RoleSpec, kSchema2Sections> kRoleTable = {{
    {kCoordinates, Dtype::F32, Count::ThreeV},
    {kIndices, Dtype::U32, Count::IndexTotal},
    {kInstanceValues, Dtype::F32, Count::FourI},
    {kMeshGroupCodes, Dtype::U8, Count::M},
    {kCoordinateOffsets, Dtype::U64, Count::MPlus1},
    {kIndexOffsets, Dtype::U64, Count::MPlus1},
    {kMeshIdBytes, Dtype::U8, Count::TextBytes},
    {kMeshIdOffsets, Dtype::U32, Count::MPlus1},
    {kAttributeBytes, Dtype::U8, Count::TextBytes},
    {kAttributeOffsets, Dtype::U32, Count::MPlus1},
    {kInstanceIdBytes, Dtype::U8, Count::TextBytes},
    {kInstanceIdOffsets, Dtype::U32, Count::IPlus1},
    {kTemplateBytes, Dtype::U8, Count::TextBytes},
    {kTemplateOffsets, Dtype::U32, Count::TPlus1},
    {kInstanceOffsets, Dtype::U64, Count::TPlus1},
    {kSourceGroupCodes, Dtype::U8, Count::S},
    {kSourceKeyBytes, Dtype::U8, Count::TextBytes},
    {kSourceKeyOffsets, Dtype::U32, Count::SPlus1},
    {kSkeletonBytes, Dtype::U8, Count::TextBytes},
    {kSkeletonOffsets, Dtype::U32, Count::SPlus1},
    {kStructure, Dtype::U32, Count::StructureLength},
    {kSourceCoordinates, Dtype::F64, Count::N},
    {kIntegralBitmap, Dtype::U8, Count::BitmapBytes},
    {kSensorPoints, Dtype::U16, Count::ThreeC},
    {kSensorNormals, Dtype::U16, Count::TwoCOrNone},
}};

constexpr const RoleSpec& role_spec(std::uint16_t role) noexcept { return kRoleTable[role - 1]; }

// Group names in table order; a group's code in a document is its position in the document's
// own list, not in these tables.
inline constexpr std::array<std::string_view, 8> kMeshGroupNames = {
    "geometries", "context-geometry", "ground-geometry", "vegetation",
    "barriers",   "openings",         "spatialVolumes",  "sensor-surfaces",
};
inline constexpr std::array<std::string_view, 2> kSourceGroupNames = {"vegetation", "ground-materials"};

inline bool is_listed(std::span<const std::string_view> table, std::string_view name) noexcept {
  for (std::string_view n : table)
    if (n == name) return true;
  return false;
}

}  // namespace ql_geo::binary_geometry
