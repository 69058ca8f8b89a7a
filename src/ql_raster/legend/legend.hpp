// The colour-scale range of a grid, or of several grids sharing one legend: exact (the finite
// extremes), trimmed (the 2nd and 98th percentiles of the finite cells, falling back to the
// extremes when those collapse onto one value or overflow), or fixed (a caller's pair, checked,
// never measured). Cells that are NaN or infinite never count; a zero extreme is reported as
// +0.0 in the measured modes.
//
// Grids are read through cell sources (order_stats.hpp): the little-endian bytes a host holds,
// read in place, or lists of doubles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ql_raster/order_stats/order_stats.hpp"

namespace ql_raster::legend {

enum class Mode { Exact, Trimmed, Fixed };

struct LegendMode {
  Mode mode = Mode::Exact;
  double min = 0.0, max = 0.0;  // Fixed only

  static LegendMode exact() { return {Mode::Exact}; }
  static LegendMode trimmed() { return {Mode::Trimmed}; }
  static LegendMode fixed(double min, double max) { return {Mode::Fixed, min, max}; }
};

// A fixed pair that is not finite and strictly increasing.
struct LegendError {
  double min = 0.0, max = 0.0;
  // "fixed legend range must have finite min < max, got [{min}, {max}]", the values in their
  // shortest plain decimal form ("1", "-0", "NaN", "inf").
  std::string message() const;
};

// (min, max), or none when no cell is finite.
using Range = std::optional<std::pair<double, double>>;

// The fixed pair as given (a -0.0 stays), or the error.
std::expected<Range, LegendError> fixed_range(double min, double max);

// The range of the cells of `source` in `mode`.
template <class Source>
std::expected<Range, LegendError> measure(const Source& source, LegendMode mode) {
  if (mode.mode == Mode::Fixed) return fixed_range(mode.min, mode.max);
  if (mode.mode == Mode::Exact) {
    const auto ex = order_stats::extremes(source);
    if (ex.count == 0) return Range{};
    return Range{std::pair{order_stats::value_of(ex.lo) + 0.0, order_stats::value_of(ex.hi) + 0.0}};
  }
  const auto t = order_stats::finite_percentiles(source, 2.0, 98.0);
  if (!t) return Range{};
  double lo = t->lo, hi = t->hi;
  const bool keep = order_stats::finite(lo) && order_stats::finite(hi) && lo <= hi && !(lo == hi && t->max > t->min);
  if (!keep) {
    lo = t->min;
    hi = t->max;
  }
  return Range{std::pair{lo + 0.0, hi + 0.0}};
}

// A list of doubles.
struct Doubles {
  std::span<const double> cells;
  std::size_t size() const noexcept { return cells.size(); }
  template <class F>
  void visit(std::size_t begin, std::size_t end, F&& f) const {
    for (std::size_t i = begin; i < end; ++i) f(cells[i]);
  }
};

// Several sources read one after another as one population.
template <class Source>
struct Pooled {
  std::vector<Source> parts;
  std::vector<std::size_t> starts;  // prefix of the parts' sizes, one more than parts

  explicit Pooled(std::vector<Source> p) : parts(std::move(p)) {
    starts.push_back(0);
    for (const Source& s : parts) starts.push_back(starts.back() + s.size());
  }
  std::size_t size() const noexcept { return starts.back(); }
  template <class F>
  void visit(std::size_t begin, std::size_t end, F&& f) const {
    // The part holding `begin`: the last start not above it.
    std::size_t k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
    while (begin < end && k < parts.size()) {
      const std::size_t stop = std::min(end, starts[k + 1]);
      if (stop > begin) parts[k].visit(begin - starts[k], stop - starts[k], f);
      begin = stop;
      ++k;
    }
  }
};

std::expected<Range, LegendError> legend_range(std::span<const double> values, LegendMode mode);
// The finite cells of every grid, grid after grid, as one population; the mode applied once.
std::expected<Range, LegendError> shared_legend_range(std::span<const std::vector<double>> grids, LegendMode mode);

}  // namespace ql_raster::legend
