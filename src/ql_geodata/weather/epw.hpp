// EPW weather files into the weather document "ql.weather/1": location, period, time basis, the
// 34 hour-indexed arrays with null for missing readings, the gap rows per reading and the
// document's identity. Input is bounded before any work by the caller's byte and row limits.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geodata/weather/error.hpp"

namespace ql_geodata::weather::epw {

// Kernel bounds; callers may lower them, never raise them.
inline constexpr std::uint64_t kMaxBytes = 16777216;
inline constexpr std::uint64_t kMaxRows = 8784;

struct Limits {
  std::uint64_t max_bytes = kMaxBytes;
  std::uint64_t max_rows = kMaxRows;
};

// The options document (null, {} or an object of max_bytes / max_rows); the message of the JSON
// reader or of error 16 on failure.
std::expected<Limits, std::string> parse_options(std::string_view options_json);

struct Row {
  std::int64_t calendar[5];  // year, month, day, hour, minute
  double readings[29];       // NaN marks a gap
};

// The text of a LOCATION number at `position`, read and range-checked, or error 7.
std::expected<double, WeatherError> parse_location(const std::vector<std::string_view>& fields, std::size_t position,
                                                   std::string_view key, double lo, double hi);

struct Series {
  ql_base::json::Value values;
  ql_base::json::Value missing;
  bool is_leap_year = false;
  bool contiguous_hourly = true;
};
Series build_series(const std::vector<Row>& rows);

ql_base::json::Value stamp(const Row& row);

// The weather document as a value tree, identity included.
std::expected<ql_base::json::Value, WeatherError> parse_epw(std::string_view text, std::uint64_t max_bytes,
                                                            std::uint64_t max_rows);

// Options, parsing and writing: the compact document text, or the failure's message.
std::expected<std::string, std::string> parse_epw_text(std::string_view text, std::string_view options_json);

}  // namespace ql_geodata::weather::epw
