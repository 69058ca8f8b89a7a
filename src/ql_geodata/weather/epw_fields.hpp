// The fixed columns of an EPW data row: five calendar integers, then 29 readings, each with the
// rule that says when its value stands for "not measured".
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace ql_geodata::weather::epw_fields {

enum class Rule { Equals, AtLeast, Never };

struct Reading {
  std::size_t column;
  std::string_view name;
  Rule rule;
  double sentinel;
};

inline constexpr std::array<std::string_view, 5> kCalendar = {"year", "month", "day", "hour", "minute"};

inline constexpr std::array<Reading, 29> kReadings = {{
    {6, "dryBulbTemperature", Rule::Equals, 99.9},
    {7, "dewPointTemperature", Rule::Equals, 99.9},
    {8, "relativeHumidity", Rule::Equals, 999},
    {9, "atmosphericStationPressure", Rule::Equals, 999999},
    {10, "extraterrestrialHorizontalRadiation", Rule::Equals, 9999},
    {11, "extraterrestrialDirectNormalRadiation", Rule::Equals, 9999},
    {12, "horizontalQuenlorRadiationIntensity", Rule::Equals, 9999},
    {13, "globalHorizontalRadiation", Rule::Equals, 9999},
    {14, "directNormalRadiation", Rule::Equals, 9999},
    {15, "diffuseHorizontalRadiation", Rule::Equals, 9999},
    {16, "globalHorizontalIlluminance", Rule::AtLeast, 999900},
    {17, "directNormalIlluminance", Rule::AtLeast, 999900},
    {18, "diffuseHorizontalIlluminance", Rule::AtLeast, 999900},
    {19, "zenithLuminance", Rule::AtLeast, 9999},
    {20, "windDirection", Rule::Equals, 999},
    {21, "windSpeed", Rule::Equals, 999},
    {22, "totalSkyCover", Rule::Equals, 99},
    {23, "opaqueSkyCover", Rule::Equals, 99},
    {24, "visibility", Rule::Equals, 9999},
    {25, "ceilingHeight", Rule::Equals, 99999},
    {26, "presentWeatherObservation", Rule::Never, 0},
    {27, "presentWeatherCodes", Rule::Never, 0},
    {28, "precipitableWater", Rule::Equals, 999},
    {29, "aerosolOpticalDepth", Rule::Equals, 0.999},
    {30, "snowDepth", Rule::Equals, 999},
    {31, "daysSinceLastSnowfall", Rule::Equals, 99},
    {32, "albedo", Rule::Equals, 999},
    {33, "liquidPrecipitationDepth", Rule::Equals, 999},
    {34, "liquidPrecipitationQuantity", Rule::Equals, 99},
}};

// The highest column read; a row has at least kRequiredColumns pieces.
inline constexpr std::size_t kLastColumn = 34;
inline constexpr std::size_t kRequiredColumns = 22;

// Whether a finite value read from the column stands for a gap.
inline bool is_gap(const Reading& r, double x) noexcept {
  switch (r.rule) {
    case Rule::Equals: return (x > r.sentinel ? x - r.sentinel : r.sentinel - x) <= 1e-6;
    case Rule::AtLeast: return x >= r.sentinel;
    case Rule::Never: return false;
  }
  return false;
}

}  // namespace ql_geodata::weather::epw_fields
