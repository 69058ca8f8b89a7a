// The rules of a daylight-points frame after its container and metadata were read: the section
// counts, the five string tables, the groups with their rooms, and the sensors. Each check is
// one pass over its sections and returns its first failure.
#pragma once

#include <expected>

#include "ql_geo/binary_result/daylight/view.hpp"
#include "ql_geo/binary_result/error.hpp"

namespace ql_geo::binary_result::daylight::view_checks {

// Section element counts against the metadata (byte sections excepted) and r <= 65 535.
std::expected<void, BinaryResultError> check(const view::DaylightView& v);
// Fills the view's five string tables from their sections.
std::expected<void, BinaryResultError> strings(view::DaylightView& v);
std::expected<void, BinaryResultError> check_groups(const view::DaylightView& v);
std::expected<void, BinaryResultError> check_sensors(const view::DaylightView& v);

// "daylight frame: {text}" as the Metadata error.
BinaryResultError frame_error(std::string_view text);

}  // namespace ql_geo::binary_result::daylight::view_checks
