// Identities of weather: the digest of a weather document's validated values (never its station
// texts, comments or spacing) and the digest of what one run carries. Both hash length-framed
// items ("<byte count>:<bytes>", back to back) and read "sha256:" + 64 lowercase hex digits.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ql_base/json/value.hpp"
#include "ql_geodata/weather/error.hpp"

namespace ql_geodata::weather::identity {

inline constexpr std::string_view kVersion = "ql.weather.identity/1";

// Appends one frame of `item` to `buffer`.
void frame(std::string& buffer, std::string_view item);

// The framed input of the document identity (exposed for tests), or the first failure.
std::expected<std::string, WeatherError> framed_input(const ql_base::json::Value& document);

// "sha256:" + hex of the framed input.
std::expected<std::string, WeatherError> weather_identity(const ql_base::json::Value& document);

// The identity text of a framed buffer.
std::string digest_text(std::string_view buffer);

}  // namespace ql_geodata::weather::identity

namespace ql_geodata::weather::run_identity {

inline constexpr std::string_view kVersion = "ql.weather.run-identity/1";

// The number as a double, negative zero as 0, in the shortest positional text (no exponent).
void number_text(std::string& out, const ql_base::json::Value& number);

// Member `key` of `object`, or failure 21 "no \"<label>\"".
std::expected<const ql_base::json::Value*, WeatherError> member(const ql_base::json::Value& object,
                                                                std::string_view key, std::string_view label);

std::expected<std::string, WeatherError> run_framed_input(const ql_base::json::Value& inputs);
std::expected<std::string, WeatherError> weather_run_identity(const ql_base::json::Value& inputs);

}  // namespace ql_geodata::weather::run_identity
