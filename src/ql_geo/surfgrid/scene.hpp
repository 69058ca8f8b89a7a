// Scene synthesis: every building of a prepared scene synthesised in parallel, coarsened when it
// exceeds the per-building sensor cap, and assembled in walk order into one scene with global
// sensor indices, frames, warnings and entity hashes. A synthesis walks at most a fixed budget of
// region grid cells, summed over the whole scene from the frames before any cell is walked; the
// exact count's work gate applies the caller's budget per building.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/surfgrid/build/store.hpp"
#include "ql_geo/surfgrid/collector/collector.hpp"
#include "ql_geo/surfgrid/prep/prep.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"
#include "ql_geo/surfgrid/work/work.hpp"
#include "ql_geo/terrain_sample/terrain_mesh.hpp"

namespace ql_geo::surfgrid {

// The synthesis path's fixed budget: the u32 cell-index domain, counted at the requested grid
// size over the whole scene. Coarsening only lowers a building's cells, so no grid built later
// can pass it either.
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

// A synthesised scene before assembly: the kept buildings' regions in walk order, each with the
// scene index of its first sensor. Assembly copies every region once, in parallel, into lists
// sized in advance, instead of growing one scene list after another. The regions' lists live in
// `store`, which goes with the pieces (or earlier, by `store.reset()`, once nothing reads them).
struct ScenePieces {
  std::unique_ptr<build::RegionStore> store;
  struct Building {
    std::string uuid;
    double grid_size = 0.0;  // after coarsening
    std::vector<collector::RegionOut> regions;  // the regions that kept a sensor
  };
  struct Region {
    std::size_t building = 0;  // in `buildings`
    std::size_t number = 0;    // in the building's regions: the frame key's number
    std::uint64_t first_sensor = 0;
  };
  std::vector<Building> buildings;
  std::vector<Region> regions;  // walk order
  std::uint64_t sensors = 0;
  std::vector<std::string> warnings;
  std::vector<std::string> entity_hashes;  // leaf hash of every prepared entity in walk order
  std::uint64_t culled_below_terrain = 0;
};

// Consumes the scene. Fails as synthesize_scene does, also when no sensor was kept. The regions'
// lists go into `lent` when given (reset first: a caller making many syntheses in a row reuses one
// store's memory), else into a new store.
std::expected<ScenePieces, SurfgridError> synthesize_pieces(prep::PreparedScene scene,
                                                            const terrain_sample::TerrainMesh* terrain,
                                                            const SynthesisParams& params,
                                                            std::unique_ptr<build::RegionStore> lent = {});

// The byte-column lengths of a scene's buffers, and where each region's cell triangles start.
struct ColumnPlan {
  std::uint64_t sensors = 0;
  bool cell_area = false;  // with partial cells
  bool cell_tris = false;  // with cell triangles: the values and their offsets
  std::uint64_t tri_values = 0;  // 0 without partial cells
  std::vector<std::uint64_t> region_tri_base;  // per region, with cell triangles and partial cells

  std::uint64_t offsets() const noexcept { return cell_tris ? (cell_area ? sensors + 1 : 1) : 0; }
};

// The plan, after the two refusals of the triangle offsets (a sensor's span not a multiple of 9,
// a running total past 2^32-1), checked in sensor order before anything is allocated.
std::expected<ColumnPlan, SurfgridError> plan_columns(const ScenePieces& pieces, const SynthesisParams& params);

// Where the columns go, as native (little-endian) values stored byte by byte, so any storage
// will do: f64 x, y, z per sensor for points and normals; f32 cell_area and cell_tris, u32
// cell_tris_offsets, as long as the plan says (empty when absent).
struct Columns {
  std::span<std::byte> points;
  std::span<std::byte> normals;
  std::span<std::byte> cell_area;
  std::span<std::byte> cell_tris;
  std::span<std::byte> cell_tris_offsets;
};

// The frames of every region in walk order, cells as scene sensor indices, regions in parallel;
// without `outlines` or `cells` those stay empty. Only reads the pieces, as write_columns does:
// the two may run at the same time.
std::vector<SurfaceFrame> take_frames(const ScenePieces& pieces, bool outlines = true, bool cells = true);

// Every region's cells as scene sensor indices (the frames' cells), each one native u64 with a
// missing cell as 2**64-1, into to[j] for the j-th region in walk order (its nu x nv cells, stored
// byte by byte); regions in parallel. Only reads the pieces.
void write_compact_cells(const ScenePieces& pieces, std::span<const std::span<std::byte>> to);

// Writes every region's sensors into the columns, regions in parallel, each copied once.
void write_columns(const ScenePieces& pieces, const ColumnPlan& plan, const Columns& to);

// Consumes the pieces.
SceneOut assemble(ScenePieces pieces);

// synthesize_pieces, then assemble. Consumes the scene.
std::expected<SceneOut, SurfgridError> synthesize_scene(prep::PreparedScene scene,
                                                        const terrain_sample::TerrainMesh* terrain,
                                                        const SynthesisParams& params);

// prepare, synthesize_scene, into_synthesized.
std::expected<Synthesized, SurfgridError> synthesize_with_terrain(const ql_base::json::Object& entries,
                                                                  const terrain_sample::TerrainMesh* terrain,
                                                                  const SynthesisParams& params);

}  // namespace ql_geo::surfgrid
