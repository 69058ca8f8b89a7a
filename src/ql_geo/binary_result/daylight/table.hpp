// The daylight-points frame's vocabulary: its layouts, its metadata record and chunk header,
// read strictly from the frame's metadata text (keys in any order; unknown, repeated or missing
// keys refused with the JSON reader's typed texts and positions).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ql_base/json/error.hpp"
#include "ql_base/json/pull.hpp"

namespace ql_geo::binary_result::daylight::table {

enum class DaylightLayout : std::uint8_t { Floors = 0, Buildings = 1, Surfaces = 2, Single = 3 };

// The layout of an exact name ("floors", "buildings", "surfaces", "single").
std::optional<DaylightLayout> layout_from_name(std::string_view name) noexcept;
std::string_view layout_name(DaylightLayout layout) noexcept;

// The chunk header: the frame's sensor range within its floor and the floor-wide terms.
struct DaylightChunk {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  std::uint64_t free_count = 0;
  double window_area = 0.0;
  double floor_area = 0.0;
  double rho_avg = 0.0;
  double sum_sc = 0.0;
};

// A legend number as read: unsigned integer, negative integer or finite float.
using LegendNumber = ql_base::json::Number;

struct DaylightMetadata {
  std::uint8_t schema_version = 0;
  std::string layout;  // the name as written; checked by the reader of the frame
  std::uint64_t sensor_count = 0;
  std::uint64_t group_count = 0;
  std::uint64_t room_count = 0;
  std::uint64_t building_count = 0;
  std::uint64_t warning_count = 0;
  std::array<LegendNumber, 2> legend{};
  std::optional<DaylightChunk> chunk;  // absent or null: a final frame
};

std::expected<DaylightMetadata, ql_base::json::Error> read_metadata(std::string_view text);

}  // namespace ql_geo::binary_result::daylight::table
