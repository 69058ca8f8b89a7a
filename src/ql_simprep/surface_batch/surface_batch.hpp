// Exact surface batches outside a site: the per-job cap rule, the inputs of a synthesis on
// terrain (the alignment choice, one merged terrain from a ground document, target meshes seated
// on it) and the planner over a geometries document with its JSON record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/geo_hash_terrain/geo_hash_terrain.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"
#include "ql_geo/terrain_sample/terrain_mesh.hpp"
#include "ql_geo/tiling/sensor_batch_exact/sensor_batch_exact.hpp"

namespace ql_simprep::surface_batch {

using ql_geo::tiling::sensor_batch_exact::ExactBatch;
using ql_geo::tiling::sensor_batch_exact::ExactBatchError;

// The most sensors one job may be planned to hold, and the seed-estimate budget that goes with
// the default plan (0.9 x 2^18).
inline constexpr std::uint64_t kDefaultCap = 250000;
inline constexpr double kDefaultSeedBudget = 235929.6;

struct BatchPolicy {
  std::uint64_t cap;
  double seed_budget;
  friend bool operator==(const BatchPolicy&, const BatchPolicy&) = default;
};

// Absent: the default plan. Present: a finite whole number from 1 to 250000, its seed budget
// scaled from the default; otherwise Invalid with the refusal text.
std::expected<BatchPolicy, ExactBatchError> exact_batch_policy(std::optional<double> max_sensors_per_job);

// How target meshes relate to the terrain.
class SurfaceAlignment {
 public:
  enum Value : std::uint8_t { AutoAlign, AsIs };
  constexpr SurfaceAlignment(Value v = AutoAlign) noexcept : value_(v) {}
  constexpr operator Value() const noexcept { return value_; }

  // A "terrain-alignment" value: "auto-align" (also absent or not a string), "as-is" or
  // "assume-aligned", matched exactly; another string gives the refusal text.
  static std::expected<SurfaceAlignment, std::string> from_wire(const ql_base::json::Value* value);

 private:
  Value value_;
};

using MergedTerrain = ql_geo::geo_hash_terrain::MergedTerrain;

// One terrain joining every mesh with triangles of a ground-geometry document (absent or empty:
// none), independent of the member order.
std::expected<std::optional<MergedTerrain>, ExactBatchError> prepare_terrain(const ql_base::json::Object* ground);

// The targets seated on the terrain (ids ascending by bytes, each with only "coordinates" and
// "indices"), or the given object itself without terrain or for AsIs.
std::expected<const ql_base::json::Object*, ExactBatchError> prepare_targets(
    const ql_base::json::Object& geometries, const ql_geo::terrain_sample::TerrainMesh* terrain,
    SurfaceAlignment alignment, ql_base::json::Object& storage);

// [{"building_ids":[...],"sensor_count":n}, ...] in plan order.
ql_base::json::Value exact_batch_record(const std::vector<ExactBatch>& batches);

// The planner over a parsed geometries object's entries (building id, wire mesh) in document
// order: the cap first, then every mesh read as it is, then the plan.
std::expected<std::vector<ExactBatch>, ExactBatchError> plan_exact_surface_batches_capped(
    const ql_base::json::Object& entities, const ql_geo::surfgrid::SynthesisParams& params,
    const ql_geo::terrain_sample::TerrainMesh* terrain, bool auto_align, std::uint64_t work_budget,
    std::optional<double> max_sensors_per_job);

}  // namespace ql_simprep::surface_batch
