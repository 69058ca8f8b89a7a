/*
 * Builds a plain JSON value that describes a decoded daylight-points frame. It holds the byte
 * offset within the frame, the element count and the dtype word of nine of the columns, then one
 * object per group and per room, the building ids, the warnings, and the chunk header or null.
 * Groups and rooms are read back through group(i) and room(j), so each value shown is the decoded
 * one rather than the raw stored bits. summary_text renders the same value with the plain writer,
 * so the two forms agree key for key and in key order.
 */
#include <cmath>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/value.hpp"
#include "ql_geo/binary_result/daylight/view.hpp"

namespace ql_geo::binary_result::daylight::view {
namespace {

namespace json = ql_base::json;

// JSON has no literal for NaN or ±inf, so these become null. The group means, room statistics and
// chunk areas all pass through here.
json::Value num(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(nullptr); }
// An absent optional and a present non-finite value both come out as null.
json::Value num(const std::optional<double>& x) { return x ? num(*x) : json::Value(nullptr); }
json::Value integer(std::uint64_t u) { return json::Value(u); }
json::Value text(std::string_view s) { return json::Value(std::string(s)); }

// Keeps the kind the metadata reader gave the number, so a legend written as an integer stays an
// integer and is not widened to a float. The F64 case leaves the switch and reaches the shared
// return below.
json::Value legend(const table::LegendNumber& n) {
  switch (n.kind) {
    case json::NumberKind::U64: return json::Value(n.u);
    case json::NumberKind::I64: return json::Value(n.i);
    case json::NumberKind::F64: break;
  }
  return json::Value(n.f);
}

// Any dtype other than the three named here is written as "u8".
std::string_view dtype_word(binary_frame::Dtype d) {
  switch (d) {
    case binary_frame::Dtype::F32: return "f32";
    case binary_frame::Dtype::F64: return "f64";
    case binary_frame::Dtype::U16: return "u16";
    default: return "u8";
  }
}

}  // namespace

ql_base::json::Value DaylightView::summary() const {
  json::Object sections_obj;
  static constexpr std::pair<std::string_view, std::uint16_t> kColumns[9] = {
      {"df", role::df},  {"df_validity", role::df_validity}, {"x", role::x},
      {"y", role::y},    {"z", role::z},                     {"room", role::room_code},
      {"sc", role::sc},  {"df_base", role::df_base},         {"df_raw", role::df_raw}};
  for (const auto& [name, r] : kColumns) {
    const auto& s = section(r);
    json::Object col;
    // The offset is the payload's distance from the start of frame. decode_daylight sets frame
    // from the same decoded result that the sections come from.
    col.push_back({"offset", integer(static_cast<std::uint64_t>(s.payload.data() - frame.data()))});
    col.push_back({"count", integer(s.element_count)});
    col.push_back({"dtype", text(dtype_word(s.dtype))});
    sections_obj.push_back({std::string(name), json::Value(std::move(col))});
  }
  json::Array groups_arr;
  // Group ids run from 0 to group_count - 1. Reserving by the metadata count avoids regrowth for
  // large tables.
  groups_arr.reserve(metadata.group_count);
  for (std::uint64_t i = 0; i < metadata.group_count; ++i) {
    const GroupView g = group(i);
    json::Object o;
    o.push_back({"key", text(g.key)});
    // group(i) sets building only in the Buildings layout, so every other layout shows null here.
    o.push_back({"building", g.building ? integer(*g.building) : json::Value(nullptr)});
    o.push_back({"start", integer(g.sensors.begin)});
    o.push_back({"end", integer(g.sensors.end)});
    o.push_back({"rooms", json::Value(g.has_rooms)});
    o.push_back({"room_start", integer(g.rooms.begin)});
    o.push_back({"room_end", integer(g.rooms.end)});
    o.push_back({"mean_df", num(g.mean_df)});
    o.push_back({"mean_df_all", num(g.mean_df_all)});
    groups_arr.emplace_back(std::move(o));
  }
  json::Array rooms_arr;
  rooms_arr.reserve(metadata.room_count);
  static constexpr std::string_view kStats[8] = {"mean_df",          "median_df",   "min_df",     "max_df",
                                                 "area_pct_df_ge_2", "window_area", "floor_area", "irc"};
  for (std::uint64_t j = 0; j < metadata.room_count; ++j) {
    const RoomView r = room(j);
    json::Object o;
    o.push_back({"id", text(r.id)});
    o.push_back({"name", text(r.name)});
    o.push_back({"sensors", integer(r.sensors)});
    // The eight statistics slots follow kStats in order. A slot stored as NaN to mark it absent
    // comes out as null through num.
    for (std::size_t s = 0; s < 8; ++s) o.push_back({std::string(kStats[s]), num(r.statistics[s])});
    rooms_arr.emplace_back(std::move(o));
  }
  json::Array buildings_arr, warnings_arr;
  for (std::string_view b : building_ids) buildings_arr.push_back(text(b));
  for (std::string_view w : warnings) warnings_arr.push_back(text(w));
  // Stays null unless the metadata carried a chunk header.
  json::Value chunk_value(nullptr);
  if (metadata.chunk) {
    const auto& c = *metadata.chunk;
    json::Object o;
    o.push_back({"start", integer(c.start)});
    o.push_back({"end", integer(c.end)});
    o.push_back({"total", integer(c.total)});
    o.push_back({"count", integer(c.count)});
    o.push_back({"free_count", integer(c.free_count)});
    o.push_back({"window_area", num(c.window_area)});
    o.push_back({"floor_area", num(c.floor_area)});
    o.push_back({"rho_avg", num(c.rho_avg)});
    o.push_back({"sum_sc", num(c.sum_sc)});
    chunk_value = json::Value(std::move(o));
  }
  json::Object top;
  top.push_back({"schema_version", integer(metadata.schema_version)});
  top.push_back({"layout", text(table::layout_name(layout))});
  top.push_back({"sensor_count", integer(metadata.sensor_count)});
  // The legend is always two entries, in the order read from the metadata.
  top.push_back({"legend", json::Value(json::Array{legend(metadata.legend[0]), legend(metadata.legend[1])})});
  top.push_back({"sections", json::Value(std::move(sections_obj))});
  top.push_back({"groups", json::Value(std::move(groups_arr))});
  top.push_back({"rooms", json::Value(std::move(rooms_arr))});
  top.push_back({"buildings", json::Value(std::move(buildings_arr))});
  top.push_back({"warnings", json::Value(std::move(warnings_arr))});
  top.push_back({"chunk", std::move(chunk_value)});
  return json::Value(std::move(top));
}

// Renders the same value that summary() builds, with no second path for the text.
std::string DaylightView::summary_text() const { return ql_base::json::to_plain(summary()); }

}  // namespace ql_geo::binary_result::daylight::view
