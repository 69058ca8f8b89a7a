#include "ql_geo/binary_result/daylight/json_out.hpp"

#include <cmath>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geo::binary_result::daylight::json_out {
namespace {

using view::DaylightView;
using view::element;
namespace role = view::role;

void key(std::string& out, std::string_view k) {
  ql_base::json::push_string(out, k);
  out += ':';
}

void legend(std::string& out, const table::LegendNumber& n) {
  switch (n.kind) {
    case ql_base::json::NumberKind::U64: ql_base::numtext::push_u64(out, n.u); break;
    case ql_base::json::NumberKind::I64: ql_base::numtext::push_i64(out, n.i); break;
    case ql_base::json::NumberKind::F64: Out::num(out, n.f); break;
  }
}

void optional_num(std::string& out, const std::optional<double>& x) {
  if (x) Out::num(out, *x);
  else Out::raw(out);
}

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

}  // namespace

void Out::num(std::string& out, double x) {
  if (!std::isfinite(x)) {
    raw(out);
    return;
  }
  char buf[ql_base::numtext::kMaxText];
  out.append(buf, static_cast<std::size_t>(ql_base::numtext::write_rendered(buf, x) - buf));
}

void room(std::string& out, const DaylightView& v, std::uint64_t sensor) {
  out += R"(,"room":)";
  const auto code = element<std::uint16_t>(v.section(role::room_code), sensor);
  if (code == view::kNoRoom) Out::raw(out);
  else ql_base::json::push_string(out, v.room_ids[code]);
}

void warnings(std::string& out, std::span<const std::string_view> texts) {
  if (texts.empty()) return;
  out += R"(,"warnings":[)";
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (k) out += ',';
    ql_base::json::push_string(out, texts[k]);
  }
  out += ']';
}

void group(std::string& out, const DaylightView& v, std::uint64_t i) {
  const view::GroupView g = v.group(i);
  const bool chunk = v.is_chunk();
  out += R"({"output":[)";
  for (std::uint64_t k = g.sensors.begin; k < g.sensors.end; ++k) {
    if (k != g.sensors.begin) out += ',';
    sensor(out, v, g, k, chunk);
  }
  out += R"(],"min-legend":)";
  legend(out, v.metadata.legend[0]);
  out += R"(,"max-legend":)";
  legend(out, v.metadata.legend[1]);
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

void groups(std::string& out, const DaylightView& v, std::uint64_t start, std::uint64_t end) {
  out += '{';
  for (std::uint64_t i = start; i < end; ++i) {
    if (i != start) out += ',';
    key(out, v.group_keys[i]);
    group(out, v, i);
  }
  out += '}';
}

std::string document(const DaylightView& v) {
  std::string out;
  const std::uint64_t n = v.metadata.sensor_count;
  out.reserve(n <= (std::uint64_t{1} << 40) / 90 ? static_cast<std::size_t>(90 * n + 256) : 256);
  const std::uint64_t g = v.metadata.group_count;
  switch (v.layout) {
    case view::DaylightLayout::Floors:
    case view::DaylightLayout::Surfaces:
      out += '{';
      key(out, table::layout_name(v.layout));
      groups(out, v, 0, g);
      break;
    case view::DaylightLayout::Buildings: {
      out += R"({"buildings":{)";
      std::uint64_t i = 0;
      for (std::uint64_t b = 0; b < v.building_ids.size(); ++b) {
        if (b) out += ',';
        key(out, v.building_ids[b]);
        out += R"({"floors":)";
        const std::uint64_t start = i;
        while (i < g && element<std::uint32_t>(v.section(role::group_building), i) == b) ++i;
        groups(out, v, start, i);
        out += '}';
      }
      out += '}';
      break;
    }
    case view::DaylightLayout::Single:
      group(out, v, 0);
      out.pop_back();  // the group's members are the root's
      break;
  }
  warnings(out, v.warnings);
  out += '}';
  return out;
}

}  // namespace ql_geo::binary_result::daylight::json_out
