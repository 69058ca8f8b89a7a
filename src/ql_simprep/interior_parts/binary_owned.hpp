// Daylight groups owned by the merge: copied out of a part frame, or built by a rejoin, so that
// part frames can be let go and groups moved between them; and the one writer that turns a
// list of them into the merged daylight-points frame.
#pragma once

#include <array>
#include <memory>
#include <utility>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/binary_result/daylight/encode.hpp"
#include "ql_geo/binary_result/daylight/table.hpp"
#include "ql_geo/binary_result/daylight/view.hpp"
#include "ql_simprep/interior_parts/error.hpp"

namespace ql_simprep::interior_parts::binary_owned {

namespace daylight = ql_geo::binary_result::daylight;

// An allocator whose new cells are left unwritten: the owned columns are always filled whole
// right after they are sized, so a fresh column is written once instead of zeroed and then
// written (for a large floor the clearing was a tenth of the rejoin on one core).
template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() noexcept = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    if constexpr (sizeof...(A) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      std::construct_at(p, std::forward<A>(a)...);
  }
};
using Column = std::vector<double, UnsetAllocator<double>>;

struct OwnedRoom {
  std::string id;
  std::string name;
  // mean-df, median-df, min-df, max-df, area-pct-df-ge-2, window-area, floor-area, irc.
  std::array<double, 8> statistics{};
  std::uint32_t sensors = 0;
};

struct OwnedGroup {
  std::optional<double> mean_df;
  std::optional<double> mean_df_all;
  std::string key;
  Column x, y, z;
  // Instead of x, y, z: coordinates left in the part frames (which outlive the writing of the
  // merged frame), back to back; a rejoined floor refers to its chunks' columns this way.
  std::vector<daylight::table::CoordinatePiece> pieces;
  Column df;  // NaN: the sensor has no df
  std::vector<OwnedRoom> rooms;
  // Absent for a group without rooms; else per sensor the index of its room in `rooms`, or
  // kNoRoomCode for a sensor in no room.
  std::optional<std::vector<std::uint16_t>> sensor_rooms;
  std::optional<std::uint32_t> building;

  // Group `index` of a final frame, copied column slice by column slice; a chunk frame fails
  // with "a range chunk cannot be copied as a whole floor".
  static std::expected<OwnedGroup, PartsError> from_view(const daylight::view::DaylightView& view, std::uint64_t index);
};

// The daylight-points frame of `groups` in order under the system's frame limits, or
// "the merged result has no frame: {the writer's refusal}". With `memory`, the frame is written
// where it places it (then the returned list is empty).
std::expected<std::vector<std::uint8_t>, PartsError> encode(daylight::table::DaylightLayout layout,
                                                            const std::array<daylight::table::LegendNumber, 2>& legend,
                                                            std::span<const std::string_view> building_ids,
                                                            std::span<const OwnedGroup> groups,
                                                            std::span<const std::string_view> warnings,
                                                            daylight::encode::FrameMemory* memory = nullptr);

}  // namespace ql_simprep::interior_parts::binary_owned
