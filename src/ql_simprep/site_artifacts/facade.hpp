// The geometry frame of one facade job: the job's active buildings are its targets, every other
// building of the tile is context. Frames are made in the shape-preserving mode so that they
// carry exactly what the job's canonical JSON body would.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ql_simprep/site_artifacts/encode.hpp"
#include "ql_simprep/site_artifacts/tile.hpp"

namespace ql_simprep::site_artifacts::facade {

using ql_geo::tiling::site_assign::layers::text::TileSource;

// A tile's meshes as a facade job reads them, built once per tile.
struct TileMeshes {
  std::vector<TileMesh> geometries;
  std::vector<TileMesh> context_geometry;
  std::optional<std::vector<TileMesh>> ground_geometry;
  bool site_has_context_document = false;
};

// Targets in tile order; context (the other buildings, and the context meshes they do not
// replace by id) in canonical id order.
TileGeometry select(const TileMeshes& tile, std::optional<TileSource> vegetation,
                    std::optional<TileSource> ground_materials, const std::unordered_set<std::string_view>& active);

struct SelectedFrame {
  encode::EncodedFrame frame;
  std::optional<vegetation_box::TreeBoxReport> report;
  std::vector<std::string> target_ids;  // the frame's "geometries" ids, in frame order
};

// Every -0.0 coordinate of the three mesh slots made +0.0; a mesh that changed forgets its
// memoised leaf, so a later hash of it is computed from what the frame carries.
void positive_zeros(TileGeometry& job);

// Every failure is "tile {label}: {message}".
std::expected<SelectedFrame, std::string> selected_frame(TileGeometry job, std::string_view label, bool box_trees,
                                                         Centre centre, const encode::ArtifactLimits& limits);

}  // namespace ql_simprep::site_artifacts::facade
