// A rebuilt facade/roof layout: every job of a request synthesised offline, stamped with the
// kernel's behavioural version and a content key over the jobs' ids and sensor layout hashes.
// Immutable once made; read, exported and re-imported without a second synthesis.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"

namespace ql_simprep::facade_layout {

struct FacadeLayoutParams {
  std::string mode = "facades";
  std::string mesh_cleaning = "auto";
  double grid_size = 0.0;
  double offset = 0.0;
  std::uint64_t max_sensors = 262144;
  double min_coverage = 0.05;
  std::uint32_t surfgrid_version = ql_geo::surfgrid::SURFGRID_VERSION;
  bool partial_cells = true;
  bool emit_cell_tris = false;
};

struct FacadeLayoutJob {
  std::string job_id;
  ql_geo::surfgrid::SynthesizedBuffers buffers;
  bool has_terrain = false;
};

struct FacadeLayout {
  std::string layout_key;
  std::string core_version;
  FacadeLayoutParams synth_params;
  std::vector<FacadeLayoutJob> jobs;
  std::uint32_t surfgrid_version = ql_geo::surfgrid::SURFGRID_VERSION;
};

using Origin = std::pair<double, double>;  // (lon, lat)

// The kernel's behavioural version; the module's __core_version__ reads the same constant.
inline constexpr std::string_view kCoreVersion = "0.4.0";
inline std::string_view ql_core_version() noexcept { return kCoreVersion; }

// SHA-256 over the tag, the version, the core version and every job's id and layout hash.
std::string layout_key(std::uint32_t surfgrid_version, std::string_view core_version,
                       std::span<const FacadeLayoutJob> jobs);

// The targets moved from the site frame into the job's tile frame: unchanged without both
// origins or when they are exactly equal. `targets` is an object value; the copy is returned.
std::expected<std::optional<ql_base::json::Value>, std::string> reanchor_job_targets(
    const ql_base::json::Value& targets, const std::optional<Origin>& site_origin,
    const std::optional<Origin>& tile_origin);

// The first frame key seen twice across the layout, as the refusal text.
std::expected<void, std::string> refuse_duplicate_frame_keys(std::span<const FacadeLayoutJob> jobs);

}  // namespace ql_simprep::facade_layout
