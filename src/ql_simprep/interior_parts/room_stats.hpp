// The statistics of one room of a rejoined floor, from the unrounded daylight factors of its
// sensors, exactly as the worker computes them for a whole floor: the values sorted ascending
// in the IEEE-754 total order, then summed in that order from -0.0.
#pragma once

#include <span>

namespace ql_simprep::interior_parts::room_stats {

struct RoomStats {
  double mean = 0, median = 0, min = 0, max = 0, area_pct_ge_2 = 0;
};

// The statistics of a non-empty list; the values are sorted in place.
RoomStats of(std::span<double> values);

}  // namespace ql_simprep::interior_parts::room_stats
