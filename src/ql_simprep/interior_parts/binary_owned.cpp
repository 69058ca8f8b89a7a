/*
 * Copies one whole floor group out of a final daylight frame into columns the merge owns, and
 * writes a list of such owned groups back out as one daylight frame. from_view reads coordinates,
 * daylight factors and rooms from the frame's frame-wide sections, restricted to the group's
 * sensor and room ranges. Room codes are rebased so that they index the group's own room list.
 * encode lays each owned group into a daylight table and hands the table to the frame writer under
 * the daylight limits.
 */
#include "ql_simprep/interior_parts/binary_owned.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "ql_geo/binary_result/daylight/encode.hpp"
#include "ql_geo/binary_result/daylight/limits.hpp"
#include "ql_geo/binary_result/daylight/round.hpp"

namespace ql_simprep::interior_parts::binary_owned {

namespace view = daylight::view;
namespace table = daylight::table;

namespace {

// Sensors from which a group's df is read through a memo of roundings.
constexpr std::uint64_t kMemoFrom = 4096;

// Elements [from, from + n) of an f64 section, copied at once.
Column f64_slice(const ql_geo::binary_frame::FrameSection& s, std::uint64_t from, std::uint64_t n) {
  // Column's allocator leaves new cells unwritten, so this memcpy is their only write; `from`
  // counts elements, e.g. from 10, n 3 copies bytes 80 to 104 of the payload.
  Column out(n);
  // An empty slice skips the copy and stays empty.
  if (n) std::memcpy(out.data(), s.payload.data() + from * sizeof(double), n * sizeof(double));
  return out;
}

}  // namespace

std::expected<OwnedGroup, PartsError> OwnedGroup::from_view(const view::DaylightView& v, std::uint64_t index) {
  // A chunk frame holds only a sensor range of a floor, so it cannot yield the whole group.
  if (v.is_chunk()) return std::unexpected(PartsError("a range chunk cannot be copied as a whole floor", "merge"));
  const view::GroupView g = v.group(index);
  // Sections are indexed by frame-wide sensor number; s0 is the group's first sensor and n is its
  // count.
  const std::uint64_t s0 = g.sensors.begin, n = g.sensors.end - g.sensors.begin;
  OwnedGroup out;
  out.mean_df = g.mean_df;
  out.mean_df_all = g.mean_df_all;
  out.key = std::string(g.key);
  out.x = f64_slice(v.section(view::role::x), s0, n);
  out.y = f64_slice(v.section(view::role::y), s0, n);
  out.z = f64_slice(v.section(view::role::z), s0, n);
  // The view's df, read in one loop: the stored f32 through round_sig4 where its bit is set.
  // Long groups remember the rounding of each distinct f32 (the memo costs more than a short
  // group's roundings).
  out.df.reserve(n);
  const auto& valid = v.section(view::role::df_validity);
  const auto& stored = v.section(view::role::df);
  auto fill = [&](auto&& rounded) {
    // Sensor k's validity bit is bit k%8 of byte k/8; for example, sensor 13 reads bit 5 of byte
    // 1. A clear bit gives NaN.
    for (std::uint64_t k = s0; k < s0 + n; ++k)
      out.df.push_back((static_cast<std::uint8_t>(valid.payload[k / 8]) >> (k % 8)) & 1U
                           ? rounded(view::element<float>(stored, k))
                           : std::numeric_limits<double>::quiet_NaN());
  };
  // Groups of 4096 sensors or more take the memo path; shorter ones round each value directly.
  if (n >= kMemoFrom) {
    auto memo = std::make_unique<daylight::round::F32Sig4Memo>();
    fill(*memo);
  } else {
    fill([](float f) { return daylight::round::round_sig4(static_cast<double>(f)); });
  }
  if (g.has_rooms) {
    // The decoder keeps every room code inside its group's room range, so c - r0 fits.
    auto& codes = out.sensor_rooms.emplace(n);
    const auto& section = v.section(view::role::room_code);
    // Room codes are frame-wide, so a code of 42 in a group whose rooms start at 40 becomes 2, an
    // index into out.rooms; kNoRoom maps to kNoRoomCode.
    const auto r0 = static_cast<std::uint16_t>(g.rooms.begin);
    for (std::uint64_t k = 0; k < n; ++k) {
      const auto c = view::element<std::uint16_t>(section, s0 + k);
      codes[k] = c == view::kNoRoom ? table::kNoRoomCode : static_cast<std::uint16_t>(c - r0);
    }
  }
  // Rooms are copied in frame order, which keeps the rebased sensor codes pointing at the right
  // entries.
  out.rooms.reserve(g.rooms.end - g.rooms.begin);
  for (std::uint64_t j = g.rooms.begin; j < g.rooms.end; ++j) {
    const view::RoomView r = v.room(j);
    out.rooms.push_back(OwnedRoom{std::string(r.id), std::string(r.name), r.statistics, r.sensors});
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, PartsError> encode(table::DaylightLayout layout,
                                                            const std::array<table::LegendNumber, 2>& legend,
                                                            std::span<const std::string_view> building_ids,
                                                            std::span<const OwnedGroup> groups,
                                                            std::span<const std::string_view> warnings,
                                                            daylight::encode::FrameMemory* memory) {
  table::DaylightTable t;
  t.layout = layout;
  t.legend = legend;
  t.building_ids.assign(building_ids.begin(), building_ids.end());
  t.warnings.assign(warnings.begin(), warnings.end());
  t.groups.reserve(groups.size());
  for (const OwnedGroup& o : groups) {
    table::DaylightGroup g;
    g.mean_df = o.mean_df;
    g.mean_df_all = o.mean_df_all;
    g.building = o.building;
    g.key = o.key;
    g.x = o.x;
    g.y = o.y;
    g.z = o.z;
    g.pieces = o.pieces;
    g.df = o.df;
    // A group without sensor_rooms leaves room_codes at its default.
    if (o.sensor_rooms) g.room_codes = std::span<const std::uint16_t>(*o.sensor_rooms);
    g.rooms.reserve(o.rooms.size());
    for (const OwnedRoom& r : o.rooms) g.rooms.push_back(table::DaylightRoom{r.id, r.name, r.statistics, r.sensors});
    t.groups.push_back(std::move(g));
  }
  auto frame = daylight::encode::encode(t, daylight::kDaylightLimits, memory);
  // The writer's refusal is reported with the "merge" tag, like from_view's chunk refusal.
  if (!frame) return std::unexpected(PartsError("the merged result has no frame: " + frame.error().message(), "merge"));
  return std::move(*frame);
}

}  // namespace ql_simprep::interior_parts::binary_owned
