/*
 * Turns a registry entry and a grid into a colour map and a value range. Binned label steps give a
 * categorical map, binned numeric steps a continuous map over the entry's own colours, and
 * anything else a 256-entry table resampled linearly. The range comes from the steps, or from the
 * grid's percentiles through auto_range. The map is then given alpha 200 and a transparent no-data
 * colour.
 */
#include "ql_raster/registry_lut/registry_lut.hpp"

#include <cmath>

#include "ql_raster/order_stats/order_stats.hpp"

namespace ql_raster::registry_lut {

namespace rc = ql_raster::registry_cmap;
using colormap::Colormap;
using colormap::Mapping;
using colormap::Rgb;

std::array<Rgb, 256> linear_table(std::span<const Rgb> colors) {
  const std::size_t c = colors.size();
  std::array<Rgb, 256> out{};
  // Stops in table units, multiplied in this order; the last is 255 exactly.
  std::vector<double> stops(c);
  const double step = 1.0 / static_cast<double>(c - 1);
  // With 3 colours, the step is 0.5 and the stops are 0, 127.5 and 255; entry 128 lies between
  // stops 1 and 2, so it blends colours 1 and 2 by (128 - 127.5) / 127.5.
  for (std::size_t i = 0; i + 1 < c; ++i) stops[i] = (static_cast<double>(i) * step) * 255.0;
  stops[c - 1] = 255.0;
  for (std::size_t ch = 0; ch < 3; ++ch) {
    auto y = [&](std::size_t i) { return static_cast<double>(colors[i][ch]) / 255.0; };
    auto byte = [](double e) {
      e = std::min(std::max(e, 0.0), 1.0);
      // Clamped, scaled and floored, so 0.5 gives 127.
      return static_cast<std::uint8_t>(std::floor(std::min(std::max(e * 255.0, 0.0), 255.0)));
    };
    out[0][ch] = byte(y(0));
    out[255][ch] = byte(y(c - 1));
    for (std::size_t j = 1; j <= 254; ++j) {
      const double x = (static_cast<double>(j) * (1.0 / 255.0)) * 255.0;
      std::size_t k = 0;
      while (k < c && stops[k] < x) ++k;  // the stops strictly below x
      // Guards lo when x falls at or below the first stop.
      if (k == 0) k = 1;
      const std::size_t lo = k - 1;
      const double e = (y(k) - y(lo)) * ((x - stops[lo]) / (stops[k] - stops[lo])) + y(lo);
      out[j][ch] = byte(e);
    }
  }
  return out;
}

std::pair<double, double> auto_range(grid::F32View values) {
  auto trim = order_stats::finite_percentiles(values, 2.0, 98.0);
  if (!trim) return {0.0, 1.0};
  double lo = trim->lo, hi = trim->hi;
  // Interpolating between huge values of opposite sign can overflow to infinity, hence the
  // finiteness test alongside the equality test; a grid of all 5s ends as (5, 6).
  if (lo == hi || !order_stats::finite(lo) || !order_stats::finite(hi)) {
    lo = trim->min;
    hi = trim->max;
    if (lo == hi) hi = lo + 1.0;
  }
  return {lo, hi};
}

std::expected<Scheme, RegistryError> registry_colormap(const rc::RegistryConfig& config, grid::F32View values) {
  Scheme s;
  const std::size_t colours = config.colors.size();
  Colormap& m = s.map;
  const bool labels = std::holds_alternative<rc::LabelSteps>(config.steps);
  const bool numbers = std::holds_alternative<rc::NumberSteps>(config.steps);
  auto take_colours = [&]() -> std::expected<void, RegistryError> {
    // Only the two binned paths copy the entry's colours, so only they are held to 1..256.
    if (colours < 1 || colours > 256) return std::unexpected(RegistryError::colour_count(colours));
    for (std::size_t i = 0; i < colours; ++i) m.table[i] = config.colors[i];
    m.count = colours;
    return {};
  };
  if (labels && config.binned) {
    const std::size_t l = std::get<rc::LabelSteps>(config.steps).size();
    if (l > colours) return std::unexpected(RegistryError::config("categorical config has more `steps` than `colors`"));
    if (auto r = take_colours(); !r) return std::unexpected(r.error());
    m.mapping = Mapping::Categorical;
    m.categories = l;
    m.colours = colours;
  } else if (numbers && config.binned) {
    if (auto r = take_colours(); !r) return std::unexpected(r.error());
    m.mapping = Mapping::Continuous;
  } else {
    // linear_table divides by the colour count minus one, so it needs at least two colours.
    if (colours < 2) return std::unexpected(RegistryError::config("a linear colorInterpolation needs at least 2 colors"));
    m.mapping = Mapping::Continuous;
    m.table = linear_table(config.colors);
    m.count = 256;
  }
  // The range: the steps' first and last, (0, L) for labels, else the grid's auto range.
  if (const auto* numbers = std::get_if<rc::NumberSteps>(&config.steps)) {
    // A numeric step list here is never empty, because parse maps an empty array to no steps.
    s.vmin = numbers->front();
    s.vmax = numbers->back();
  } else if (const auto* labels = std::get_if<rc::LabelSteps>(&config.steps)) {
    s.vmin = 0.0;
    s.vmax = static_cast<double>(labels->size());
  } else {
    const auto range = auto_range(values);
    s.vmin = range.first;
    s.vmax = range.second;
  }

  m.alpha = 200;
  // The no-data colour is the table entry that 0.0 maps to under this range, made fully
  // transparent.
  const Rgb& zero = m.table[m.index_for(0.0f, s.vmin, s.vmax)];
  m.no_data = {zero[0], zero[1], zero[2], 0};
  return s;
}

}  // namespace ql_raster::registry_lut
