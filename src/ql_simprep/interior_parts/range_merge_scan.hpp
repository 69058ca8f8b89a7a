// Number texts of a range chunk converted to doubles, with the floor's message when a text
// does not read.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "ql_simprep/interior_parts/error.hpp"

namespace ql_simprep::interior_parts::range_merge_scan {

// The standard decimal reading of a double: an optional sign, digits with an optional point,
// an optional exponent. A value beyond the double range reads as an infinity of its sign.
std::optional<double> read_f64(std::string_view text) noexcept;
// read_f64 of a text already known to hold only number bytes (a scanner's number span).
std::optional<double> read_span(std::string_view text) noexcept;

// read_f64, or "floor {key}: {label} {text in debugging form} is not a number".
std::expected<double, PartsError> parse_f64(std::string_view text, std::string_view floor_key, std::string_view label);

}  // namespace ql_simprep::interior_parts::range_merge_scan
