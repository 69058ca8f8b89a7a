// The daylight-points frame (family 7) and its validated view. A frame holds one interior
// daylight result column by column in 26 sections; decode_daylight accepts it only when every
// rule of the format holds and returns a view that refers into the frame without copying it.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_result/daylight/table.hpp"
#include "ql_geo/binary_result/error.hpp"

namespace ql_geo::binary_result::daylight::view {

using table::DaylightLayout;
using table::DaylightMetadata;

inline constexpr std::size_t kSections = 26;
inline constexpr std::uint16_t kNoRoom = 0xFFFF;
inline constexpr std::uint64_t kMaxRooms = 65535;

// Section roles, by what they hold.
namespace role {
inline constexpr std::uint16_t df = 1, df_validity = 2, x = 3, y = 4, z = 5, room_code = 6, group_sensors = 7,
                               group_key_bytes = 8, group_key_offsets = 9, has_rooms = 10, group_means = 11,
                               group_rooms = 12, room_id_bytes = 13, room_id_offsets = 14, room_name_bytes = 15,
                               room_name_offsets = 16, room_sensors = 17, room_stats = 18, warning_bytes = 19,
                               warning_offsets = 20, group_building = 21, building_id_bytes = 22,
                               building_id_offsets = 23, sc = 24, df_base = 25, df_raw = 26;
}

// The dtype of each role, role k at index k - 1.
inline constexpr std::array<binary_frame::Dtype, kSections> kRoleDtypes = [] {
  using D = binary_frame::Dtype;
  return std::array<D, kSections>{D::F32, D::U8,  D::F64, D::F64, D::F64, D::U16, D::U64, D::U8,  D::U32,
                                  D::U8,  D::F64, D::U32, D::U8,  D::U32, D::U8,  D::U32, D::U32, D::F64,
                                  D::U8,  D::U32, D::U32, D::U8,  D::U32, D::F64, D::F64, D::F64};
}();

struct Range {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

struct GroupView {
  std::string_view key;
  std::optional<std::uint32_t> building;  // present exactly in the buildings layout
  Range sensors;
  Range rooms;
  bool has_rooms = false;
  std::optional<double> mean_df;
  std::optional<double> mean_df_all;
};

struct RoomView {
  std::string_view id;
  std::string_view name;
  std::array<double, 8> statistics{};  // NaN where absent
  std::uint32_t sensors = 0;
};

// Little-endian element i of a section (the caller keeps i within the element count).
template <class T>
T element(const binary_frame::FrameSection& s, std::uint64_t i) noexcept {
  T v;
  std::memcpy(&v, s.payload.data() + i * sizeof(T), sizeof(T));
  return v;
}

struct DaylightView {
  DaylightMetadata metadata;
  DaylightLayout layout = DaylightLayout::Floors;
  std::vector<binary_frame::FrameSection> sections;  // role k at index k - 1
  std::vector<std::string_view> group_keys;
  std::vector<std::string_view> room_ids;
  std::vector<std::string_view> room_names;
  std::vector<std::string_view> warnings;
  std::vector<std::string_view> building_ids;
  std::string_view frame;

  const binary_frame::FrameSection& section(std::uint16_t r) const noexcept { return sections[r - 1]; }
  bool is_chunk() const noexcept { return metadata.chunk.has_value(); }

  GroupView group(std::uint64_t i) const noexcept;
  RoomView room(std::uint64_t j) const noexcept;
  // round_sig4 of the stored f32, absent where the validity bit is clear.
  std::optional<double> df(std::uint64_t k) const noexcept;

  // The frame described without copying its per-sensor columns: layout, counts, the byte
  // place of each per-sensor column in the frame, every group, room, building and warning.
  ql_base::json::Value summary() const;
  // The summary as compact JSON text.
  std::string summary_text() const;
};

std::expected<DaylightView, BinaryResultError> decode_daylight(std::string_view frame,
                                                               const binary_frame::FrameLimits& limits);

}  // namespace ql_geo::binary_result::daylight::view
