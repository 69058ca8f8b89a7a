/*
 * Joins the daylight results of a split request, given as binary frames or as JSON converted to
 * frames, into one encoded frame. join loads and decodes every part on the parallel pool, then
 * treats a one-part plan on its own: it is checked, and re-encoded only when its warnings repeat.
 * Otherwise it requires all parts to share the layout and first two legend numbers and dispatches
 * to merge_buildings or merge_floors. merge_floors cuts every part's groups into runs of one key:
 * a single group is copied as is, while join_range checks a run of range chunks and recomputes its
 * sensor values, room statistics, means and warnings. Part and floor warnings are assembled by
 * range_warnings, and binary_owned::encode writes the result.
 */
#include "ql_simprep/interior_parts/merge_binary.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_result/daylight/json_in.hpp"
#include "ql_geo/binary_result/daylight/limits.hpp"
#include "ql_geo/binary_result/daylight/round.hpp"
#include "ql_simprep/interior_parts/binary_owned.hpp"
#include "ql_simprep/interior_parts/range_merge.hpp"
#include "ql_simprep/interior_parts/range_warnings.hpp"
#include "ql_simprep/interior_parts/room_stats.hpp"

namespace ql_simprep::interior_parts::merge_binary {

namespace view = daylight::view;
namespace table = daylight::table;
using binary_owned::OwnedGroup;
using binary_owned::OwnedRoom;
using range_merge::bad;
using range_warnings::FloorWarnings;

// Copies the first `count` group keys of `v` into owned strings for an error message; callers pass
// the view's own key count.
std::vector<std::string> keys(const view::DaylightView& v, std::uint64_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) out.emplace_back(v.group_keys[i]);
  return out;
}

// Joins the quoted texts with ", " inside square brackets, for error messages.
std::string quoted_list(std::span<const std::string> texts) {
  std::string s = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) s += ", ";
    s += ql_base::debug_quote::quoted(texts[i]);
  }
  s += ']';
  return s;
}

namespace {

std::string part_text(std::string_view key) {
  std::string s = "part ";
  s += key;
  return s;
}

// For start 0 and end 500 this gives "chunk range 0..500".
std::string range_text(std::uint64_t start, std::uint64_t end) {
  std::string s = "chunk range ";
  ql_base::numtext::push_u64(s, start);
  s += "..";
  ql_base::numtext::push_u64(s, end);
  return s;
}

// One room of a chunk's own table, as every chunk of the floor carries it.
struct MetaRow {
  std::string_view id, name;
  // Read from room statistics slots 5, 6 and 7, the same slots join_range writes back for each
  // merged room.
  double window_area, floor_area, irc;

  // Doubles are compared by bit pattern, so every chunk must carry identical bits: a NaN matches
  // the same NaN, while 0.0 and -0.0 differ.
  bool agrees(const MetaRow& o) const noexcept {
    return id == o.id && name == o.name && std::bit_cast<std::uint64_t>(window_area) == std::bit_cast<std::uint64_t>(o.window_area) &&
           std::bit_cast<std::uint64_t>(floor_area) == std::bit_cast<std::uint64_t>(o.floor_area) &&
           std::bit_cast<std::uint64_t>(irc) == std::bit_cast<std::uint64_t>(o.irc);
  }
};

// Only group 0 of a chunk view is read. Nullopt means the group has no rooms, which stays distinct
// from a list that is merely empty.
std::optional<std::vector<MetaRow>> meta_rows(const view::DaylightView& v) {
  const view::GroupView g = v.group(0);
  if (!g.has_rooms) return std::nullopt;
  std::vector<MetaRow> rows;
  rows.reserve(g.rooms.end - g.rooms.begin);
  for (std::uint64_t j = g.rooms.begin; j < g.rooms.end; ++j) {
    const view::RoomView r = v.room(j);
    rows.push_back({r.id, r.name, r.statistics[5], r.statistics[6], r.statistics[7]});
  }
  return rows;
}

// One group of one part's decoded view: its floor key, the part's index in the plan and the
// group's index in that view.
struct Listed {
  std::string_view key;
  std::size_t part;
  std::uint64_t group;
};

// A rejoined floor together with the warnings it adds to the merged list.
struct RangeFloor {
  OwnedGroup group;
  FloorWarnings warnings;
};

// Steps of one range floor: the chunks of `run` checked, finished and joined.
std::expected<RangeFloor, PartsError> join_range(const PartsPlan& plan, std::span<const view::DaylightView> views,
                                                 std::span<const Listed> run) {
  // Every run holds at least one entry, and all entries share this key.
  const std::string_view key = run.front().key;
  std::vector<std::size_t> part_indices;
  part_indices.reserve(run.size());
  for (const Listed& l : run) part_indices.push_back(l.part);
  // The plan's (start, end) range for each chunk of this floor, in run order, checked position by
  // position below.
  auto planned = range_warnings::planned_ranges(plan, part_indices, key);
  if (!planned) return std::unexpected(std::move(planned.error()));

  std::optional<std::vector<MetaRow>> rows;
  const table::DaylightChunk* first = nullptr;
  std::uint64_t expected_start = 0, free_sum = 0, sensors = 0;
  // Each chunk is compared with the previous one: the floor-wide terms must be exactly equal and
  // the meta rows must agree row by row. It must also start where the previous one ended, carry
  // the first chunk's total and match its planned range.
  for (std::size_t k = 0; k < run.size(); ++k) {
    const view::DaylightView& v = views[run[k].part];
    if (!v.is_chunk()) return std::unexpected(bad(key, "a part of a range floor is not a chunk"));
    const table::DaylightChunk& c = *v.metadata.chunk;
    auto own = meta_rows(v);
    if (k > 0) {
      const table::DaylightChunk& p = *views[run[k - 1].part].metadata.chunk;
      bool same = c.window_area == p.window_area && c.floor_area == p.floor_area && c.rho_avg == p.rho_avg &&
                  own.has_value() == rows.has_value();
      if (same && own) {
        same = own->size() == rows->size();
        for (std::size_t j = 0; same && j < own->size(); ++j) same = (*own)[j].agrees((*rows)[j]);
      }
      if (!same) return std::unexpected(bad(key, "chunks disagree on the floor-wide terms or the rooms"));
    } else {
      rows = std::move(own);
      first = &c;
    }
    // With chunks 0..400 and 400..900, the second must start at 400; both a gap and an overlap
    // fail here.
    if (c.start != expected_start) {
      std::string reason = range_text(c.start, c.end) + " does not continue from ";
      ql_base::numtext::push_u64(reason, expected_start);
      return std::unexpected(bad(key, reason));
    }
    if (c.total != first->total) {
      std::string reason = "chunks disagree on the floor total: ";
      ql_base::numtext::push_u64(reason, first->total);
      reason += " vs ";
      ql_base::numtext::push_u64(reason, c.total);
      return std::unexpected(bad(key, reason));
    }
    if (k >= planned->size() || (*planned)[k] != std::pair{c.start, c.end})
      return std::unexpected(bad(key, range_text(c.start, c.end) + " is not the planned one"));
    expected_start = c.end;
    // The free count saturates at the largest value instead of wrapping around.
    if (__builtin_add_overflow(free_sum, c.free_count, &free_sum)) free_sum = std::numeric_limits<std::uint64_t>::max();
    const view::GroupView g = v.group(0);
    sensors += g.sensors.end - g.sensors.begin;
  }
  const std::uint64_t total = first->total;
  // For a floor total of 900, the last chunk must end at 900 and the chunks together must hold 900
  // sensors.
  if (expected_start != total || sensors != total) {
    std::string reason = "chunks cover 0..";
    ql_base::numtext::push_u64(reason, expected_start);
    reason += " with ";
    ql_base::numtext::push_u64(reason, sensors);
    reason += " sensors, the floor has ";
    ql_base::numtext::push_u64(reason, total);
    return std::unexpected(bad(key, reason));
  }
  // A chunk must hold exactly the sensors of its range: counts that only agree in sum would put
  // every later sensor at another position.
  for (const Listed& l : run) {
    const view::DaylightView& v = views[l.part];
    const table::DaylightChunk& c = *v.metadata.chunk;
    const view::GroupView g = v.group(0);
    if (g.sensors.end - g.sensors.begin != c.end - c.start) {
      std::string reason = range_text(c.start, c.end) + " holds ";
      ql_base::numtext::push_u64(reason, g.sensors.end - g.sensors.begin);
      reason += " sensors";
      return std::unexpected(bad(key, reason));
    }
  }

  // The floor-wide internally reflected term.
  double sum_sc = 0.0;
  for (const Listed& l : run) {
    const view::DaylightView& v = views[l.part];
    const view::GroupView g = v.group(0);
    const auto& sc = v.section(view::role::sc);
    for (std::uint64_t s = g.sensors.begin; s < g.sensors.end; ++s) sum_sc += view::element<double>(sc, s);
  }
  // irc is rho_avg times window_area times the mean sc, over floor_area times (1 - rho_avg); it
  // stays 0 when the floor has no sensors or that denominator is not positive. Example: floor_area
  // 100, rho_avg 0.5, window_area 20 and mean sc 0.3 give 3 / 50 = 0.06.
  double irc = 0.0;
  if (total > 0) {
    const double d = first->floor_area * (1.0 - first->rho_avg);
    if (d > 0) irc = (first->rho_avg * (first->window_area * (sum_sc / static_cast<double>(total)))) / d;
  }

  // The sensor pass: coordinates and factors, each sensor's unrounded value and its meta row.
  // Every chunk fills its own slice of the floor's lists, so the chunks run on the pool; the
  // first failing chunk in order is reported, as in one pass in sensor order.
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  RangeFloor out;
  OwnedGroup& grp = out.group;
  grp.key = std::string(key);
  // The coordinates stay in the chunk frames, which outlive the writing of the merged frame:
  // the writer copies them from there once. A frame whose columns are not aligned for doubles
  // (a frame may start anywhere in its caller's memory) has them copied here instead.
  bool aligned = true;
  for (const Listed& l : run)
    for (auto role : {view::role::x, view::role::y, view::role::z})
      aligned = aligned && reinterpret_cast<std::uintptr_t>(views[l.part].section(role).payload.data()) % alignof(double) == 0;
  // Every cell of these lists is written by its chunk's pass, so none is cleared first; their
  // fresh pages are mapped in one request each instead of a fault per page.
  for (binary_owned::Column* list : {&grp.x, &grp.y, &grp.z, &grp.df}) {
    // df is always filled here, while x, y and z are allocated only when they are copied.
    if (aligned && list != &grp.df) continue;
    list->resize(total);
    ql_base::parallel::prefault(list->data(), total * sizeof(double));
  }
  if (aligned) {
    // One piece per chunk, in run order, each holding spans of that chunk's own sensor
    // coordinates.
    grp.pieces.reserve(run.size());
    for (const Listed& l : run) {
      const view::DaylightView& v = views[l.part];
      const view::GroupView g = v.group(0);
      auto column = [&](std::uint16_t role) {
        return std::span<const double>(reinterpret_cast<const double*>(v.section(role).payload.data()) + g.sensors.begin,
                                       g.sensors.end - g.sensors.begin);
      };
      grp.pieces.push_back({column(view::role::x), column(view::role::y), column(view::role::z)});
    }
  }
  const auto value = std::make_unique_for_overwrite<double[]>(total);
  ql_base::parallel::prefault(value.get(), total * sizeof(double));
  // Room rows per sensor are kept only when the chunks carry rooms; otherwise nothing is
  // allocated.
  const auto row_of = std::make_unique_for_overwrite<std::uint32_t[]>(rows ? total : 0);
  if (rows) ql_base::parallel::prefault(row_of.get(), total * sizeof(std::uint32_t));
  std::unordered_map<std::string_view, std::uint32_t> row_index;
  if (rows) {
    row_index.reserve(rows->size());
    // Maps a room id to its meta row; with a repeated id, emplace keeps the first row.
    for (std::size_t j = 0; j < rows->size(); ++j) row_index.emplace((*rows)[j].id, static_cast<std::uint32_t>(j));
  }
  const std::size_t row_count = rows ? rows->size() : 0;
  // Prefix sums of the chunks' sensor counts: chunk k fills floor positions chunk_at[k] to
  // chunk_at[k + 1]. For chunks of 400 and 500 sensors this is {0, 400, 900}.
  std::vector<std::uint64_t> chunk_at(run.size() + 1, 0);
  for (std::size_t k = 0; k < run.size(); ++k) {
    const view::GroupView g = views[run[k].part].group(0);
    chunk_at[k + 1] = chunk_at[k] + (g.sensors.end - g.sensors.begin);
  }
  // Per chunk, the sensors of each meta row.
  std::vector<std::vector<std::uint64_t>> chunk_counts(run.size());
  // Each chunk's pass writes only its own slice of the shared lists, plus its own counts and code
  // cache, so no cell is written by two chunks. The char result carries nothing; only an error
  // matters.
  auto passed = ql_base::parallel::ordered_map(run.size(), [&](std::size_t k) -> std::expected<char, PartsError> {
    const view::DaylightView& v = views[run[k].part];
    const view::GroupView g = v.group(0);
    const std::uint64_t s0 = g.sensors.begin, n = g.sensors.end - g.sensors.begin;
    const std::uint64_t first = chunk_at[k];
    if (!aligned)
      for (auto [role, list] : {std::pair{view::role::x, &grp.x}, std::pair{view::role::y, &grp.y}, std::pair{view::role::z, &grp.z}}) {
        if (n) std::memcpy(list->data() + first, v.section(role).payload.data() + s0 * sizeof(double), n * sizeof(double));
      }
    std::vector<std::uint64_t>& counts = chunk_counts[k];
    counts.assign(row_count, 0);
    // The chunk's own room codes resolved to meta rows once each, when first used.
    constexpr std::uint32_t kUnresolved = kNone - 1;
    // One slot per room of the chunk's group. kUnresolved sits just below kNone, so an unresolved
    // slot differs from a room known to have no row.
    std::vector<std::uint32_t> code_row(g.rooms.end - g.rooms.begin, kUnresolved);
    const auto& base = v.section(view::role::df_base);
    const auto& raw = v.section(view::role::df_raw);
    const auto& codes = v.section(view::role::room_code);
    const auto& valid = v.section(view::role::df_validity);
    const auto& stored = v.section(view::role::df);
    // Each chunk's pass builds its own memo for reading stored f32 values.
    const auto memo = std::make_unique<daylight::round::F32Sig4Memo>();
    double* const df_out = grp.df.data() + first;
    double* const value_out = value.get() + first;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t s = s0 + i;
      double unrounded;
      // The view's df: the stored f32 read through round_sig4 where the validity bit is set.
      if ((static_cast<std::uint8_t>(valid.payload[s / 8]) >> (s % 8)) & 1U) {
        const double df = (*memo)(view::element<float>(stored, s));
        df_out[i] = df;
        const double r = view::element<double>(raw, s);
        // A NaN raw value falls back to the rounded df as the sensor's unrounded value.
        unrounded = std::isnan(r) ? df : r;
      } else {
        // Without a valid stored value, the value is rebuilt from the base term plus the
        // floor-wide irc. For example, base 150 and irc 50 give (200 / 10000) * 100 = 2.0, which
        // df stores rounded to four significant digits.
        unrounded = ((view::element<double>(base, s) + irc) / 10000) * 100;
        df_out[i] = daylight::round::round_sig4(unrounded);
      }
      value_out[i] = unrounded;
    }
    if (!rows) return char{};
    std::uint32_t* const row_out = row_of.get() + first;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint16_t code = view::element<std::uint16_t>(codes, s0 + i);
      // A sensor outside every room gets no row and is counted in no room.
      if (code == view::kNoRoom) {
        row_out[i] = kNone;
        continue;
      }
      // The decoder keeps codes inside the group's room range.
      std::uint32_t& row = code_row[code - g.rooms.begin];
      if (row == kUnresolved) {
        const auto it = row_index.find(v.room_ids[code]);
        row = it == row_index.end() ? kNone : it->second;
      }
      // A sensor whose room id is missing from the meta rows fails the whole floor.
      if (row == kNone)
        return std::unexpected(bad(key, "sensor room " + ql_base::debug_quote::quoted(v.room_ids[code]) + " is not in room-meta"));
      row_out[i] = row;
      ++counts[row];
    }
    return char{};
  });
  if (!passed) return std::unexpected(std::move(passed.error()));
  // counts[j + 1] first holds row j's sensors summed over all chunks.
  std::vector<std::uint64_t> counts(row_count + 1, 0);
  for (const auto& c : chunk_counts)
    for (std::size_t j = 0; j < row_count; ++j) counts[j + 1] += c[j];

  FloorWarnings& fw = out.warnings;
  if (rows) {
    // Each row's values in sensor order, rows one after another, held as their sort keys (the
    // rooms' statistics sort them; the conversion is exact both ways).
    for (std::size_t j = 0; j < rows->size(); ++j) counts[j + 1] += counts[j];
    // Every cell is written by the fill below, so the list is not cleared first.
    const std::uint64_t roomed = counts.back();
    const auto keys = std::make_unique_for_overwrite<std::uint64_t[]>(roomed);
    // Next write position in `keys` for each row, starting at its stretch.
    std::vector<std::uint64_t> fill(counts.begin(), counts.end() - 1);
    // By runs of sensors in one row: a room's sensors mostly lie together.
    for (std::uint64_t s = 0; s < total;) {
      const std::uint32_t row = row_of[s];
      std::uint64_t e = s + 1;
      while (e < total && row_of[e] == row) ++e;
      if (row != kNone) {
        std::uint64_t* out = keys.get() + fill[row];
        for (std::uint64_t i = s; i < e; ++i) *out++ = room_stats::order_key(value[i]);
        fill[row] += e - s;
      }
      s = e;
    }
    // The floor's sum in sensor order and the rooms' sum in row order, as one pass each would;
    // the two chains of additions run side by side.
    double floor_sum = 0.0, room_sum = 0.0;
    // Roomed sensors are a subset of the floor's, so roomed never exceeds total; the floor sum
    // continues alone past it.
    const std::uint64_t both = std::min(total, roomed);
    for (std::uint64_t i = 0; i < both; ++i) floor_sum += value[i], room_sum += room_stats::from_order_key(keys[i]);
    for (std::uint64_t i = both; i < total; ++i) floor_sum += value[i];
    // Maps a meta row to its index among the merged rooms; rows without sensors keep kNoRoomCode.
    std::vector<std::uint16_t> kept(rows->size(), table::kNoRoomCode);
    fw.rooms.reserve(rows->size());
    // The rooms' statistics are independent: each sorts its own stretch of `keys` on the pool.
    std::vector<room_stats::RoomStats> stats(rows->size());
    // Each index writes only its own stats entry, and rooms without sensors are skipped.
    ql_base::parallel::for_each_index(rows->size(), [&](std::size_t j) {
      const std::uint64_t m = counts[j + 1] - counts[j];
      if (m) stats[j] = room_stats::of_keys({keys.get() + counts[j], m});
    });
    // fw.rooms lists every meta row, while rooms_with_sensors and grp.rooms keep only rows with
    // sensors. Example: rows A (3 sensors), B (0) and C (2) give kept {0, none, 1}.
    for (std::size_t j = 0; j < rows->size(); ++j) {
      const MetaRow& r = (*rows)[j];
      fw.rooms.emplace_back(std::string(r.name), std::string(r.id));
      const std::uint64_t m = counts[j + 1] - counts[j];
      if (m == 0) continue;
      fw.rooms_with_sensors.push_back(fw.rooms.back());
      kept[j] = static_cast<std::uint16_t>(grp.rooms.size());
      const room_stats::RoomStats& st = stats[j];
      grp.rooms.push_back(OwnedRoom{std::string(r.id), std::string(r.name),
                                    {st.mean, st.median, st.min, st.max, st.area_pct_ge_2, r.window_area, r.floor_area, r.irc},
                                    static_cast<std::uint32_t>(m)});
    }
    auto& sensor_rooms = grp.sensor_rooms.emplace(total);
    // Each sensor gets the index of its merged room, or kNoRoomCode when it has no room.
    for (std::uint64_t s = 0; s < total; ++s) sensor_rooms[s] = row_of[s] == kNone ? table::kNoRoomCode : kept[row_of[s]];
    // mean_df is taken over the roomed sensors and mean_df_all over every sensor; both, like the
    // unroomed warning, are set only when the chunks carry rooms.
    if (roomed > 0) grp.mean_df = room_sum / static_cast<double>(roomed);
    if (total > 0) grp.mean_df_all = floor_sum / static_cast<double>(total);
    if (free_sum > 0) fw.unroomed_warning = range_warnings::unroomed(free_sum);
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PartsError> merge_floors(const PartsPlan& plan,
                                                                  std::span<const view::DaylightView> views,
                                                                  const Legend& legend,
                                                                  daylight::encode::FrameMemory* memory) {
  // join has already checked that plan and views have equal counts.
  const std::size_t parts = std::min(plan.parts.size(), views.size());
  std::vector<Listed> listed;
  for (std::size_t p = 0; p < parts; ++p) {
    const Part& part = plan.parts[p];
    const view::DaylightView& v = views[p];
    if (!part.floors || v.layout != table::DaylightLayout::Floors)
      return std::unexpected(PartsError(part_text(part.key) + " is a whole request, not a floor part", "merge"));
    const std::uint64_t count = v.group_keys.size();
    bool same = count == part.floor_keys.size();
    for (std::uint64_t i = 0; same && i < count; ++i) same = v.group_keys[i] == part.floor_keys[i];
    if (!same)
      return std::unexpected(PartsError(part_text(part.key) + ": the result answers floors " + quoted_list(keys(v, count)) +
                                            ", the plan expects " + quoted_list(part.floor_keys),
                                        "merge"));
    // Every group is listed in plan order, each part's groups in their order in the view.
    for (std::uint64_t i = 0; i < count; ++i) listed.push_back({v.group_keys[i], p, i});
  }

  // The runs are independent of each other: each becomes its group on the pool, and the first
  // failing run in run order is the one reported, as in a walk run by run.
  std::vector<std::span<const Listed>> runs;
  // Consecutive entries with one key form a run: keys A, B, B, C give the runs [A], [B, B] and
  // [C].
  for (std::size_t i = 0; i < listed.size();) {
    std::size_t j = i + 1;
    while (j < listed.size() && listed[j].key == listed[i].key) ++j;
    runs.emplace_back(listed.data() + i, j - i);
    i = j;
  }
  auto joined = ql_base::parallel::ordered_map(runs.size(), [&](std::size_t r) -> std::expected<RangeFloor, PartsError> {
    const std::span<const Listed> run = runs[r];
    if (run.size() > 1) return join_range(plan, views, run);
    // A single group is copied from its view as is and adds no floor warnings.
    auto g = OwnedGroup::from_view(views[run[0].part], run[0].group);
    if (!g) return std::unexpected(std::move(g.error()));
    return RangeFloor{std::move(*g), {}};
  });
  if (!joined) return std::unexpected(std::move(joined.error()));
  std::vector<OwnedGroup> groups;
  groups.reserve(runs.size());
  std::vector<std::pair<FloorWarnings, std::size_t>> floors;
  std::vector<std::optional<std::size_t>> tags(parts);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    groups.push_back(std::move((*joined)[r].group));
    if (runs[r].size() == 1) continue;
    // Each part in a divided run is tagged with that floor's warning index, and the warnings go
    // with the run's last part.
    for (const Listed& l : runs[r]) tags[l.part] = floors.size();
    floors.emplace_back(std::move((*joined)[r].warnings), runs[r].back().part);
  }

  std::vector<std::vector<std::string_view>> part_warnings(parts);
  // Each part's own warnings, views into its decoded frame.
  for (std::size_t p = 0; p < parts; ++p) part_warnings[p] = views[p].warnings;
  const std::vector<std::string> merged = range_warnings::assemble(part_warnings, tags, floors);
  const std::vector<std::string_view> warnings(merged.begin(), merged.end());
  // A floors frame carries no building ids, so that argument is empty.
  return binary_owned::encode(table::DaylightLayout::Floors, legend, {}, groups, warnings, memory);
}

// Returns, for each building of `v` in its order, the indices of that building's groups, after
// checking them against the plan's floor keys.
std::expected<std::vector<std::vector<std::uint64_t>>, PartsError> building_groups(
    const view::DaylightView& v, std::span<const BuildingFloors> building_floors, std::string_view part_key) {
  if (v.layout != table::DaylightLayout::Buildings)
    return std::unexpected(PartsError(part_text(part_key) + ": the result is not a buildings result", "merge"));
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(v.building_ids.size());
  for (std::size_t b = 0; b < v.building_ids.size(); ++b) position.emplace(v.building_ids[b], b);
  // The first entry of the plan that names each building.
  std::vector<const BuildingFloors*> planned(v.building_ids.size(), nullptr);
  for (const BuildingFloors& bf : building_floors) {
    const auto it = position.find(bf.building);
    if (bf.keys.empty()) {
      if (it != position.end() && !planned[it->second]) planned[it->second] = &bf;
      continue;
    }
    if (it == position.end())
      return std::unexpected(PartsError(part_text(part_key) + ": the result has no building " +
                                            ql_base::debug_quote::quoted(bf.building),
                                        "merge"));
    if (!planned[it->second]) planned[it->second] = &bf;
  }
  // The decoder keeps groups in building order, so one pass bins them.
  std::vector<std::vector<std::uint64_t>> groups(v.building_ids.size());
  const std::uint64_t count = v.group_keys.size();
  // Each group index is filed under its building index.
  for (std::uint64_t i = 0; i < count; ++i) groups[*v.group(i).building].push_back(i);
  static const std::vector<std::string> kNone;
  for (std::size_t b = 0; b < groups.size(); ++b) {
    // A building with no plan entry must have no groups; for the others, keys must match in count
    // and order.
    const std::vector<std::string>& expected = planned[b] ? planned[b]->keys : kNone;
    bool same = groups[b].size() == expected.size();
    for (std::size_t k = 0; same && k < expected.size(); ++k) same = v.group_keys[groups[b][k]] == expected[k];
    if (!same) {
      std::vector<std::string> got;
      got.reserve(groups[b].size());
      for (std::uint64_t i : groups[b]) got.emplace_back(v.group_keys[i]);
      return std::unexpected(PartsError(part_text(part_key) + ": building " + ql_base::debug_quote::quoted(v.building_ids[b]) +
                                            " answers floors " + quoted_list(got) + ", the plan expects " +
                                            quoted_list(expected),
                                        "merge"));
    }
  }
  return groups;
}

namespace {

// Each text the first time it occurs, in order.
std::vector<std::string_view> first_occurrences(std::span<const std::vector<std::string_view>> lists) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> out;
  for (const auto& list : lists)
    for (std::string_view w : list)
      if (seen.insert(w).second) out.push_back(w);
  return out;
}

// The kinds must match, so U64 5 and I64 5 differ; F64 uses ==, so a NaN never matches.
bool same_number(const table::LegendNumber& a, const table::LegendNumber& b) noexcept {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ql_base::json::NumberKind::U64: return a.u == b.u;
    case ql_base::json::NumberKind::I64: return a.i == b.i;
    case ql_base::json::NumberKind::F64: return a.f == b.f;
  }
  return false;
}

}  // namespace

// Groups are binned by building across all parts, so the output lists buildings in part 0's order
// and, within each, the groups in plan order.
std::expected<std::vector<std::uint8_t>, PartsError> merge_buildings(std::span<const Part> plan_parts,
                                                                     std::span<const view::DaylightView> views,
                                                                     const Legend& legend,
                                                                     daylight::encode::FrameMemory* memory) {
  const std::size_t parts = std::min(plan_parts.size(), views.size());
  // An empty plan yields an encoded frame with no buildings, groups or warnings.
  if (parts == 0) return binary_owned::encode(table::DaylightLayout::Buildings, legend, {}, {}, {}, memory);
  const std::vector<std::string_view>& reference = views[0].building_ids;
  std::vector<std::vector<OwnedGroup>> bins(reference.size());
  for (std::size_t i = 0; i < parts; ++i) {
    const Part& part = plan_parts[i];
    const view::DaylightView& v = views[i];
    if (!part.building_floors)
      return std::unexpected(PartsError(part_text(part.key) + " is a whole request, not a buildings part", "merge"));
    // Every part must list exactly part 0's buildings in the same order.
    if (v.building_ids != reference)
      return std::unexpected(
          PartsError(part_text(part.key) + ": the buildings differ from " + part_text(plan_parts[0].key), "merge"));
    auto groups = building_groups(v, *part.building_floors, part.key);
    if (!groups) return std::unexpected(std::move(groups.error()));
    for (std::size_t b = 0; b < groups->size(); ++b)
      for (std::uint64_t g : (*groups)[b]) {
        auto owned = OwnedGroup::from_view(v, g);
        if (!owned) return std::unexpected(std::move(owned.error()));
        owned->building = static_cast<std::uint32_t>(b);
        bins[b].push_back(std::move(*owned));
      }
  }
  std::size_t total = 0;
  for (const auto& bin : bins) total += bin.size();
  std::vector<OwnedGroup> groups;
  groups.reserve(total);
  for (auto& bin : bins)
    for (auto& g : bin) groups.push_back(std::move(g));
  std::vector<std::vector<std::string_view>> lists(parts);
  for (std::size_t i = 0; i < parts; ++i) lists[i] = views[i].warnings;
  // The buildings tier has no range floors, so warnings only lose repeats.
  const std::vector<std::string_view> warnings = first_occurrences(lists);
  return binary_owned::encode(table::DaylightLayout::Buildings, legend, reference, groups, warnings, memory);
}

std::expected<Joined, PartsError> join(const PartsPlan& plan, std::span<const std::string_view> parts,
                                       daylight::encode::FrameMemory* memory) {
  if (plan.parts.empty()) return std::unexpected(PartsError("the plan has no parts", "merge"));
  if (plan.parts.size() != parts.size()) {
    std::string text = "the plan has ";
    ql_base::numtext::push_u64(text, plan.parts.size());
    text += " parts, ";
    ql_base::numtext::push_u64(text, parts.size());
    text += " results were given";
    return std::unexpected(PartsError(std::move(text), "merge"));
  }
  // Prefixes the failing part's key to the decoding error.
  auto failed = [&](std::size_t i, const ql_geo::binary_result::BinaryResultError& e) {
    return PartsError(part_text(plan.parts[i].key) + ": " + e.message(), "merge");
  };
  // Every part loaded before the first is decoded: frames in place, JSON converted. Both steps
  // run on the pool and report the first failing part in plan order.
  std::vector<std::vector<std::uint8_t>> converted(parts.size());
  std::vector<std::string_view> loaded(parts.size());
  auto load = ql_base::parallel::ordered_map(parts.size(), [&](std::size_t i) -> std::expected<bool, PartsError> {
    const std::string_view r = parts[i];
    // A result starting with the 8-byte frame magic is used in place. Any other result is
    // converted from JSON, and converted[i] owns those bytes while loaded[i] views them, so
    // converted must outlive the views.
    if (r.size() >= 8 && r.substr(0, 8) == ql_geo::binary_frame::types::kMagicText) {
      loaded[i] = r;
      return true;
    }
    auto f = daylight::json_in::daylight_frame_from_json(r, daylight::kDaylightLimits);
    if (!f) return std::unexpected(failed(i, f.error()));
    converted[i] = std::move(*f);
    loaded[i] = std::string_view(reinterpret_cast<const char*>(converted[i].data()), converted[i].size());
    return true;
  });
  if (!load) return std::unexpected(std::move(load.error()));
  // Decoding starts only after every part has loaded, from the bytes in loaded.
  auto decoded = ql_base::parallel::ordered_map(
      parts.size(), [&](std::size_t i) -> std::expected<view::DaylightView, PartsError> {
        auto v = view::decode_daylight(loaded[i], daylight::kDaylightLimits);
        if (!v) return std::unexpected(failed(i, v.error()));
        return std::move(*v);
      });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  std::vector<view::DaylightView> views = std::move(*decoded);

  if (parts.size() == 1) {
    const Part& p = plan.parts[0];
    const view::DaylightView& v = views[0];
    if (p.floors) {
      bool same = v.layout == table::DaylightLayout::Floors && v.group_keys.size() == p.floor_keys.size();
      for (std::size_t i = 0; same && i < p.floor_keys.size(); ++i) same = v.group_keys[i] == p.floor_keys[i];
      if (!same)
        return std::unexpected(
            PartsError(part_text(p.key) + ": the result answers other floors than the plan expects", "merge"));
    }
    if (p.building_floors) {
      auto checked = building_groups(v, *p.building_floors, p.key);
      if (!checked) return std::unexpected(std::move(checked.error()));
    }
    // A one-part plan must not be a range chunk, since there is nothing to join it with.
    if (v.is_chunk()) return std::unexpected(PartsError(part_text(p.key) + ": a one-part plan has no range chunk", "merge"));
    const std::vector<std::vector<std::string_view>> lists{v.warnings};
    const std::vector<std::string_view> warnings = first_occurrences(lists);
    Joined out;
    // With no repeated warnings the output is the input. A frame given as a frame is returned as a
    // view, flagged unchanged; a converted one is handed over as owned bytes.
    if (warnings.size() == v.warnings.size()) {
      if (converted[0].empty()) {
        out.unchanged = loaded[0];
        out.is_unchanged = true;
      } else {
        out.frame = std::move(converted[0]);
      }
      return out;
    }
    // Otherwise every group is copied with its building and re-encoded with the repeats dropped.
    std::vector<OwnedGroup> groups;
    groups.reserve(v.group_keys.size());
    for (std::uint64_t i = 0; i < v.group_keys.size(); ++i) {
      auto g = OwnedGroup::from_view(v, i);
      if (!g) return std::unexpected(std::move(g.error()));
      g->building = v.group(i).building;
      groups.push_back(std::move(*g));
    }
    auto frame = binary_owned::encode(v.layout, v.metadata.legend, v.building_ids, groups, warnings, memory);
    if (!frame) return std::unexpected(std::move(frame.error()));
    // placed is set when encode returns an empty frame.
    out.placed = frame->empty();
    out.frame = std::move(*frame);
    return out;
  }

  // Every part must match part 0's layout and its first two legend numbers.
  for (std::size_t i = 1; i < views.size(); ++i) {
    const auto& a = views[0].metadata.legend;
    const auto& b = views[i].metadata.legend;
    if (views[i].layout != views[0].layout || !same_number(a[0], b[0]) || !same_number(a[1], b[1]))
      return std::unexpected(PartsError(part_text(plan.parts[i].key) + ": the result shape differs from " +
                                            part_text(plan.parts[0].key),
                                        "merge"));
  }
  const Legend& legend = views[0].metadata.legend;
  // A "buildings" tier joins building by building; every other tier joins floor by floor.
  auto frame = plan.tier == "buildings" ? merge_buildings(plan.parts, views, legend, memory)
                                        : merge_floors(plan, views, legend, memory);
  if (!frame) return std::unexpected(std::move(frame.error()));
  Joined out;
  out.placed = frame->empty();
  out.frame = std::move(*frame);
  return out;
}

}  // namespace ql_simprep::interior_parts::merge_binary
