// Four significant digits, exactly as every host computes them: daylight df values are stored
// as the nearest f32 and read back through this function, which gives the intended double.
#pragma once

namespace ql_geo::binary_result::daylight::round {

// x to four significant digits (halves away from zero). ±0, NaN, ±inf, magnitudes of 10^26
// and above or below 10^-19, and quotients too large for an exact integer come back unchanged.
double round_sig4(double x) noexcept;

}  // namespace ql_geo::binary_result::daylight::round
