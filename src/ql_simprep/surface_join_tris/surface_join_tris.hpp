// The outline and cell-triangle rebuild step of a surface join: what it hands back to the join.
// Until jobs are rebuilt from their captures, no job is engaged: no triangle table, no outline,
// no fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/area_surface_merge/error.hpp"
#include "ql_simprep/surface_join/join_captures.hpp"
#include "ql_simprep/surface_join/join_entry.hpp"

namespace ql_simprep::surface_join_tris {

// The per-cell triangle table of a join and its per-job groups.
struct JoinTriangles {
  std::vector<std::uint32_t> cell_offsets;  // C + 1, running cell-triangle count
  std::vector<std::uint8_t> drawn;          // one byte per cell
  std::vector<std::uint32_t> group_surfaces;   // n + 1
  std::vector<std::uint32_t> group_triangles;  // n + 1
  std::vector<std::uint8_t> group_engaged;     // one byte per job
  std::vector<double> anchors;                 // two per job
};

// A job whose outline or triangles did not come from its capture, and why.
struct JoinFallback {
  std::size_t job = 0;  // canonical position
  std::string reason;
  std::optional<std::string> detail;
};

struct Rebuild {
  std::optional<JoinTriangles> triangles;
  std::vector<float> outline;
  std::vector<std::uint32_t> outline_offsets;
};

// Called with (canonical position, the job's cell-triangle vertices).
using Positions = std::function<void(std::size_t, std::span<const float>)>;

std::expected<Rebuild, ql_geo::area_surface_merge::SurfaceAreaMergeError> triangles(
    std::span<const surface_join::JoinEntry> entries, std::span<const ql_base::json::Object> roots,
    const surface_join::JoinCaptures& captures, const Positions& positions, std::vector<JoinFallback>& fallbacks,
    bool emit_cell_tris);

}  // namespace ql_simprep::surface_join_tris
