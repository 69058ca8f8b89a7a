// The job-by-job surface area merge: one job's surfaces checked against everything merged so
// far, moved from the job's tile frame into the area frame and appended; at the end, one
// metadata text for the whole area and one set of columns per surface.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/area_surface_merge/aggregates.hpp"
#include "ql_geo/area_surface_merge/building_texts.hpp"
#include "ql_geo/area_surface_merge/error.hpp"

namespace ql_geo::area_surface_merge {

// The triangle lists of a surface's cells, each drawing cell with its own copy, laid end to end
// (one allocation per surface, not per cell).
struct CellTriangles {
  std::vector<double> values;
  std::vector<std::uint32_t> offsets{0};  // one more than the drawing cells
  std::vector<std::uint8_t> mask;         // one per cell: 1 draws, 0 masked
  bool beyond_u32 = false;                // the values passed what a u32 offset can count

  void push_masked() { mask.push_back(0); }
  void push(std::span<const double> cell);
};

// One surface of one job.
struct SurfaceGridRecord {
  std::string id;
  ql_base::json::Value metadata;  // the surface's object from the job metadata
  std::vector<double> values;     // NaN marks a masked cell
  // Per cell, the x, y, z values of the triangles it draws, or nothing for a masked cell.
  std::optional<CellTriangles> cell_tris;
};

// One job ready to be merged.
struct SurfaceAreaEntry {
  std::string entry_id;
  std::optional<double> min_legend;
  std::optional<double> max_legend;
  std::vector<SurfaceGridRecord> records;
  JobAggregates aggregates;  // group name -> building id -> the value's plain text
  std::optional<std::uint32_t> surfgrid_version;
  std::uint64_t sensor_count = 0;
  double sw_x = 0.0;
  double sw_y = 0.0;
};

// One merged surface's columns.
struct FinishedSurface {
  std::string key;
  std::vector<double> values;
  std::vector<double> triangle_values;
  std::vector<std::uint32_t> triangle_offsets;
  std::vector<std::uint8_t> triangle_mask;
  bool has_cell_tris = false;
};

struct FinishedArea {
  std::string metadata_json;
  std::vector<FinishedSurface> entries;
};

class SurfaceAreaAccumulator {
 public:
  // Checks the job's surface ids, then its aggregates, then its version, before anything
  // changes; then moves the job into the area frame and appends it. A job refused at the move
  // keeps the version it pinned.
  std::expected<void, SurfaceAreaMergeError> push(SurfaceAreaEntry&& entry);

  // The whole area: "No surface results to merge" when nothing was merged (or neither surfaces
  // nor aggregates), "out of range integral type conversion attempted" for a surface whose
  // triangle values pass the u32 range.
  std::expected<FinishedArea, std::string> finish() &&;

  std::uint64_t entries() const noexcept { return entries_; }

 private:
  std::optional<double> min_legend_;
  std::optional<double> max_legend_;
  TextSet surface_ids_;
  std::vector<SurfaceGridRecord> records_;
  BuildingTexts aggregates_;
  std::optional<VersionState> first_version_;
  std::uint64_t sensor_count_ = 0;
  std::uint64_t entries_ = 0;
};

}  // namespace ql_geo::area_surface_merge
