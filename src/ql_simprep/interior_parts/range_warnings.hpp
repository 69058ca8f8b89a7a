// The warnings of a split request read as if every divided floor had been computed whole: each
// part keeps its own warnings, the chunks' per-room warnings give way to one rebuilt list per
// divided floor after its last part, and every text is listed once. Also the sensor ranges the
// plan gave the parts of a divided floor, against which its chunks are checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_simprep/interior_parts/error.hpp"
#include "ql_simprep/interior_parts/plan.hpp"

namespace ql_simprep::interior_parts::range_warnings {

// What one rejoined divided floor tells the warnings: its rooms as (name, id) in room-meta
// order (name empty unless the room has a string name), the rooms that received a sensor, and
// the whole floor's count of sensors in no room as its warning text.
struct FloorWarnings {
  std::vector<std::pair<std::string, std::string>> rooms;
  std::vector<std::pair<std::string, std::string>> rooms_with_sensors;
  std::optional<std::string> unroomed_warning;
};

// "room '{name}' ({id})".
std::string room_label(std::string_view name, std::string_view id);
// The two per-room warning texts of a label: closed mesh, then window.
std::string no_closed_mesh(std::string_view label);
std::string no_window(std::string_view label);
// The warning of `count` sensors in no room.
std::string unroomed(std::uint64_t count);

// The merged warning list. `part_warnings[p]` are part p's own warnings in order, `part_tags[p]`
// the divided floor (index into `floors`) whose chunk part p carries, `floors` each divided
// floor's record with the plan index of its last part. Only the first
// min(part_warnings.size(), part_tags.size()) parts are read.
std::vector<std::string> assemble(std::span<const std::vector<std::string_view>> part_warnings,
                                  std::span<const std::optional<std::size_t>> part_tags,
                                  std::span<const std::pair<FloorWarnings, std::size_t>> floors);

// The planned (start, end) of each listed part, in the given order; a part without a range or
// with other than one floor fails with "floor {key}: part {part} is not a planned range of this floor".
std::expected<std::vector<std::pair<std::uint64_t, std::uint64_t>>, PartsError> planned_ranges(
    const PartsPlan& plan, std::span<const std::size_t> part_indices, std::string_view floor_key);

}  // namespace ql_simprep::interior_parts::range_warnings
