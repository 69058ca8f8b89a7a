// Building batching by count: the buildings of one tile (a {key: building} JSON object) cut into
// consecutive batches of a fixed size for parallel ray tracing, each optionally with its occluder
// halo (every building whose plan box touches the batch box grown by a radius). The manifest
// names building keys only: the caller sends the same geometry to every batch.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ql_geo::tiling::building_batch {

struct Building {
  std::shared_ptr<const std::string> key;
  std::shared_ptr<const std::vector<double>> coordinates;    // x, y, z triples
  std::shared_ptr<const std::vector<std::uint32_t>> indices;  // three per triangle; empty when absent
  double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;  // plan bounding box
};

using Buildings = std::shared_ptr<const std::vector<Building>>;

// Occluders of a batch: every building of the tile.
struct Full {};

struct SubPayload {
  std::vector<std::uint32_t> active;                          // ascending, consecutive
  std::variant<Full, std::vector<std::uint32_t>> occluders;   // a list is ascending
  Buildings buildings;

  // Full: every building index in order; otherwise a copy of the list.
  std::vector<std::uint32_t> occluder_indices() const;
};

// Reads the whole object first (a key given twice keeps its first place and its last value; a
// JSON fault is the reader's text with its position), then every entry in order; the first
// building that breaks a rule is the assignment error's text ("Building '{}': …").
std::expected<Buildings, std::string> read_buildings(std::string_view text);

// Batches of `batch_size` (0 taken as 1) in building order. Without a halo every batch's
// occluders are Full; with one, the buildings whose box touches (inclusively) the batch box grown
// by the halo on all four sides; a NaN comparison never touches, a negative halo shrinks the box.
std::vector<SubPayload> batch_buildings(const Buildings& buildings, std::uint64_t batch_size,
                                        std::optional<double> halo_radius_m);

// {"batches":[[key,...],...],"occluder_sets":null|[[key,...],...]}
std::string manifest_json(const std::vector<SubPayload>& batches, const Buildings& buildings, bool with_halo);

}  // namespace ql_geo::tiling::building_batch
