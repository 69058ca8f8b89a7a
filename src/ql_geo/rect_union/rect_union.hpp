// The part of a clip rectangle that a set of possibly overlapping rectangles covers, cut into
// rectangles that do not overlap (they may share edges): vertical slabs swept west to east, each
// holding its merged y intervals, with neighbouring slabs fused when they are equal or differ
// only by a sliver narrower than the slab tolerance, and the outer edges snapped to the clip
// within that tolerance. Boxes are [west, south, east, north]; rectangles are a flat list, four
// numbers each.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "ql_geo/geo_error.hpp"

namespace ql_geo::rect_union {

inline constexpr double kMaxToleranceDeg = 1e-4;

// The spread of the rectangles' widths (east - west, NaN widths skipped), at most 1e-4; 1e-4 when
// the spread is NaN, 0.0 for no rectangles, negative infinity when every width is NaN.
// Fails on a value count that is not a multiple of 4.
std::expected<double, GeoError> slab_tolerance(std::span<const double> rectangles);

// One y interval of a slab.
struct Interval {
  double lo, hi;
};

// Called once per finished slab, west to east: its west and east edges and its intervals,
// south to north (each interval is one piece). Returning false stops the decomposition.
using SlabSink = std::function<bool(double west, double east, std::span<const Interval> intervals)>;

// The decomposition handed out slab by slab as each slab is final, so a caller that turns
// pieces into its own form never holds them twice. Fails (before any slab) on a value count
// that is not a multiple of 4.
std::expected<void, GeoError> decompose_each(const std::array<double, 4>& clip, std::span<const double> rectangles,
                                             const SlabSink& sink);

// The pieces, four numbers each, slab by slab west to east and within a slab south to north.
std::expected<std::vector<double>, GeoError> decompose(const std::array<double, 4>& clip,
                                                       std::span<const double> rectangles);

}  // namespace ql_geo::rect_union
