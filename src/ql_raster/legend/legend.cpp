/*
 * Builds the error text and checks fixed pairs. Also gives the list-of-doubles entry points that
 * pass their cells to measure.
 */
#include "ql_raster/legend/legend.hpp"

#include "ql_base/numtext/numtext.hpp"

namespace ql_raster::legend {

std::string LegendError::message() const {
  std::string m = "fixed legend range must have finite min < max, got [";
  ql_base::numtext::push_plain_decimal(m, min);
  m += ", ";
  ql_base::numtext::push_plain_decimal(m, max);
  m += ']';
  return m;
}

std::expected<Range, LegendError> fixed_range(double min, double max) {
  // NaN fails every comparison, so NaN, infinities and min >= max all give the error; (1, 1)
  // fails.
  if (!(order_stats::finite(min) && order_stats::finite(max) && min < max))
    return std::unexpected(LegendError{min, max});
  return Range{std::pair{min, max}};
}

std::expected<Range, LegendError> legend_range(std::span<const double> values, LegendMode mode) {
  return measure(Doubles{values}, mode);
}

std::expected<Range, LegendError> shared_legend_range(std::span<const std::vector<double>> grids, LegendMode mode) {
  std::vector<Doubles> parts;
  parts.reserve(grids.size());
  for (const auto& g : grids) parts.push_back(Doubles{g});
  // The pooled grids are measured once, as one population.
  return measure(Pooled<Doubles>(std::move(parts)), mode);
}

}  // namespace ql_raster::legend
