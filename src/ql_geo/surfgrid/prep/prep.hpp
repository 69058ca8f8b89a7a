// Scene preparation: the entity meshes of one scene checked, optionally cleaned, given their
// leaf hash and put in the canonical walk order (leaf hash, then uuid), with the lowest z of the
// scene. Every holder of the same geometry therefore walks the same entities in the same order,
// whatever order its map had.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/mesh_clean/mesh_cleaning.hpp"
#include "ql_geo/mesh_topology/topology.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"

namespace ql_geo::surfgrid {

namespace occluder {
class Occluder;
}

namespace prep {

using Vec3 = std::array<double, 3>;
using Tri = std::array<std::uint32_t, 3>;

// One prepared entity.
struct Prepped {
  std::string uuid;
  std::string leaf_hash;  // the mesh leaf over the exactly welded copy of the mesh as read
  std::vector<Tri> triangles;  // after cleaning when cleaning is on, oriented
  mesh_topology::EdgeAdjacency adjacency;  // of `triangles`
  std::vector<Vec3> coordinates;  // welded when cleaning is on
};

// The scene occluder, built on the pool on first use from the entities; workers that need it
// while it is made join its loops instead of waiting idle.
using OccluderSlot = ql_base::parallel::SharedOnce<std::shared_ptr<const occluder::Occluder>>;

struct PreparedScene {
  std::vector<Prepped> entities;  // canonical walk order
  double scene_min_z = std::numeric_limits<double>::infinity();  // NaN ignored; +inf without vertices
  std::unique_ptr<OccluderSlot> occluder = std::make_unique<OccluderSlot>();
};

// A mesh the caller already read, or the text of the error reading it gave.
struct ReadItem {
  std::string uuid;
  std::expected<std::pair<std::vector<Vec3>, std::vector<Tri>>, std::string> mesh;
};

// The entries of a parsed geometries object in document order. Entities are prepared on the
// pool; the first failing entity in input order decides the error.
std::expected<PreparedScene, SurfgridError> prepare(const ql_base::json::Object& entries,
                                                    mesh_clean::MeshCleaning cleaning);
// The same over meshes read by the caller (consumed).
std::expected<PreparedScene, SurfgridError> prepare_read(std::vector<ReadItem> items,
                                                         mesh_clean::MeshCleaning cleaning);

// Every coordinate's f32 value finite and below 1e5 in magnitude (the first that is not names
// the coordinate), then every index below the vertex count ("index {} out of range").
std::expected<void, SurfgridError> validate_buffers(const std::string& uuid, std::span<const Vec3> coordinates,
                                                    std::span<const Tri> triangles);

// Leaf, cleaning and orientation of one checked entity; absent (skipped) without triangles.
std::expected<std::optional<Prepped>, SurfgridError> prepare_buffers(std::string uuid, std::vector<Vec3> coordinates,
                                                                     std::vector<Tri> triangles,
                                                                     mesh_clean::MeshCleaning cleaning);

}  // namespace prep
}  // namespace ql_geo::surfgrid
