/*
 * Decodes a daylight-points frame into a DaylightView and reads its rows on demand.
 * decode_daylight first decodes the generic frame under the given limits and checks the family. It
 * then parses the metadata and checks its schema and layout, requires the sections to appear in
 * role order with their fixed dtypes, and runs the view_checks passes one after another. group,
 * room and df index the sections directly and do no checks of their own here, so they depend on a
 * view that decode_daylight accepted and on indices below the metadata counts.
 */
#include "ql_geo/binary_result/daylight/view.hpp"

#include <cmath>

#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_result/daylight/round.hpp"
#include "ql_geo/binary_result/daylight/view_checks.hpp"

namespace ql_geo::binary_result::daylight::view {
namespace {

// NaN marks an absent mean. Any other value, including ±inf, is returned as present.
std::optional<double> present(double v) noexcept {
  if (std::isnan(v)) return std::nullopt;
  return v;
}

}  // namespace

// Sensor and room ranges are consecutive entries i and i+1 of offset columns. For example, sensor
// offsets 0, 40, 90 give group 1 the sensors 40 up to 90. This is why those sections hold one more
// entry than there are groups.
GroupView DaylightView::group(std::uint64_t i) const noexcept {
  GroupView g;
  g.key = group_keys[i];
  if (layout == DaylightLayout::Buildings) g.building = element<std::uint32_t>(section(role::group_building), i);
  g.sensors = {element<std::uint64_t>(section(role::group_sensors), i),
               element<std::uint64_t>(section(role::group_sensors), i + 1)};
  g.rooms = {element<std::uint32_t>(section(role::group_rooms), i),
             element<std::uint32_t>(section(role::group_rooms), i + 1)};
  g.has_rooms = element<std::uint8_t>(section(role::has_rooms), i) != 0;
  // The means are stored in pairs: slot 2i holds mean_df and slot 2i+1 holds mean_df_all.
  g.mean_df = present(element<double>(section(role::group_means), 2 * i));
  g.mean_df_all = present(element<double>(section(role::group_means), 2 * i + 1));
  return g;
}

RoomView DaylightView::room(std::uint64_t j) const noexcept {
  RoomView r;
  r.id = room_ids[j];
  r.name = room_names[j];
  // Each room has eight f64 statistics, 64 bytes in all, so room j starts at byte 64 * j. They are
  // copied byte-wise into the array.
  std::memcpy(r.statistics.data(), section(role::room_stats).payload.data() + j * 64, 64);
  r.sensors = element<std::uint32_t>(section(role::room_sensors), j);
  return r;
}

std::optional<double> DaylightView::df(std::uint64_t k) const noexcept {
  // Validity bits are packed low bit first. Sensor 10, for example, reads bit 2 of byte 1.
  const auto bits = static_cast<std::uint8_t>(section(role::df_validity).payload[k / 8]);
  if (!((bits >> (k % 8)) & 1U)) return std::nullopt;
  // df is stored as an f32. Widening it and rounding to four significant digits gives back the
  // intended double.
  return round::round_sig4(static_cast<double>(element<float>(section(role::df), k)));
}

std::expected<DaylightView, BinaryResultError> decode_daylight(std::string_view frame,
                                                               const binary_frame::FrameLimits& limits) {
  auto decoded = binary_frame::decode::decode_frame(frame, limits);
  if (!decoded) return std::unexpected(BinaryResultError::frame(std::move(decoded.error())));
  if (decoded->family != static_cast<std::uint16_t>(binary_frame::types::Family::DaylightPoints))
    return std::unexpected(BinaryResultError::family_mismatch());

  DaylightView v;
  auto md = table::read_metadata(decoded->metadata);
  // Metadata parse failures become frame errors that carry the JSON reader's message after
  // "metadata: ".
  if (!md) return std::unexpected(view_checks::frame_error("metadata: " + md.error().message()));
  v.metadata = std::move(*md);
  if (v.metadata.schema_version != 1) return std::unexpected(view_checks::frame_error("unsupported schemaVersion"));
  const auto layout = table::layout_from_name(v.metadata.layout);
  if (!layout) return std::unexpected(view_checks::frame_error("unknown layout"));
  v.layout = *layout;

  // A wrong section count, role or dtype is a contract mismatch rather than a frame error. The
  // k-th section must have role k + 1.
  if (decoded->section_count != kSections) return std::unexpected(BinaryResultError::contract_mismatch());
  v.sections = binary_frame::decode::sections(*decoded);
  for (std::size_t k = 0; k < kSections; ++k)
    if (v.sections[k].role != k + 1 || v.sections[k].dtype != kRoleDtypes[k])
      return std::unexpected(BinaryResultError::contract_mismatch());
  v.frame = decoded->bytes;

  // Each pass returns its first refusal. A later pass runs only on a frame that the earlier passes
  // accepted.
  if (auto e = view_checks::check(v); !e) return std::unexpected(std::move(e.error()));
  if (auto e = view_checks::strings(v); !e) return std::unexpected(std::move(e.error()));
  if (auto e = view_checks::check_groups(v); !e) return std::unexpected(std::move(e.error()));
  if (auto e = view_checks::check_sensors(v); !e) return std::unexpected(std::move(e.error()));
  return v;
}

}  // namespace ql_geo::binary_result::daylight::view
