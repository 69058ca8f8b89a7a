// The chunks of one divided floor joined into the whole-floor result the worker writes for the
// unsplit floor. The chunk texts are walked by the byte scanner and never parsed into a tree:
// coordinates, daylight factors and room texts are copied from them byte for byte; only the
// factors the chunks left unfinished and the room statistics are computed and printed.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ql_simprep/interior_parts/error.hpp"
#include "ql_simprep/interior_parts/range_warnings.hpp"

namespace ql_simprep::interior_parts::range_merge {

// "floor {floor_key}: {reason}", context "merge": every refusal of a divided floor.
PartsError bad(std::string_view floor_key, std::string_view reason);

struct MergedFloor {
  std::string text;
  range_warnings::FloorWarnings warnings;
};

// The chunk texts of floor `floor_key` in plan order, checked against the planned (start, end)
// of each, joined into the floor's text.
std::expected<MergedFloor, PartsError> merge_floor_fast(
    std::string_view floor_key, std::span<const std::string_view> chunks,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> planned);

}  // namespace ql_simprep::interior_parts::range_merge
