/*
 * Checks, hashes and prepares each entity's mesh, then gathers the entities into one scene. Each
 * entity passes validate_buffers, then prepare_buffers: the leaf hash comes from an exactly welded
 * copy of the input, after which the mesh is either fully cleaned or only reoriented, and its edge
 * adjacency is kept. assemble prepares entities in parallel, drops those without triangles, sorts
 * the rest by leaf hash then uuid, and records the lowest vertex z.
 */
#include "ql_geo/surfgrid/prep/prep.hpp"

#include <algorithm>
#include <cmath>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/geo_error.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/mesh_clean/clean.hpp"
#include "ql_geo/mesh_clean/orient/orient.hpp"
#include "ql_geo/mesh_weld/weld.hpp"
#include "ql_geo/mesh_wire/read.hpp"

namespace ql_geo::surfgrid::prep {

namespace {

// flat() views arrays of Vec3 and Tri as plain scalar runs, which needs them to carry no padding.
static_assert(sizeof(Vec3) == 3 * sizeof(double) && sizeof(Tri) == 3 * sizeof(std::uint32_t));

// An empty span gives a null pointer with length zero instead of calling front() on nothing.
std::span<const double> flat(std::span<const Vec3> v) { return {v.empty() ? nullptr : v.front().data(), v.size() * 3}; }
std::span<const std::uint32_t> flat(std::span<const Tri> t) {
  return {t.empty() ? nullptr : t.front().data(), t.size() * 3};
}

// The leaf over an exactly welded copy, so that cleaning never changes an entity's identity;
// a mesh the weld refuses is hashed as read.
std::expected<std::string, SurfgridError> leaf_hash(const std::string& uuid, std::span<const Vec3> coordinates,
                                                    std::span<const Tri> triangles) {
  // The weld gets its own copy of the indices; whenever the weld succeeds, the hash uses that copy
  // rather than `triangles`.
  std::vector<Tri> copy(triangles.begin(), triangles.end());
  auto welded = mesh_weld::weld_exact(coordinates, copy);
  std::expected<ql_base::digest::Sha256, GeoError> digest;
  // A weld error hashes the input buffers; welded positions are hashed with the copied indices; a
  // weld yielding no new positions hashes the input positions with the copied indices.
  if (!welded)
    digest = geo_hash::entity_hash_mesh_digest(flat(coordinates), flat(triangles));
  else if (welded->has_value())
    digest = geo_hash::entity_hash_mesh_digest(flat(std::span<const Vec3>(**welded)), flat(std::span<const Tri>(copy)));
  else
    digest = geo_hash::entity_hash_mesh_digest(flat(coordinates), flat(std::span<const Tri>(copy)));
  if (!digest) return std::unexpected(SurfgridError::mesh(uuid, digest.error().message()));
  return geo_hash::hex_lower(*digest);
}

}  // namespace

std::expected<void, SurfgridError> validate_buffers(const std::string& uuid, std::span<const Vec3> coordinates,
                                                    std::span<const Tri> triangles) {
  for (const Vec3& p : coordinates)
    for (double c : p) {
      const float f = static_cast<float>(c);
      // Values are tested after narrowing to float: 1e40 becomes infinity and fails, 1e5 fails,
      // 99999.9 narrows below 1e5 and passes.
      if (!std::isfinite(f) || std::fabs(f) >= 1e5f)
        return std::unexpected(SurfgridError::mesh(uuid, GeoError::coordinate_range(c).message()));
    }
  const std::uint64_t n = coordinates.size();
  for (const Tri& t : triangles)
    for (std::uint32_t i : t)
      if (i >= n) return std::unexpected(SurfgridError::mesh(uuid, "index " + std::to_string(i) + " out of range"));
  return {};
}

std::expected<std::optional<Prepped>, SurfgridError> prepare_buffers(std::string uuid, std::vector<Vec3> coordinates,
                                                                     std::vector<Tri> triangles,
                                                                     mesh_clean::MeshCleaning cleaning) {
  // An entity without triangles is no error but no entity: it gets no leaf hash and assemble skips
  // it.
  if (triangles.empty()) return std::optional<Prepped>();
  Prepped out;
  // The leaf is hashed from the input before cleaning, so both cleaning modes give the entity the
  // same identity.
  auto leaf = leaf_hash(uuid, coordinates, triangles);
  if (!leaf) return std::unexpected(std::move(leaf.error()));
  out.leaf_hash = std::move(*leaf);

  if (cleaning == mesh_clean::MeshCleaning::Auto) {
    // The cleaning pipeline of `clean_mesh`: exact weld, degenerate and duplicate filter,
    // position-class ranks, orientation, and the removal of duplicates orientation exposed.
    auto cleaned = mesh_clean::clean_mesh<double>(coordinates, triangles);
    if (!cleaned) return std::unexpected(SurfgridError::mesh(uuid, cleaned.error().message()));
    triangles = std::move(cleaned->faces);
    if (cleaned->positions) coordinates = std::move(*cleaned->positions);
    // Adjacency is built from the cleaned faces, not the input ones.
    out.adjacency = mesh_topology::edge_adjacency(triangles);
  } else {
    // Nothing welded or dropped; one orientation pass that keeps open shells as authored.
    const auto classes = mesh_clean::position_ranks<double>(coordinates);
    const auto ranks = mesh_clean::face_ranks(triangles, classes);
    out.adjacency = mesh_topology::edge_adjacency(triangles);
    mesh_clean::CleanReport report;
    // orient writes to the triangles through a mutable span, using the adjacency built just
    // before; its report is discarded.
    auto flips = mesh_clean::orient::orient(std::span<const Vec3>(coordinates), std::span<Tri>(triangles),
                                            out.adjacency, ranks, true, report);
    if (!flips) return std::unexpected(SurfgridError::mesh(uuid, flips.error().message()));
  }
  out.uuid = std::move(uuid);
  out.triangles = std::move(triangles);
  out.coordinates = std::move(coordinates);
  return std::optional<Prepped>(std::move(out));
}

namespace {

using EntityResult = std::expected<std::optional<Prepped>, SurfgridError>;

EntityResult prepare_checked(std::string uuid, std::vector<Vec3> coordinates, std::vector<Tri> triangles,
                             mesh_clean::MeshCleaning cleaning) {
  // Validation runs first, so hashing and cleaning never see an out-of-range index or coordinate.
  if (auto ok = validate_buffers(uuid, coordinates, triangles); !ok) return std::unexpected(std::move(ok.error()));
  return prepare_buffers(std::move(uuid), std::move(coordinates), std::move(triangles), cleaning);
}

bool walk_before(const Prepped& a, const Prepped& b) {
  // The walk order depends on leaf hash and uuid, not on input order; stable_sort keeps entries
  // with equal keys in input order.
  if (a.leaf_hash != b.leaf_hash) return a.leaf_hash < b.leaf_hash;
  return a.uuid < b.uuid;
}

std::expected<PreparedScene, SurfgridError> assemble(std::size_t n, auto&& one) {
  // Entities are prepared in parallel, with results back in index order; an error from ordered_map
  // returns that error and no scene.
  auto results = ql_base::parallel::ordered_map(n, [&](std::size_t i) -> std::expected<std::optional<Prepped>, SurfgridError> {
    return one(i);
  });
  if (!results) return std::unexpected(std::move(results.error()));
  PreparedScene scene;
  // Entities that yielded an empty optional (no triangles) are skipped.
  for (auto& r : *results)
    if (r) scene.entities.push_back(std::move(*r));
  std::stable_sort(scene.entities.begin(), scene.entities.end(), walk_before);
  // With no vertices at all, scene_min_z stays positive infinity.
  double min_z = std::numeric_limits<double>::infinity();
  for (const Prepped& e : scene.entities)
    for (const Vec3& p : e.coordinates)
      if (p[2] < min_z) min_z = p[2];
  scene.scene_min_z = min_z;
  return scene;
}

}  // namespace

std::expected<PreparedScene, SurfgridError> prepare(const ql_base::json::Object& entries,
                                                    mesh_clean::MeshCleaning cleaning) {
  return assemble(entries.size(), [&](std::size_t i) -> EntityResult {
    const auto& entry = entries[i];
    auto mesh = mesh::read(entry.value);
    // A read failure is reported under the entry's key.
    if (!mesh) return std::unexpected(SurfgridError::mesh(entry.key, std::move(mesh.error())));
    return prepare_checked(entry.key, std::move(mesh->positions), std::move(mesh->triangles), cleaning);
  });
}

std::expected<PreparedScene, SurfgridError> prepare_read(std::vector<ReadItem> items,
                                                         mesh_clean::MeshCleaning cleaning) {
  return assemble(items.size(), [&](std::size_t i) -> EntityResult {
    // Each task moves out of its own item only, though all tasks share `items` by reference.
    ReadItem& item = items[i];
    if (!item.mesh) return std::unexpected(SurfgridError::mesh(item.uuid, std::move(item.mesh.error())));
    return prepare_checked(item.uuid, std::move(item.mesh->first), std::move(item.mesh->second), cleaning);
  });
}

}  // namespace ql_geo::surfgrid::prep
