// A registry colour scheme and a grid turned into a colour map and a value range: binned label
// steps give a categorical map, binned numeric steps a continuous map over the entry's own
// colours, every other scheme a 256-entry table resampled linearly from the colours. Ranges come
// from the steps, or from the grid (its 2nd and 98th percentiles) when the entry has none.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "ql_raster/colormap/colormap.hpp"
#include "ql_raster/grid/f32_view.hpp"
#include "ql_raster/registry_cmap/registry_cmap.hpp"
#include "ql_raster/registry_lut/registry_error.hpp"

namespace ql_raster::registry_lut {

struct Scheme {
  colormap::Colormap map;
  double vmin = 0.0;
  double vmax = 1.0;
};

// Alpha 200 for finite values; the no-data colour is the colour of 0.0 under the map and range,
// with alpha 0.
std::expected<Scheme, RegistryError> registry_colormap(const registry_cmap::RegistryConfig& config,
                                                       grid::F32View values);

// The 256-entry table of a linear scheme over `colors` (at least 2).
std::array<colormap::Rgb, 256> linear_table(std::span<const colormap::Rgb> colors);

// The auto range of a grid: the 2nd and 98th percentiles of its finite values; the extremes when
// those coincide or are not finite, widened by 1 when the extremes coincide too; (0, 1) without
// a finite value.
std::pair<double, double> auto_range(grid::F32View values);

}  // namespace ql_raster::registry_lut
