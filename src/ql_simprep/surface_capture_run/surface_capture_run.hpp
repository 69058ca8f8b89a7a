// Re-synthesis of captured facade batches: the captures of a document list read one after
// another, each distinct terrain prepared once per run of consecutive captures that carry the
// same terrain text, every capture synthesised (its solids seated on the terrain when it asks)
// and reported to the caller before the next document is read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_geo/geo_hash_terrain/geo_hash_terrain.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"
#include "ql_simprep/surface_capture/surface_capture.hpp"
#include "ql_simprep/surface_capture_read/surface_capture_read.hpp"
#include "ql_simprep/surface_capture_terrain/ground.hpp"

namespace ql_simprep::surface_capture_run {

// The parameters every capture of a run is synthesised with (borrowed texts).
struct CaptureSynthParams {
  std::string_view mode;           // "facades", "roofs" or "all"
  std::string_view mesh_cleaning;  // "auto" or "off"
  double grid_size = 0.0;
  double offset = 0.0;
  std::uint64_t max_sensors = 0;
  double min_coverage = 0.05;
  std::uint32_t surfgrid_version = ql_geo::surfgrid::SURFGRID_VERSION;
  bool partial_cells = true;
  bool emit_cell_tris = true;
};

// What the legacy output form needs: the synthesis record, the culling terrain when one was
// used, and the parameters.
struct Legacy {
  ql_geo::surfgrid::Synthesized synthesized;
  std::optional<ql_geo::geo_hash_terrain::MergedTerrain> terrain;
  ql_geo::surfgrid::SynthesisParams params;
};

// Buffers (index 0) or the legacy record (index 1).
using Output = std::variant<surface_capture::CaptureBuffers, Legacy>;
using Result = std::expected<Output, std::string>;

// Called once per index, in order; answers whether to stop.
using OnResult = std::function<bool(std::size_t index, Result result)>;

// What the syntheses of one call hand on to later ones instead of freeing it: the column lists of
// results their consumer is done with. A synthesis writes its columns into such lists (their
// memory already mapped) rather than into fresh memory, which the process's allocator settings
// would otherwise return to the system at every free and fault in again at every synthesis.
// Shared by the call's tasks; everything it holds goes with it, at the end of the call.
class Reuse {
 public:
  Reuse() = default;
  Reuse(const Reuse&) = delete;
  Reuse& operator=(const Reuse&) = delete;

  // Lists for the next result's columns; empty ones when none is left.
  ql_geo::surfgrid::SynthesizedBuffers take_columns();
  // The column lists of a result its consumer is done with (what it moved out is simply absent).
  void give_back(surface_capture::CaptureBuffers&& spent);
  // The bytes held here for reuse, not in use by a synthesis.
  std::uint64_t idle_bytes() const noexcept { return idle_.load(std::memory_order_acquire); }

 private:
  struct Columns {
    ql_geo::surfgrid::SynthesizedBuffers lists;  // the five columns only
    std::uint64_t bytes = 0;
  };
  std::mutex mu_;
  std::vector<Columns> columns_;
  std::atomic<std::uint64_t> idle_{0};
};

// Captures [start, end) of `documents` (end <= count). Never fails: a capture's failure is its
// result. Returns at once when `on_result` answers stop. With `reuse`, buffers results are
// written into lists it holds.
void run_range(const surface_capture::CaptureDocuments& documents, std::size_t start, std::size_t end,
               const CaptureSynthParams& params, bool legacy, const OnResult& on_result, Reuse* reuse = nullptr);

// One read capture (consumed); `ground` and `meshes` are its group's terrain, both or neither.
Result run_one(surface_capture_read::Capture&& capture, const surface_capture::CaptureDocuments& documents,
               std::size_t index, const surface_capture_terrain::GroundData* ground,
               const surface_capture_terrain::GroundMeshes* meshes, const CaptureSynthParams& params, bool legacy,
               Reuse* reuse = nullptr);

}  // namespace ql_simprep::surface_capture_run
