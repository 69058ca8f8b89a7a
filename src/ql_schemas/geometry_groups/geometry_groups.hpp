// The geometry groups a request body or tile can hold, and the fixed numbers hosts need to
// build binary geometry documents. Identity hashing picks its group-hash rule and its reuse
// handling from these rows.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ql_schemas::geometry_groups {

// Wire shape of a group.
enum class Shape : std::uint8_t {
  FlatMeshMap = 0,     // an object of meshes keyed by entity id
  Instances = 1,       // the compact vegetation-instances document
  MeshOrGeoJson = 2,   // a mesh map or a GeoJSON tree feature collection
  MaterialsObject = 3, // ground-material layers keyed by material name, each a feature collection
};

// How a group's geometry hash is formed.
enum class HashKind : std::uint8_t {
  MeshLeaf = 0,     // one leaf per entity, composed at tile level
  Instances = 1,    // the instances leaf
  GroundLayer = 2,  // one leaf per material layer
  None = 3,         // the group has no geometry hash
};

struct GeometryGroup {
  std::string_view name;
  Shape shape;
  bool per_id;         // a map of entities keyed by entity id
  HashKind hashed;
  bool referenceable;  // may be replaced by a reference to geometry the server already holds
};

inline constexpr std::array<GeometryGroup, 6> GEOMETRY_GROUPS = {{
    {"geometries", Shape::FlatMeshMap, true, HashKind::MeshLeaf, true},
    {"context-geometry", Shape::FlatMeshMap, true, HashKind::MeshLeaf, true},
    {"ground-geometry", Shape::FlatMeshMap, true, HashKind::MeshLeaf, true},
    {"vegetation", Shape::MeshOrGeoJson, false, HashKind::None, true},
    {"vegetation-instances", Shape::Instances, false, HashKind::Instances, true},
    {"ground-materials", Shape::MaterialsObject, false, HashKind::GroundLayer, true},
}};

// The row whose name equals `name` exactly (case-sensitive); nullptr for any other text.
constexpr const GeometryGroup* find_group(std::string_view name) noexcept {
  for (const auto& g : GEOMETRY_GROUPS)
    if (g.name == name) return &g;
  return nullptr;
}

constexpr std::string_view shape_name(Shape s) noexcept {
  switch (s) {
    case Shape::FlatMeshMap: return "flat-mesh-map";
    case Shape::Instances: return "instances";
    case Shape::MeshOrGeoJson: return "mesh-or-geo-json";
    case Shape::MaterialsObject: return "materials-object";
  }
  return {};
}

constexpr std::string_view hash_kind_name(HashKind k) noexcept {
  switch (k) {
    case HashKind::MeshLeaf: return "mesh-leaf";
    case HashKind::Instances: return "instances";
    case HashKind::GroundLayer: return "ground-layer";
    case HashKind::None: return "none";
  }
  return {};
}

// The wire keys a binary geometry document carries: the six groups in registry order, then the
// caller's own sensor points and normals. Every other request-body field travels as control JSON.
inline constexpr std::array<std::string_view, 8> BINARY_GEOMETRY_FIELDS = {
    "geometries",           "context-geometry", "ground-geometry", "vegetation",
    "vegetation-instances", "ground-materials", "sensor-points",   "sensor-normals",
};

// Schema version of the binary geometry document this kernel writes.
inline constexpr std::uint32_t GEOMETRY_SCHEMA_VERSION = 2;

// The most sensors one surface job computes, supplied or synthesised.
inline constexpr std::uint32_t MAX_SENSORS_PER_JOB = 300000;

}  // namespace ql_schemas::geometry_groups
