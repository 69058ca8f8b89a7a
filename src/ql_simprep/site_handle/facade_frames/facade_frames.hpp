// Facade job frames: for many (tile, active ids) jobs of one site, in one call, each job's body,
// identity, capture document and encoded frame, only the parts asked for. Jobs are grouped by
// tile so that a tile's geometry, ground check, ground text and centre are made once and shared
// by all its jobs; groups, and the jobs of a group, run on the pool. A refused job is an error
// entry; the others are answered.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ql_geo/tiling/site_assign/arena/parts/parts.hpp"
#include "ql_geo/tiling/site_assign/id_map/id_map.hpp"
#include "ql_geo/tiling/site_assign/layers/layers.hpp"
#include "ql_geo/tiling/site_assign/site_assign.hpp"
#include "ql_geo/tiling/tiles/tiles.hpp"
#include "ql_simprep/site_artifacts/encode.hpp"
#include "ql_simprep/site_handle/facade_frames/capture.hpp"

namespace ql_simprep::site_handle::facade_frames {

// What the facade methods read of a prepared site.
struct FacadeSite {
  const ql_geo::tiling::site_assign::SiteAssignment* assignment = nullptr;
  const ql_geo::tiling::site_assign::layers::SiteLayers* layers = nullptr;
  const ql_geo::tiling::site_assign::id_map::IdMap* geometries_slim = nullptr;  // null: none kept
  const ql_geo::tiling::site_assign::id_map::IdMap* context_slim = nullptr;
  std::span<const ql_geo::tiling::tiles::TileEntry> tiles;
  double site_lon = 0;
  double site_lat = 0;
  double step_m = 0;
};

struct FacadeJob {
  std::uint64_t tile = 0;
  std::vector<std::string> active_ids;
};

struct FacadeFramesRequest {
  bool body = false;
  bool identity = false;
  CaptureChoice capture;
  std::optional<site_artifacts::encode::ArtifactLimits> artifact;
};

struct JobFrame {
  site_artifacts::encode::EncodedFrame frame;
  std::vector<std::string> target_ids;
};

struct JobIdentity {
  std::uint8_t present = 0;
  std::array<std::string, 2> hashes;  // targets, context
};

// One job's answer: each part present exactly when asked for.
struct FacadeJobParts {
  std::optional<ql_geo::tiling::site_assign::arena::parts::ArenaParts> body;
  std::optional<JobIdentity> identity;
  std::optional<std::string> capture;
  std::optional<JobFrame> artifact;
};

using JobResult = std::expected<FacadeJobParts, std::string>;

// Jobs by tile, groups in order of first appearance, each listing its job positions in order.
struct TileGroup {
  std::uint64_t tile = 0;
  std::vector<std::size_t> jobs;
};
std::vector<TileGroup> group_by_tile(std::span<const FacadeJob> jobs);

// One tile prepared once and each job at `positions` (indices into `jobs`) answered into the
// same place of `out`.
void facade_tile_jobs(const FacadeSite& site, std::uint64_t tile, std::span<const FacadeJob> jobs,
                      std::span<const std::size_t> positions, const FacadeFramesRequest& request,
                      std::span<JobResult> out);

// Every job's result, in job order.
std::vector<JobResult> facade_frames(const FacadeSite& site, std::span<const FacadeJob> jobs,
                                     const FacadeFramesRequest& request);

}  // namespace ql_simprep::site_handle::facade_frames
