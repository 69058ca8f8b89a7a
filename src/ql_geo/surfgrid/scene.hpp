// Scene synthesis: every building of a prepared scene synthesised in parallel, coarsened when it
// exceeds the per-building sensor cap, and assembled in walk order into one scene with global
// sensor indices, frames, warnings and entity hashes. The work gate bounds how many region grid
// cells one call may walk; a building's claim is made from its frames before any cell is walked.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "ql_base/json/value.hpp"
#include "ql_geo/surfgrid/prep/prep.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"
#include "ql_geo/surfgrid/work/work.hpp"
#include "ql_geo/terrain_sample/terrain_mesh.hpp"

namespace ql_geo::surfgrid {

// The synthesis path's fixed budget: the u32 cell-index domain.
inline constexpr std::uint64_t kSynthesisCellBudget = 4294967295u;

class WorkGate {
 public:
  explicit WorkGate(std::optional<std::uint64_t> budget) : budget_(budget) {}

  // Whether a building with `cells` region grid cells may be walked. Without a budget always;
  // otherwise not after the gate tripped, and not when the saturating running total reaches
  // 2^64-1 or exceeds the budget (which trips the gate; the claim stays counted).
  bool claim(std::uint64_t cells) noexcept;
  bool tripped() const noexcept { return tripped_.load(std::memory_order_acquire); }
  std::optional<std::uint64_t> budget() const noexcept { return budget_; }

  // After the per-building loop: success unless tripped; then the whole scene's region grid
  // cells are recounted at `grid_size` and reported (the saturation text, or Budget).
  std::expected<void, SurfgridError> finish(std::span<const prep::Prepped> entities, Mode mode, std::uint32_t version,
                                            double scene_min_z, double grid_size) const;

 private:
  std::optional<std::uint64_t> budget_;
  std::atomic<std::uint64_t> cells_{0};
  std::atomic<bool> tripped_{false};
};

// The sum of nu x nv over a building's framed regions, saturating.
std::uint64_t building_cells(const work::MeshRegions& regions) noexcept;

// The grid-size refusal shared by synthesis and the exact count.
std::expected<void, SurfgridError> check_grid_size(double grid_size);

// Consumes the scene.
std::expected<SceneOut, SurfgridError> synthesize_scene(prep::PreparedScene scene,
                                                        const terrain_sample::TerrainMesh* terrain,
                                                        const SynthesisParams& params);

// prepare, synthesize_scene, into_synthesized.
std::expected<Synthesized, SurfgridError> synthesize_with_terrain(const ql_base::json::Object& entries,
                                                                  const terrain_sample::TerrainMesh* terrain,
                                                                  const SynthesisParams& params);

}  // namespace ql_geo::surfgrid
