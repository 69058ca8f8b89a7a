// A station's hourly weather cut to the hours of a time window: a range of calendar days that
// may run over the new year, combined with a range of hours of the day that may run over
// midnight. One mask from the `month`, `day` and `hour` arrays filters every hourly array.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geodata/weather/error.hpp"

namespace ql_geodata::weather::stations {

// The six members of a time window, hours counting 0..23.
struct Window {
  std::int64_t start_month = 0, start_day = 0, start_hour = 0;
  std::int64_t end_month = 0, end_day = 0, end_hour = 0;
};

// The window of a `time_period` value, or error 5 naming the first member missing or not an
// integer in the signed 64-bit range.
std::expected<Window, WeatherError> read_window(const ql_base::json::Value& time_period);

// Whether one EPW stamp (hour counting 1..24) lies inside the window.
bool keeps(const Window& w, std::int64_t month, std::int64_t day, std::int64_t epw_hour) noexcept;

// The integer array `name` of weatherData: error 2 when it is not an array, 3 when an element is
// not an integer in the signed 64-bit range.
std::expected<std::vector<std::int64_t>, WeatherError> int_array(const ql_base::json::Value& weather_data,
                                                                 std::string_view name);

// The calendar arrays and the member shapes of a weatherData object, however they were read: the
// tree form below and the streamed weather document both decide the rows through one rule.
struct IntColumn {
  enum class State : std::uint8_t { Missing, NotInteger, Ok } state = State::Missing;
  std::vector<std::int64_t> values;
};
struct MemberShape {
  std::string_view name;
  bool is_array = false;
  std::size_t length = 0;
};
struct Selection;
std::expected<Selection, WeatherError> select_rows_from(const IntColumn& month, const IntColumn& day,
                                                        const IntColumn& hour, const std::vector<MemberShape>& members,
                                                        const Window& window);

// The rows of a weatherData object that a window keeps, with every member checked as the filter
// checks it (errors 1 to 4, in the filter's order). `n` is the number of rows.
struct Selection {
  std::vector<std::uint8_t> mask;
  std::size_t n = 0;
  std::size_t kept = 0;
};
std::expected<Selection, WeatherError> select_rows(const ql_base::json::Value* weather_data, const Window& window);

// The elements of an hourly array at the kept rows (an array of n elements; an empty array stays
// empty).
ql_base::json::Array filter_array(const ql_base::json::Array& values, const Selection& selection);

// The station record with every hourly array of `weatherData` cut to the window's rows; the rest
// is copied unchanged.
std::expected<ql_base::json::Value, WeatherError> filter_hours(const ql_base::json::Value& station,
                                                               const ql_base::json::Value& time_period);

// Both documents read (the station first), filtered and written as compact JSON; the failure's
// message otherwise.
std::expected<std::string, std::string> filter_hours_text(std::string_view station_json,
                                                          std::string_view time_period_json);

}  // namespace ql_geodata::weather::stations

namespace ql_geodata::weather::stations {

// The stations of a catalogue ({"stations": [...]}) within `radius_km` of the site, nearest first
// (spherical distance on an Earth of 6378.1 km, ties in catalogue order), at most `limit` of them,
// each as {uuid, fileName, location_data}: compact JSON text, or the failure's message (the JSON
// reader's, or error 0). The catalogue is streamed; only the kept stations' members are read whole.
std::expected<std::string, std::string> nearest_stations_text(std::string_view catalog_json, double lat, double lon,
                                                              double radius_km, std::uint64_t limit);

}  // namespace ql_geodata::weather::stations
