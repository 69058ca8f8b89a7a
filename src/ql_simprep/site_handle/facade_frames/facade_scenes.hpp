// Facade scenes: all jobs of a tile described by one encoded frame of the tile (its scene) and a
// contiguous range of the scene's targets per job, instead of one frame per job. A tile that
// cannot become a scene gives every one of its jobs the same error; other tiles are unaffected.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ql_simprep/site_handle/facade_frames/facade_frames.hpp"

namespace ql_simprep::site_handle::facade_frames {

struct FacadeScene {
  site_artifacts::encode::EncodedFrame frame;
  std::uint64_t tile = 0;
};

// A job served by its tile's scene: targets start .. start + count - 1 of scene `scene`.
struct SceneTargets {
  std::size_t scene = 0;
  std::uint32_t start = 0;
  std::uint32_t count = 0;
  std::vector<std::string> target_ids;
};

// Targets in a scene, a frame of the job alone (tiles too large for 32-bit ranges), or an error.
using FacadeSceneJob = std::variant<SceneTargets, JobFrame, std::string>;

struct FacadeScenes {
  std::vector<FacadeScene> scenes;
  std::vector<FacadeSceneJob> jobs;  // in input order
};

// The member count from which a tile's jobs get their own frames (ranges are 32-bit).
inline constexpr std::uint64_t kOwnFrameMembers = std::uint64_t{1} << 32;

// One tile group: its scene, if any, and one result per job in the group's order (a targets
// result's scene index is filled in by the caller).
struct GroupScene {
  std::optional<site_artifacts::encode::EncodedFrame> scene;
  std::vector<FacadeSceneJob> jobs;
};
GroupScene scene_group(const FacadeSite& site, std::uint64_t tile, std::span<const FacadeJob* const> jobs,
                       const site_artifacts::encode::ArtifactLimits& limits, std::uint64_t own_frame_members);

// Every job's result in input order, and the scenes in tile-group order; an unfilled job slot is
// the internal fault "every job belongs to exactly one tile" (thrown as std::logic_error).
FacadeScenes facade_scenes(const FacadeSite& site, std::span<const FacadeJob> jobs,
                           const site_artifacts::encode::ArtifactLimits& limits,
                           std::uint64_t own_frame_members = kOwnFrameMembers);

}  // namespace ql_simprep::site_handle::facade_frames
