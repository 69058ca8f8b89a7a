// The daylight-points frame's vocabulary: its layouts, its metadata record and chunk header,
// read strictly from the frame's metadata text (keys in any order; unknown, repeated or missing
// keys refused with the JSON reader's typed texts and positions).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_result/error.hpp"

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

// A daylight result held column by column, the one input of the frame writer. Texts and
// columns refer to storage the filler keeps alive until encode returns.
struct DaylightRoom {
  std::string_view id;
  std::string_view name;
  std::array<double, 8> statistics{};  // mean-df, median-df, min-df, max-df, area-pct-df-ge-2, window-area,
                                       // floor-area, irc; NaN = absent
  std::uint32_t sensors = 0;
};

struct ChunkColumns {
  std::span<const double> sc;
  std::span<const double> df_base;  // NaN = absent
  std::span<const double> df_raw;   // NaN = absent
};

// The room code of a sensor in no room.
inline constexpr std::uint16_t kNoRoomCode = 0xFFFF;

// A stretch of a group's sensors whose coordinates are held elsewhere (x, y, z of one length).
struct CoordinatePiece {
  std::span<const double> x, y, z;
};

struct DaylightGroup {
  std::optional<double> mean_df;
  std::optional<double> mean_df_all;
  std::vector<DaylightRoom> rooms;
  std::optional<std::uint32_t> building;
  std::string_view key;
  std::span<const double> x, y, z;
  // When not empty, the group's coordinates are these pieces back to back and x, y, z are left
  // empty: a floor rejoined from range chunks refers to the chunks' columns instead of a copy.
  std::span<const CoordinatePiece> pieces;
  std::span<const double> df;  // NaN = the sensor has no df
  // Present when the group carries a rooms block (even an empty one): an index into `rooms`
  // per sensor, or kNoRoomCode.
  std::optional<std::span<const std::uint16_t>> room_codes;
  std::optional<ChunkColumns> chunk_columns;  // exactly in the group of a chunk table
};

// The sensors of a group: its x column's length, or its pieces' lengths together.
inline std::uint64_t sensor_count(const DaylightGroup& g) noexcept {
  if (g.pieces.empty()) return g.x.size();
  std::uint64_t n = 0;
  for (const CoordinatePiece& p : g.pieces) n += p.x.size();
  return n;
}

struct DaylightTable {
  std::optional<DaylightChunk> chunk;
  std::array<LegendNumber, 2> legend{};
  std::vector<std::string_view> building_ids;
  std::vector<DaylightGroup> groups;
  std::vector<std::string_view> warnings;
  DaylightLayout layout = DaylightLayout::Floors;

  // The daylight-points frame of the table, which decode_daylight accepts under the same
  // limits, or the first refusal.
  static std::expected<std::vector<std::uint8_t>, BinaryResultError> encode(const DaylightTable& table,
                                                                           const binary_frame::FrameLimits& limits);
};

// "result metadata is invalid: daylight table: {message}".
BinaryResultError refuse(std::string_view message);
// An optional value must be absent or finite ("{name} is not finite").
std::expected<void, BinaryResultError> finite_or_none(std::optional<double> value, std::string_view name);
// The byte total of a string table (any range of texts), refused from 2^32 bytes on.
template <class Texts>
std::expected<std::uint64_t, BinaryResultError> bytes_of(const Texts& texts) {
  std::uint64_t total = 0;
  for (std::string_view s : texts) {
    total += s.size();
    if (total >= (std::uint64_t{1} << 32)) return std::unexpected(refuse("a string table is over 4 GiB"));
  }
  return total;
}

}  // namespace ql_geo::binary_result::daylight::table
