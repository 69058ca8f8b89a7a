/*
 * Turns JSON inputs for exact surface batching outside a site into what the planner needs.
 * exact_batch_policy checks the optional per-job cap and scales the seed budget to it. from_wire
 * maps the alignment string. prepare_terrain reads every ground mesh and merges the ones with
 * triangles into one terrain. prepare_targets seats target meshes on that terrain and writes them
 * back as JSON into caller storage. The returned pointer aims at either the input or that storage,
 * so the storage must outlive its use, and plan_exact_surface_batches_capped reads the geometries
 * and hands them to the mesh planner.
 */
#include "ql_simprep/surface_batch/surface_batch.hpp"

#include <algorithm>
#include <cmath>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/mesh_wire/read.hpp"
#include "ql_simprep/conform/conform.hpp"
#include "ql_simprep/surface_batch_meshes/surface_batch_meshes.hpp"

namespace ql_simprep::surface_batch {

namespace json = ql_base::json;
using ql_base::debug_quote::quoted;

std::expected<BatchPolicy, ExactBatchError> exact_batch_policy(std::optional<double> max_sensors_per_job) {
  // No cap given means the default cap together with the default seed budget, with nothing
  // checked.
  if (!max_sensors_per_job) return BatchPolicy{kDefaultCap, kDefaultSeedBudget};
  const double v = *max_sensors_per_job;
  // The condition is negated as a whole, so NaN fails too, because every comparison with NaN is
  // false. For example, 2.5 fails the trunc test, 0 fails the lower bound and 250001 fails the
  // upper bound.
  if (!(std::isfinite(v) && v == std::trunc(v) && v >= 1.0 && v <= static_cast<double>(kDefaultCap))) {
    // Appended rather than chained with `+`: on the chain, GCC 12 at -O3 follows a moved string
    // into its short-buffer branch with the whole text's length and reports a copy past the
    // object (-Warray-bounds), a branch that text of this length never takes.
    std::string text = "max_sensors_per_job must be a whole number of retained sensors from 1 to ";
    text += std::to_string(kDefaultCap);
    text += ", got ";
    text += ql_base::numtext::plain_decimal(v);
    return std::unexpected(ExactBatchError::invalid(std::move(text)));
  }
  // The seed budget scales in proportion to the cap: a cap of 125000 gives 0.5 x 235929.6 =
  // 117964.8, and a cap of 250000 gives exactly the default budget.
  return BatchPolicy{static_cast<std::uint64_t>(v), (v / 250000.0) * kDefaultSeedBudget};
}

std::expected<SurfaceAlignment, std::string> SurfaceAlignment::from_wire(const json::Value* value) {
  // A missing member or a non-string value is not refused; it means AutoAlign.
  if (!value || !value->is_string()) return SurfaceAlignment(AutoAlign);
  const std::string& s = value->as_string();
  if (s == "auto-align") return SurfaceAlignment(AutoAlign);
  if (s == "as-is" || s == "assume-aligned") return SurfaceAlignment(AsIs);
  // Only the first 64 characters: a long value says nothing more in a message.
  std::size_t end = 0, chars = 0;
  // Counts characters, not bytes. After each lead byte the inner loop skips UTF-8 continuation
  // bytes (10xxxxxx), so the cut never splits a multi-byte character. For example, a two-byte "é"
  // counts as one of the 64.
  while (end < s.size() && chars < 64) {
    ++end;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  return std::unexpected("terrain-alignment: unrecognized value " + quoted(std::string_view(s).substr(0, end)) +
                         "; accepted values are \"auto-align\", \"assume-aligned\", \"as-is\"");
}

std::expected<std::optional<MergedTerrain>, ExactBatchError> prepare_terrain(const json::Object* ground) {
  // A null or empty ground document means no terrain, which is a success and not an error.
  if (!ground || ground->empty()) return std::optional<MergedTerrain>();
  struct Flat {
    std::vector<double> coordinates;
    std::vector<std::uint32_t> indices;
  };
  std::vector<Flat> meshes;
  meshes.reserve(ground->size());
  // Every member is read before any is dropped: an unreadable mesh fails even without triangles.
  for (const json::Member& m : *ground) {
    auto mesh = ql_geo::mesh::read(m.value);
    if (!mesh) return std::unexpected(ExactBatchError::failed("ground geometry " + quoted(m.key) + ": " + mesh.error()));
    Flat f;
    // Positions and triangles are flattened to xyz and index triples, the form a terrain patch is
    // built from.
    f.coordinates.reserve(mesh->positions.size() * 3);
    for (const auto& p : mesh->positions) f.coordinates.insert(f.coordinates.end(), p.begin(), p.end());
    f.indices.reserve(mesh->triangles.size() * 3);
    for (const auto& t : mesh->triangles) f.indices.insert(f.indices.end(), t.begin(), t.end());
    meshes.push_back(std::move(f));
  }
  std::vector<ql_geo::geo_hash_terrain::TerrainPatch> patches;
  // Members with no triangles add no patch, but they have already been read and checked above.
  for (const Flat& f : meshes)
    if (!f.indices.empty()) patches.push_back({f.coordinates, f.indices});
  // If every ground mesh lacked triangles, the result is no terrain, the same as an absent
  // document.
  if (patches.empty()) return std::optional<MergedTerrain>();
  auto merged = ql_geo::geo_hash_terrain::merge_terrain_mesh(patches);
  if (!merged) return std::unexpected(ExactBatchError::failed(merged.error().message()));
  return std::optional<MergedTerrain>(std::move(*merged));
}

std::expected<const json::Object*, ExactBatchError> prepare_targets(
    const json::Object& geometries, const ql_geo::terrain_sample::TerrainMesh* terrain, SurfaceAlignment alignment,
    json::Object& storage) {
  // Without terrain, or with AsIs, the input object is returned unchanged and storage is left
  // untouched.
  if (!terrain || alignment == SurfaceAlignment::AsIs) return &geometries;
  std::vector<const json::Member*> sorted;
  sorted.reserve(geometries.size());
  for (const json::Member& m : geometries) sorted.push_back(&m);
  // Sorting by key bytes gives conform_scene the same solid order whatever the document order. The
  // sort is stable, so duplicate keys keep their document order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  std::vector<conform::Mesh> solids;
  solids.reserve(sorted.size());
  for (const json::Member* m : sorted) {
    auto mesh = ql_geo::mesh::read(m->value);
    if (!mesh) return std::unexpected(ExactBatchError::failed("geometry " + quoted(m->key) + ": " + mesh.error()));
    solids.push_back(std::move(*mesh));
  }
  // seated.solids is read by the same index as sorted below, so the i-th seated solid belongs to
  // sorted[i]'s key.
  auto seated = conform::conform_scene(solids, {}, *terrain, conform::ConformOptions{});
  // Anything already in storage is discarded, and the output entries follow the ascending key
  // order.
  storage.clear();
  storage.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& mesh = seated.solids[i];
    json::Array coords, indices;
    coords.reserve(mesh.positions.size() * 3);
    for (const auto& p : mesh.positions)
      for (double v : p) {
        // Made in place: a temporary chosen by `?:` and moved in makes GCC 12 at -O3 report the
        // string and list members of that number-or-null as read uninitialised.
        if (std::isfinite(v))
          coords.emplace_back(v);
        else
          coords.emplace_back(nullptr);
      }
    indices.reserve(mesh.triangles.size() * 3);
    for (const auto& t : mesh.triangles)
      for (std::uint32_t v : t) indices.emplace_back(std::uint64_t{v});
    json::Object o;
    o.push_back({"coordinates", json::Value(std::move(coords))});
    o.push_back({"indices", json::Value(std::move(indices))});
    // Only coordinates and indices are written, so any other member of the original geometry entry
    // is not carried into the target.
    storage.push_back({sorted[i]->key, json::Value(std::move(o))});
  }
  return &storage;
}

json::Value exact_batch_record(const std::vector<ExactBatch>& batches) {
  json::Array out;
  out.reserve(batches.size());
  for (const ExactBatch& b : batches) {
    json::Array ids;
    ids.reserve(b.building_ids.size());
    for (const std::string& id : b.building_ids) ids.emplace_back(id);
    json::Object o;
    o.push_back({"building_ids", json::Value(std::move(ids))});
    o.push_back({"sensor_count", json::Value(b.sensor_count)});
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

std::expected<std::vector<ExactBatch>, ExactBatchError> plan_exact_surface_batches_capped(
    const json::Object& entities, const ql_geo::surfgrid::SynthesisParams& params,
    const ql_geo::terrain_sample::TerrainMesh* terrain, bool auto_align, std::uint64_t work_budget,
    std::optional<double> max_sensors_per_job) {
  // The cap is checked before any mesh is read, so a bad cap is reported even when a geometry is
  // unreadable.
  if (auto policy = exact_batch_policy(max_sensors_per_job); !policy) return std::unexpected(std::move(policy.error()));
  std::vector<surface_batch_meshes::PlanMesh> meshes;
  meshes.reserve(entities.size());
  for (const json::Member& m : entities) {
    auto mesh = ql_geo::mesh::read(m.value);
    if (!mesh) return std::unexpected(ExactBatchError::failed("geometry " + quoted(m.key) + ": " + mesh.error()));
    // The document key travels with its mesh. Duplicate keys are passed on as they are, and the
    // planner merges them.
    meshes.push_back({m.key, std::move(mesh->positions), std::move(mesh->triangles)});
  }
  return surface_batch_meshes::plan_exact_mesh_batches_capped(std::move(meshes), params, terrain, auto_align,
                                                               work_budget, max_sensors_per_job);
}

}  // namespace ql_simprep::surface_batch
