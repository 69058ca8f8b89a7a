// Daylight tables for tests: groups that own their columns, turned into a DaylightTable that
// refers to them.
#pragma once

#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ql_geo/binary_result/daylight/table.hpp"

namespace daylight_tables {

namespace tb = ql_geo::binary_result::daylight::table;

// NaN marks an absent df, mean or statistic in these tables.
inline const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Room {
  std::string id, name;
  // Eight statistics in the order the JSON writes them: mean, median, min, max, area-pct-df-ge-2,
  // window-area, floor-area, irc.
  std::array<double, 8> stats{1.5, 1.25, 0.5, 3.0, 40.0, 2.0, 20.0, 0.25};
  // Must equal the number of the group's sensors coded to this room, or encoding is refused.
  std::uint32_t sensors = 0;
};

struct Group {
  std::string key;
  std::optional<std::uint32_t> building;
  std::vector<double> x, y, z, df;
  // Absent means a group without rooms; emplace it before adding sensors so each sensor's code is
  // recorded.
  std::optional<std::vector<std::uint16_t>> codes;
  std::vector<Room> rooms;
  std::optional<double> mean, mean_all;
  // When set, view() passes sc, base and raw on as chunk columns.
  bool chunk = false;
  std::vector<double> sc, base, raw;

  // A sensor at (i, 2i, 0.75) with the df and room code given.
  Group& sensor(double d, std::uint16_t code = tb::kNoRoomCode) {
    // The index of the new sensor, so sensor i sits at (i, 2i, 0.75).
    const double i = static_cast<double>(x.size());
    x.push_back(i);
    y.push_back(2 * i);
    z.push_back(0.75);
    df.push_back(d);
    // Without codes the code argument is dropped.
    if (codes) codes->push_back(code);
    return *this;
  }
  Group& chunk_sensor(double d, double sc_value, double base_value, double raw_value) {
    sensor(d);
    sc.push_back(sc_value);
    base.push_back(base_value);
    raw.push_back(raw_value);
    return *this;
  }
};

struct Table {
  std::deque<Group> groups;  // stable addresses
  std::vector<std::string> buildings, warnings;
  tb::DaylightLayout layout = tb::DaylightLayout::Floors;
  std::optional<tb::DaylightChunk> chunk;
  std::array<tb::LegendNumber, 2> legend{tb::LegendNumber{ql_base::json::NumberKind::U64, 0},
                                         tb::LegendNumber{ql_base::json::NumberKind::U64, 100}};

  // The deque keeps this reference valid after later adds.
  Group& add(std::string key) {
    groups.push_back(Group{});
    groups.back().key = std::move(key);
    return groups.back();
  }

  // The returned table refers to this Table's data, so it must not outlive it or outlast changes
  // to its columns.
  tb::DaylightTable view() const {
    tb::DaylightTable t;
    t.layout = layout;
    t.chunk = chunk;
    t.legend = legend;
    for (const auto& b : buildings) t.building_ids.push_back(b);
    for (const auto& w : warnings) t.warnings.push_back(w);
    for (const auto& g : groups) {
      tb::DaylightGroup d;
      d.key = g.key;
      d.building = g.building;
      d.x = g.x;
      d.y = g.y;
      d.z = g.z;
      d.df = g.df;
      // Only groups with codes get room codes, which marks them as having rooms.
      if (g.codes) d.room_codes = std::span<const std::uint16_t>(*g.codes);
      d.mean_df = g.mean;
      d.mean_df_all = g.mean_all;
      for (const auto& r : g.rooms) d.rooms.push_back({r.id, r.name, r.stats, r.sensors});
      if (g.chunk) d.chunk_columns = tb::ChunkColumns{g.sc, g.base, g.raw};
      t.groups.push_back(std::move(d));
    }
    return t;
  }
};

// Two floors: L1 with rooms r1 (2 sensors) and r2 (1 sensor) and a sensor in no room, L2
// without rooms.
inline Table floors() {
  Table t;
  auto& l1 = t.add("L1");
  l1.codes.emplace();
  // r1 counts two sensors and r2 one, matching the codes below; Kitchen's median is NaN.
  l1.rooms = {Room{"r1", "Office", {1.5, 1.25, 0.5, 3.0, 40.0, 2.0, 20.0, 0.25}, 2},
              Room{"r2", "Kitchen", {2.0, kNaN, 1.0, 3.0, 50.0, 1.0, 10.0, 0.5}, 1}};
  // The fourth sensor gets the no-room code.
  l1.sensor(0.1235, 0).sensor(2.5, 0).sensor(3.0, 1).sensor(0.0);
  l1.mean = 1.5;
  l1.mean_all = 1.25;
  auto& l2 = t.add("L2");
  l2.sensor(1.0).sensor(12.0);
  return t;
}

// One floor's sensors 10..12 of 20: one with a df and df-raw, one with a df-base.
inline Table chunk() {
  Table t;
  // Start 10, end 12, total 20, count 2, free count 1, window area 3.5, floor area 50, rho-avg
  // 0.5, sum-sc 12.25, as the summary lists them.
  t.chunk = tb::DaylightChunk{10, 12, 20, 2, 1, 3.5, 50.0, 0.5, 12.25};
  auto& g = t.add("L1");
  g.chunk = true;
  g.codes.emplace();
  g.rooms = {Room{"r1", "Office", {kNaN, kNaN, kNaN, kNaN, kNaN, 2.0, 20.0, 0.25}, 0}};
  g.chunk_sensor(0.5, 1.0, kNaN, 0.4);
  // Only the first sensor is in room 0; the second stays in no room.
  g.codes->back() = 0;
  // The second sensor has no df and takes its value from df-base instead.
  g.chunk_sensor(kNaN, 2.0, 0.75, kNaN);
  return t;
}

}  // namespace daylight_tables
