/*
 * Finds a tile's south-west corner in site metres (col 2, step 100 and inference 100 give x_sw
 * 200), unprojects it with the site frame, and takes the affine between the site origin and that
 * corner.
 */
#include "ql_geo/tiling/site_assign_grid/site_assign_grid.hpp"

#include "ql_geo/reanchor/affine.hpp"

namespace ql_geo::tiling::site_assign_grid {

std::expected<TileAffine, std::string> tile_reanchor(const project::LocalFrame& site, std::uint64_t row,
                                                     std::uint64_t col, double inference_size_m, double step_m) {
  const double x_sw = (static_cast<double>(col) + 0.5) * step_m - inference_size_m * 0.5;
  const double y_sw = (static_cast<double>(row) + 0.5) * step_m - inference_size_m * 0.5;
  const auto [lon, lat] = site.unproject(x_sw, y_sw);
  auto a = reanchor::frame_affine(site.lon0, site.lat0, lon, lat);
  if (!a) return std::unexpected(a.error().message());
  return TileAffine{a->scale, a->dx, a->dy};
}

}  // namespace ql_geo::tiling::site_assign_grid
