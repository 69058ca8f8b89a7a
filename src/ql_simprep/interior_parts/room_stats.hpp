// The statistics of one room of a rejoined floor, from the unrounded daylight factors of its
// sensors, exactly as the worker computes them for a whole floor: the values sorted ascending
// in the IEEE-754 total order, then summed in that order from -0.0.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace ql_simprep::interior_parts::room_stats {

struct RoomStats {
  double mean = 0, median = 0, min = 0, max = 0, area_pct_ge_2 = 0;
};

// The statistics of a non-empty list; the values are sorted in place.
RoomStats of(std::span<double> values);

// The total order as an unsigned key (negative values reversed below the positive ones), and
// back: equal keys are equal bit patterns, so sorting keys sorts the values stably.
inline std::uint64_t order_key(double x) noexcept {
  const auto u = std::bit_cast<std::uint64_t>(x);
  return (u >> 63) ? ~u : u | (std::uint64_t{1} << 63);
}
inline double from_order_key(std::uint64_t k) noexcept {
  return std::bit_cast<double>((k >> 63) ? k & ~(std::uint64_t{1} << 63) : ~k);
}

// The same statistics of a non-empty list given as order keys, which are sorted in place: for a
// caller that gathers the keys itself, so that no list of values is kept beside them.
RoomStats of_keys(std::span<std::uint64_t> keys);

}  // namespace ql_simprep::interior_parts::room_stats
