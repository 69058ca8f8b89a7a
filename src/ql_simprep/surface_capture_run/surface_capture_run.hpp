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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_geo/geo_hash_terrain/geo_hash_terrain.hpp"
#include "ql_geo/surfgrid/output.hpp"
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

// What the syntheses of one call hand on to later ones instead of freeing it: the region stores
// of finished syntheses (their walk lists and blocks) and the column lists of results their
// consumer is done with. A synthesis works in such memory, already mapped, rather than in fresh
// memory, which the process's allocator settings would otherwise return to the system at every
// free and fault in again at every synthesis. Shared by the call's tasks; everything it holds goes
// with it, at the end of the call.
class Reuse {
 public:
  // At most `idle_columns` spent column lists are kept unused at a time; more are freed.
  explicit Reuse(std::size_t idle_columns = SIZE_MAX) : most_idle_columns_(idle_columns) {}
  Reuse(const Reuse&) = delete;
  Reuse& operator=(const Reuse&) = delete;

  // The store the next synthesis walks in (none when none is left).
  std::unique_ptr<ql_geo::surfgrid::build::RegionStore> take_store();
  // The column lists the next result is written into, with room for a quarter more than the
  // longest of the call's results so far (the memory of a spent result when one has enough,
  // fresh otherwise).
  ql_geo::surfgrid::SynthesizedBuffers take_columns();
  // A finished synthesis's store, and the lists it did not use.
  void give_back(ql_geo::surfgrid::Recycled&& unused);
  // The column lists of a result its consumer is done with (what it moved out is simply absent).
  void give_back(surface_capture::CaptureBuffers&& spent);
  // The bytes held for reuse: the column lists not in use (as far as the call's results can have
  // written them: room beyond the longest result is never mapped), and every store handed back
  // so far, also while a synthesis works in it again (a store is as large as the lists of the
  // largest synthesis it served, not of the one it serves).
  std::uint64_t held_bytes() const noexcept { return held_.load(std::memory_order_acquire); }
  // The working memory with `running` syntheses at once, beyond their results: every store
  // (in use or not), a store as large as the largest so far for each synthesis beyond the stores
  // made already, and the unused column lists beyond the `running` next to be taken (those are
  // where the running syntheses write their results).
  std::uint64_t working_bytes(std::size_t running);

 private:
  template <class T>
  struct Held {
    T value;
    std::uint64_t bytes = 0;
  };
  void keep_columns(ql_geo::surfgrid::SynthesizedBuffers&& lists);
  // The lengths of the longest lists of the call's results so far, one per column.
  struct Lengths {
    std::size_t points = 0, normals = 0, cell_area = 0, cell_tris = 0, cell_tris_offsets = 0;
  };

  std::mutex mu_;
  std::vector<Held<ql_geo::surfgrid::SynthesizedBuffers>> columns_;  // the five columns only
  std::vector<std::unique_ptr<ql_geo::surfgrid::build::RegionStore>> stores_;  // not in use
  std::vector<std::pair<const ql_geo::surfgrid::build::RegionStore*, std::uint64_t>> counted_;  // every store
  std::atomic<std::uint64_t> held_{0};
  std::uint64_t stores_bytes_ = 0;
  std::uint64_t largest_store_ = 0;
  Lengths longest_;
  std::size_t most_idle_columns_;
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
