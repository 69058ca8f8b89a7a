/*
 * Prepares one capture group's terrain from its JSON text, then turns that record into sampling
 * meshes. prepare_ground parses the text once and keeps the precise merged terrain, its hash and,
 * on request, the seat terrain. ground_meshes reads only that record, so it runs after
 * prepare_ground. A process-wide counter records every preparation.
 */
#include "ql_simprep/surface_capture_terrain/ground.hpp"

#include <atomic>
#include <utility>

#include "ql_base/json/reader.hpp"
#include "ql_geo/surfgrid/output.hpp"
#include "ql_simprep/surface_capture_run/seat.hpp"
#include "ql_simprep/surface_capture_terrain/surface_capture_terrain.hpp"

namespace ql_simprep::surface_capture_terrain {

namespace {
std::atomic<std::uint64_t> preparations{0};
}  // namespace

std::uint64_t ground_preparations() noexcept { return preparations.load(std::memory_order_relaxed); }

GroundData prepare_ground(std::string_view text, bool seat) {
  // Counted before parsing, so text that fails to parse still counts as a preparation.
  preparations.fetch_add(1, std::memory_order_relaxed);
  GroundData g{Prepared(std::nullopt), std::optional<std::string>(), std::nullopt, false};
  auto value = ql_base::json::parse(text);
  // Unparsable or non-object text returns with valid false and precise holding an empty success.
  if (!value || !value->is_object()) return g;
  g.valid = true;
  g.precise = prepare_terrain_preserving_json_precision(&*value);
  // The hash is taken only when preparation succeeded with a mesh; otherwise terrain_hash keeps
  // its default, an empty success.
  if (g.precise && *g.precise) {
    const auto& mesh = **g.precise;
    const ql_geo::surfgrid::TerrainInput input{mesh.coordinates, mesh.indices};
    g.terrain_hash = ql_geo::surfgrid::terrain_hash(&input);
  }
  if (seat) g.seat = surface_capture_run::seat_terrain(&*value);
  return g;
}

namespace {

std::optional<TerrainMesh> mesh_of(const ql_geo::geo_hash_terrain::MergedTerrain& m) {
  // Fewer than three coordinate values or three indices cannot form a triangle, so no mesh is
  // built.
  if (m.coordinates.size() < 3 || m.indices.size() < 3) return std::nullopt;
  return TerrainMesh::create(m.coordinates, m.indices);
}

}  // namespace

GroundMeshes ground_meshes(const GroundData& ground) {
  GroundMeshes out;
  if (!ground.valid) return out;
  // A failed precise preparation leaves culling empty; only a mesh that fails to build becomes
  // kMalformedTerrain.
  if (ground.precise && *ground.precise) {
    auto mesh = mesh_of(**ground.precise);
    if (mesh)
      out.culling.emplace(std::move(*mesh));
    else
      out.culling.emplace(std::unexpected(std::string(kMalformedTerrain)));
  }
  // Seating needs seating asked, prepared without error and non-empty; a mesh failure here just
  // leaves it empty.
  if (ground.seat && *ground.seat && **ground.seat) out.seating = mesh_of(***ground.seat);
  return out;
}

}  // namespace ql_simprep::surface_capture_terrain
