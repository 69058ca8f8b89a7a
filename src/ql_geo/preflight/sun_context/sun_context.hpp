// The direct-sun context check a host runs before a "direct-sun-hours" analysis: the sun is
// sampled hourly over the window, the lowest useful elevation (at least 1 degree) is found, and
// the shadows at that elevation are compared with the tile's context buffer. Every value problem
// is a result of severity "info", never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ql_geo::preflight::sun_context {

inline constexpr double kDefaultBufferM = 128.0;
inline constexpr double kDefaultTypicalHeightM = 25.0;

struct SunContextInput {
  double lat = 0.0;
  std::int64_t start_month = 1, start_day = 1, start_hour = 0;
  std::int64_t end_month = 12, end_day = 31, end_hour = 23;
  double lon = 0.0;
  std::optional<double> timezone_offset_h;  // absent: derived from lon
  double buffer_m = kDefaultBufferM;
  double typical_building_height_m = kDefaultTypicalHeightM;
  std::optional<double> max_building_height_m;  // absent or 0.0: none applies
};

struct SunContextResult {
  std::string severity;  // "ok", "marginal", "warning", "critical" or "info"
  std::string message;
  std::optional<double> min_sun_elevation_deg;
  std::optional<std::int64_t> min_sun_elevation_month, min_sun_elevation_day, min_sun_elevation_hour;
  std::optional<std::string> pattern;
  double buffer_breakeven_height_m = 0.0;
  std::optional<double> shadow_at_typical_building_m;
  std::optional<double> shadow_at_max_building_m;
};

SunContextResult estimate(const SunContextInput& in);

// The result as one compact JSON object with its ten keys in order; numbers that are absent or
// not finite are null.
std::string to_json(const SunContextResult& r);

}  // namespace ql_geo::preflight::sun_context
