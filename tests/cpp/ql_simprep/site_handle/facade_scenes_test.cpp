// Facade scenes past the 32-bit range limit: every job is encoded on its own. The member-count
// threshold is a parameter so that a small tile reaches the fallback.
#include "ql_simprep/site_handle/facade_frames/facade_scenes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_geo/tiling/site_assign/layers/slim/slim.hpp"

namespace {

namespace ff = ql_simprep::site_handle::facade_frames;
using namespace ql_geo::tiling::site_assign;
using ql_geo::tiling::site_assign_grid::TileFrame;
using ql_geo::tiling::tiles::TileEntry;

// One tile "T" whose three members a, b and c share one triangle. The constructor fills the
// assignment, the prepared group and the layers together, and site() hands out pointers to these
// members, so the OneTile must outlive every FacadeSite taken from it.
struct OneTile {
  SiteAssignment assignment;
  layers::slim::PreparedMeshGroup geometries;
  layers::SiteLayers layers;
  std::vector<TileEntry> tiles{{0, 0, "T"}};

  OneTile() {
    const std::vector<double> tri{0, 0, 0, 1, 0, 0, 0, 1, 1};
    // Offsets begin at 0 and each id pushes the running coordinate count, so the spans are [0,9),
    // [9,18) and [18,27).
    assignment.buildings.offsets = {0};
    for (const char* id : {"a", "b", "c"}) {
      assignment.buildings.ids.push_back(id);
      assignment.buildings.coordinates.insert(assignment.buildings.coordinates.end(), tri.begin(), tri.end());
      assignment.buildings.offsets.push_back(assignment.buildings.coordinates.size());
    }
    assignment.context_geometry.offsets = {0};
    assignment.frames = {TileFrame{"T", {}, 1.0, 0.0, 0.0, 512, 512}};
    // The member indices 0, 1 and 2 point into buildings.ids; every other per-tile list holds
    // exactly one entry, for the single tile.
    assignment.members = {{0, 1, 2}};
    assignment.core = assignment.members;
    assignment.shrink_band = assignment.demoted = assignment.context = {{}};
    assignment.solids = {std::nullopt};
    geometries = *layers::slim::read_mesh_group(
        assignment, false, R"({"a":{"indices":[0,1,2]},"b":{"indices":[0,1,2]},"c":{"indices":[0,1,2]}})", "geometries");
    layers.leaf_memo = layers::LeafMemo::for_assignment(assignment);
    // The layers take a copy of the prepared meshes as their geometry texts, so site() sees the
    // same three meshes the group read produced.
    layers.geometry_texts = *geometries.meshes;
  }

  ff::FacadeSite site() const { return {&assignment, &layers, &geometries.slim_document, nullptr, tiles, 8.5, 47.3, 512}; }
};

const ql_simprep::site_artifacts::encode::ArtifactLimits kLimits{1u << 30, 1000, 1000, 1u << 24};

TEST(FacadeScenes, OwnFramesPastTheMemberThreshold) {
  const OneTile tile;
  // Every job is on tile 0. The third names "zz", which the tile does not hold, so its targets
  // reduce to {"b"}.
  const std::vector<ff::FacadeJob> jobs{{0, {"b"}}, {0, {"a", "c"}}, {0, {"b", "zz"}}};
  // With a threshold of 3, the tile's 3 members are not below it, so no scene is shared and each
  // job gets its own JobFrame.
  const auto scenes = ff::facade_scenes(tile.site(), jobs, kLimits, 3);
  EXPECT_TRUE(scenes.scenes.empty());
  ASSERT_EQ(scenes.jobs.size(), 3u);
  const std::vector<std::vector<std::string>> ids{{"b"}, {"a", "c"}, {"b"}};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto* own = std::get_if<ff::JobFrame>(&scenes.jobs[k]);
    ASSERT_TRUE(own) << k;
    EXPECT_EQ(own->target_ids, ids[k]);
    EXPECT_FALSE(own->frame.frame.empty());
  }
  // Below the threshold the same jobs share one scene; the third job repeats the first's set.
  const auto shared = ff::facade_scenes(tile.site(), jobs, kLimits, 4);
  ASSERT_EQ(shared.scenes.size(), 1u);
  const auto& first = std::get<ff::SceneTargets>(shared.jobs[0]);
  const auto& second = std::get<ff::SceneTargets>(shared.jobs[1]);
  const auto& third = std::get<ff::SceneTargets>(shared.jobs[2]);
  // Start and count index the shared scene's target list: b sits at 0, and a and c at 1..2. The
  // third job's reduced set equals the first's, so it reuses slot 0 instead of adding targets.
  EXPECT_EQ(std::pair(first.start, first.count), std::pair(0u, 1u));
  EXPECT_EQ(std::pair(second.start, second.count), std::pair(1u, 2u));
  EXPECT_EQ(std::pair(third.start, third.count), std::pair(0u, 1u));
  EXPECT_EQ(second.target_ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(shared.scenes[0].frame.mesh_count, 3u);
}

}  // namespace
