// Each tile's frame relative to the site frame: the tile's own local frame has its origin at the
// tile's south-west corner (the service projects every tile about that point), so geometry moves
// into it by the re-anchoring affine, not by a translation.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "ql_geo/project/project.hpp"

namespace ql_geo::tiling::site_assign_grid {

struct TileFrame {
  std::string tile_id;
  std::array<double, 4> context_box;  // [lo_x, lo_y, hi_x, hi_y], site metres
  double scale;                       // site -> tile: x' = x * scale + dx
  double dx;
  double dy;                          // y' = y + dy
  double core_x;                      // core extent east of the tile's west edge, tile metres
  double core_y;                      // core extent north of the tile's south edge, tile metres
};

struct TileAffine {
  double scale;
  double dx;
  double dy;
};

// The affine from the site frame into the frame at tile (row, col)'s south-west corner: the
// corner unprojected with the site frame, then the re-anchoring affine with its checks. A refusal
// is the re-anchoring error's message (without its variant name).
std::expected<TileAffine, std::string> tile_reanchor(const project::LocalFrame& site, std::uint64_t row,
                                                     std::uint64_t col, double inference_size_m, double step_m);

}  // namespace ql_geo::tiling::site_assign_grid
