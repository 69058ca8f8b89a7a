/*
 * Turns a DaylightView back into the worker's daylight JSON text. document picks the root shape
 * from the view's layout, groups_with writes each group under its key, and group_with writes the
 * output array, the legend bounds and either the room statistics or, for a chunk frame, the sensor
 * range, floor-wide irc values and room metadata. Sensor objects come from sensor one at a time,
 * or, when the frame has more than kChunk sensors, from a SensorTexts built once in parallel and
 * then copied by range. Non-finite numbers and absent optional values are both written through
 * Out::raw.
 */
#include "ql_geo/binary_result/daylight/json_out.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"

namespace ql_geo::binary_result::daylight::json_out {
namespace {

using view::DaylightView;
using view::element;
namespace role = view::role;

// Writes the key as a JSON string plus the colon, so the caller appends the value right after.
void key(std::string& out, std::string_view k) {
  ql_base::json::push_string(out, k);
  out += ':';
}

// Each legend bound is written in the kind it was read as, so integer bounds keep their exact
// digits and only F64 goes through Out::num.
void legend(std::string& out, const table::LegendNumber& n) {
  switch (n.kind) {
    case ql_base::json::NumberKind::U64: ql_base::numtext::push_u64(out, n.u); break;
    case ql_base::json::NumberKind::I64: ql_base::numtext::push_i64(out, n.i); break;
    case ql_base::json::NumberKind::F64: Out::num(out, n.f); break;
  }
}

// An absent value is written the same way as a non-finite one.
void optional_num(std::string& out, const std::optional<double>& x) {
  if (x) Out::num(out, *x);
  else Out::raw(out);
}

// Member order differs by frame kind: a plain frame writes x, y, z, df and then room; a chunk
// frame writes x, y, z, room, sc, and then either df (plus df-raw) or df-base when df is absent.
void sensor(std::string& out, const DaylightView& v, const view::GroupView& g, std::uint64_t k, bool chunk) {
  out += R"({"x":)";
  Out::num(out, element<double>(v.section(role::x), k));
  out += R"(,"y":)";
  Out::num(out, element<double>(v.section(role::y), k));
  out += R"(,"z":)";
  Out::num(out, element<double>(v.section(role::z), k));
  const auto df = v.df(k);
  if (!chunk) {
    out += R"(,"df":)";
    optional_num(out, df);
    if (g.has_rooms) room(out, v, k);
    out += '}';
    return;
  }
  if (g.has_rooms) room(out, v, k);
  out += R"(,"sc":)";
  Out::num(out, element<double>(v.section(role::sc), k));
  if (df) {
    out += R"(,"df":)";
    Out::num(out, *df);
    // A NaN in the df_raw column marks a sensor without that value, so the member is left out.
    const double raw = element<double>(v.section(role::df_raw), k);
    if (!std::isnan(raw)) {
      out += R"(,"df-raw":)";
      Out::num(out, raw);
    }
  } else {
    out += R"(,"df-base":)";
    Out::num(out, element<double>(v.section(role::df_base), k));
  }
  out += '}';
}

// Sensor objects rendered ahead, in parallel chunks of the frame's sensors: each chunk holds its
// sensors' texts joined by commas and where each one starts, so a group's output array is copied
// from at most a few contiguous pieces. Large frames spend most of their time in number texts.
struct SensorTexts {
  // Sensor k is text chunk k / kChunk at index k % kChunk; 16384 sensors per chunk.
  static constexpr std::uint64_t kChunk = 1 << 14;
  std::vector<std::string> text;
  // Per chunk, the byte offset where each sensor's text begins; the byte before every offset but
  // the first is the separating comma.
  std::vector<std::vector<std::size_t>> starts;

  SensorTexts(const DaylightView& v) {
    const std::uint64_t n = v.metadata.sensor_count;
    // Rounds up, e.g. n = 40000 gives 3 chunks: 0..16383, 16384..32767 and 32768..39999.
    const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
    text.resize(chunks);
    starts.resize(chunks);
    const bool chunk_frame = v.is_chunk();
    const auto& offsets = v.section(role::group_sensors);
    // Each task writes only text[c] and starts[c], so the chunks share no written state.
    ql_base::parallel::for_each_index(chunks, [&](std::size_t c) {
      const std::uint64_t begin = c * kChunk, end = std::min(n, begin + kChunk);
      std::uint64_t gi = 0, lo = 0, hi = v.metadata.group_count;
      // With offsets 0,10,10,20 and begin 10 the search ends at group 2, past the empty group 1,
      // because group mid is skipped whenever its end offset is at or below begin.
      while (lo < hi) {  // the group holding sensor `begin`: the last offset at or below it
        const std::uint64_t mid = (lo + hi) / 2;
        if (element<std::uint64_t>(offsets, mid + 1) <= begin) lo = mid + 1;
        else hi = mid;
      }
      gi = lo;
      view::GroupView g = v.group(gi);
      std::string& out = text[c];
      out.reserve(static_cast<std::size_t>(90 * (end - begin)));
      starts[c].reserve(static_cast<std::size_t>(end - begin));
      for (std::uint64_t k = begin; k < end; ++k) {
        while (k >= g.sensors.end) g = v.group(++gi);
        if (k != begin) out += ',';
        // Recorded after the comma, so append can cut a range out without a leading comma.
        starts[c].push_back(out.size());
        sensor(out, v, g, k, chunk_frame);
      }
    });
  }

  // The texts of sensors k0 .. k1 - 1 joined by commas.
  void append(std::string& out, std::uint64_t k0, std::uint64_t k1) const {
    bool first = true;
    // Copies each chunk's share in one piece: e.g. k0 = 16380, k1 = 16390 takes chunk 0 from index
    // 16380 to its end, then chunk 1 indices 0..5, ending one byte before sensor 6's start to drop
    // the comma. An empty range appends nothing.
    for (std::uint64_t k = k0; k < k1;) {
      const std::uint64_t c = k / kChunk;
      const std::uint64_t i0 = k - c * kChunk;
      const std::uint64_t i1 = std::min(k1, (c + 1) * kChunk) - c * kChunk;
      const std::size_t from = starts[c][i0];
      const std::size_t to = i1 < starts[c].size() ? starts[c][i1] - 1 : text[c].size();
      if (!first) out += ',';
      out.append(text[c], from, to - from);
      first = false;
      k = c * kChunk + i1;
    }
  }
};

}  // namespace

void Out::num(std::string& out, double x) {
  // JSON has no NaN or infinity, so those go through raw instead.
  if (!std::isfinite(x)) {
    raw(out);
    return;
  }
  char buf[ql_base::numtext::kMaxText];
  // write_rendered returns the end of the text in buf, which gives the length to append.
  out.append(buf, static_cast<std::size_t>(ql_base::numtext::write_rendered(buf, x) - buf));
}

void room(std::string& out, const DaylightView& v, std::uint64_t sensor) {
  out += R"(,"room":)";
  const auto code = element<std::uint16_t>(v.section(role::room_code), sensor);
  // A room code is an index into the view's room_ids, or kNoRoom for a sensor without a room.
  if (code == view::kNoRoom) Out::raw(out);
  else ql_base::json::push_string(out, v.room_ids[code]);
}

void warnings(std::string& out, std::span<const std::string_view> texts) {
  // The member is omitted entirely when there are no warnings; otherwise it follows a member
  // already written.
  if (texts.empty()) return;
  out += R"(,"warnings":[)";
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (k) out += ',';
    ql_base::json::push_string(out, texts[k]);
  }
  out += ']';
}

namespace {
void group_with(std::string& out, const DaylightView& v, std::uint64_t i, const SensorTexts* pre);
void groups_with(std::string& out, const DaylightView& v, std::uint64_t start, std::uint64_t end,
                 const SensorTexts* pre);
}  // namespace

// Renders without precomputed texts; it writes the same sensor text as the parallel path, since
// both call sensor with the frame's chunk flag.
void group(std::string& out, const DaylightView& v, std::uint64_t i) { group_with(out, v, i, nullptr); }

void groups(std::string& out, const DaylightView& v, std::uint64_t start, std::uint64_t end) {
  groups_with(out, v, start, end, nullptr);
}

namespace {

void group_with(std::string& out, const DaylightView& v, std::uint64_t i, const SensorTexts* pre) {
  const view::GroupView g = v.group(i);
  const bool chunk = v.is_chunk();
  out += R"({"output":[)";
  if (pre) {
    pre->append(out, g.sensors.begin, g.sensors.end);
  } else {
    for (std::uint64_t k = g.sensors.begin; k < g.sensors.end; ++k) {
      if (k != g.sensors.begin) out += ',';
      sensor(out, v, g, k, chunk);
    }
  }
  out += R"(],"min-legend":)";
  legend(out, v.metadata.legend[0]);
  out += R"(,"max-legend":)";
  legend(out, v.metadata.legend[1]);
  // A plain group without rooms closes right after the legend bounds, with no rooms or mean
  // members.
  if (!chunk) {
    if (g.has_rooms) {
      out += R"(,"rooms":{)";
      for (std::uint64_t j = g.rooms.begin; j < g.rooms.end; ++j) {
        if (j != g.rooms.begin) out += ',';
        const view::RoomView r = v.room(j);
        key(out, r.id);
        out += R"({"name":)";
        ql_base::json::push_string(out, r.name);
        out += R"(,"sensors":)";
        ql_base::numtext::push_u64(out, r.sensors);
        // The order of the eight statistics; the chunk branch below writes only indices 5, 6 and 7
        // (window-area, floor-area, irc).
        static constexpr std::string_view kStats[8] = {
            R"(,"mean-df":)", R"(,"median-df":)", R"(,"min-df":)", R"(,"max-df":)", R"(,"area-pct-df-ge-2":)",
            R"(,"window-area":)", R"(,"floor-area":)", R"(,"irc":)"};
        for (std::size_t s = 0; s < 8; ++s) {
          out += kStats[s];
          Out::num(out, r.statistics[s]);
        }
        out += '}';
      }
      out += R"(},"mean-df":)";
      optional_num(out, g.mean_df);
      out += R"(,"mean-df-all":)";
      optional_num(out, g.mean_df_all);
    }
    out += '}';
    return;
  }
  // The frame's chunk record is read only on this chunk path.
  const auto& c = *v.metadata.chunk;
  out += R"(,"sensor-range":{"start":)";
  ql_base::numtext::push_u64(out, c.start);
  out += R"(,"end":)";
  ql_base::numtext::push_u64(out, c.end);
  out += R"(,"total":)";
  ql_base::numtext::push_u64(out, c.total);
  out += R"(},"irc-floor-wide":{"window-area":)";
  Out::num(out, c.window_area);
  out += R"(,"floor-area":)";
  Out::num(out, c.floor_area);
  out += R"(,"rho-avg":)";
  Out::num(out, c.rho_avg);
  out += R"(,"sum-sc":)";
  Out::num(out, c.sum_sc);
  out += R"(,"count":)";
  ql_base::numtext::push_u64(out, c.count);
  out += R"(,"free-count":)";
  ql_base::numtext::push_u64(out, c.free_count);
  out += '}';
  if (g.has_rooms) {
    out += R"(,"room-meta":{)";
    for (std::uint64_t j = g.rooms.begin; j < g.rooms.end; ++j) {
      if (j != g.rooms.begin) out += ',';
      const view::RoomView r = v.room(j);
      key(out, r.id);
      out += R"({"name":)";
      ql_base::json::push_string(out, r.name);
      out += R"(,"window-area":)";
      Out::num(out, r.statistics[5]);
      out += R"(,"floor-area":)";
      Out::num(out, r.statistics[6]);
      out += R"(,"irc":)";
      Out::num(out, r.statistics[7]);
      out += '}';
    }
    out += '}';
  }
  out += '}';
}

void groups_with(std::string& out, const DaylightView& v, std::uint64_t start, std::uint64_t end,
                 const SensorTexts* pre) {
  out += '{';
  // An empty range writes just {}.
  for (std::uint64_t i = start; i < end; ++i) {
    if (i != start) out += ',';
    key(out, v.group_keys[i]);
    group_with(out, v, i, pre);
  }
  out += '}';
}

}  // namespace

std::string document(const DaylightView& v) {
  std::optional<SensorTexts> pre;
  // Frames of at most kChunk sensors render sequentially; pre-rendering only pays off above one
  // chunk.
  if (v.metadata.sensor_count > SensorTexts::kChunk) pre.emplace(v);
  const SensorTexts* p = pre ? &*pre : nullptr;
  std::string out;
  const std::uint64_t n = v.metadata.sensor_count;
  // 90 bytes per sensor plus 256, e.g. 1000 sensors reserve 90256; above 2^40 / 90 sensors only
  // 256 is reserved, so 90 * n cannot overflow or ask for more than about 1 TiB.
  out.reserve(n <= (std::uint64_t{1} << 40) / 90 ? static_cast<std::size_t>(90 * n + 256) : 256);
  const std::uint64_t g = v.metadata.group_count;
  switch (v.layout) {
    case view::DaylightLayout::Floors:
    case view::DaylightLayout::Surfaces:
      out += '{';
      // The root has one member named after the layout, holding the groups object.
      key(out, table::layout_name(v.layout));
      groups_with(out, v, 0, g, p);
      break;
    case view::DaylightLayout::Buildings: {
      out += R"({"buildings":{)";
      std::uint64_t i = 0;
      // Groups must be ordered by building: each building takes the run of consecutive groups
      // whose group_building equals b, and a building with none gets "floors":{}.
      for (std::uint64_t b = 0; b < v.building_ids.size(); ++b) {
        if (b) out += ',';
        key(out, v.building_ids[b]);
        out += R"({"floors":)";
        const std::uint64_t start = i;
        while (i < g && element<std::uint32_t>(v.section(role::group_building), i) == b) ++i;
        groups_with(out, v, start, i, p);
        out += '}';
      }
      out += '}';
      break;
    }
    case view::DaylightLayout::Single:
      group_with(out, v, 0, p);
      // Dropping the group's closing brace lets warnings and the final brace close it as the root
      // object.
      out.pop_back();  // the group's members are the root's
      break;
  }
  warnings(out, v.warnings);
  out += '}';
  return out;
}

}  // namespace ql_geo::binary_result::daylight::json_out
