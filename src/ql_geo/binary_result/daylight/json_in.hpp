// The worker's daylight JSON read strictly into a DaylightTable and written as its exact
// daylight-points frame. The document is scanned once (syntax of the whole text, each member's
// raw value span); each member is then read again from its span by the reader of its type, so
// no value tree is ever built and positions in member errors count from the member's value.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_result/daylight/table.hpp"
#include "ql_geo/binary_result/error.hpp"

namespace ql_geo::binary_result::daylight::json_in {

// One member of a unique-key object: its key (unescaped) and the exact text of its value.
struct Entry {
  std::string key;
  std::string_view raw;
};

// The members of `text` read as one object with unique keys and nothing but whitespace after
// it; a repeated key is "key {quoted} repeats" at the reader's position.
std::expected<std::vector<Entry>, ql_base::json::Error> entries(std::string_view text);

// The sensors of one group, one entry per sensor in each column (NaN where the key was absent).
struct Columns {
  std::vector<double> x, y, z, df;
  std::vector<double> sc, df_base, df_raw;  // empty unless some sensor has a chunk key
  std::vector<std::uint16_t> room;  // index among the group's distinct sensor room ids, or kNoRoomCode
  std::vector<std::string> room_ids;  // distinct sensor room ids in order of first appearance
  std::uint64_t with_room_key = 0;    // sensors with a "room" key (null included)
  std::uint64_t with_chunk_key = 0;   // sensors with "sc", "df-base" or "df-raw"
};

struct RoomRow {
  std::string id;
  std::string name;
  std::uint32_t sensors = 0;
  std::array<double, 8> statistics{};
};

struct Parsed {
  std::string key;
  std::optional<std::uint32_t> building;
  Columns columns;
  std::vector<RoomRow> rooms;
  std::optional<std::vector<std::uint16_t>> room_codes;  // per sensor: room row position or kNoRoomCode
  std::optional<double> mean_df, mean_df_all;
  bool chunk = false;
  std::string_view output;  // the group's "output" array in the document
};

struct Reader {
  std::optional<table::DaylightChunk> chunk;
  std::optional<std::array<table::LegendNumber, 2>> legend;
  std::deque<Parsed> groups;  // stable addresses: the table refers into them

  // Every group of a "floors" or "surfaces" object, member by member.
  static std::expected<void, BinaryResultError> floors(Reader& reader, std::string_view text,
                                                       std::optional<std::uint32_t> building);
  static std::expected<void, BinaryResultError> group(Reader& reader, std::string key,
                                                      std::optional<std::uint32_t> building,
                                                      const std::vector<Entry>& members);
};

// "result metadata is invalid: daylight table: JSON result: {message}".
BinaryResultError bad(std::string_view message);

// The document (UTF-8 JSON) as its daylight-points frame under the encoder's limits.
std::expected<std::vector<std::uint8_t>, BinaryResultError> daylight_frame_from_json(
    std::string_view document, const binary_frame::FrameLimits& limits);

}  // namespace ql_geo::binary_result::daylight::json_in
