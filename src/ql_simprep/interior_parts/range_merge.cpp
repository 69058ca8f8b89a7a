#include "ql_simprep/interior_parts/range_merge.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fast_float/fast_float.h>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/binary_result/daylight/round.hpp"
#include "ql_simprep/interior_parts/byte_scan.hpp"
#include "ql_simprep/interior_parts/range_merge_scan.hpp"
#include "ql_simprep/interior_parts/raw_entries.hpp"
#include "ql_simprep/interior_parts/room_stats.hpp"

namespace ql_simprep::interior_parts::range_merge {

PartsError bad(std::string_view floor_key, std::string_view reason) {
  std::string text = "floor ";
  text += floor_key;
  text += ": ";
  text += reason;
  return PartsError(std::move(text), "merge");
}

namespace {

namespace json = ql_base::json;
using byte_scan::Scan;
using range_warnings::FloorWarnings;

constexpr std::string_view kOutput = R"({"output":[)";
constexpr std::string_view kLegend = R"(,"min-legend":0,"max-legend":100)";
constexpr std::string_view kRangeHead = R"(,"min-legend":0,"max-legend":100,"sensor-range":{"start":)";
constexpr std::string_view kRoom = R"(,"room":)";
constexpr std::uint32_t kNoRoom = std::numeric_limits<std::uint32_t>::max();

// One sensor of a chunk, by reference into the chunk text. Its x, y and z stand together as
// `{"x":X,"y":Y,"z":Z`, which is also how the whole floor writes them, so one span serves.
struct SensorSpans {
  const char* begin;       // the sensor's opening brace
  std::uint32_t xyz;       // bytes of `{"x":X,"y":Y,"z":Z`
  std::uint32_t room;      // bytes of the room text after `,"room":`; 0: the chunk carries no rooms
  std::uint32_t df_at;     // offset of DF from begin
  std::uint32_t df_len;    // bytes of DF; 0 in the base form
  double value;            // RAW, else DF (df form); BASE (base form)

  std::string_view room_text() const noexcept { return {begin + xyz + kRoom.size(), room}; }
  std::string_view df_text() const noexcept { return {begin + df_at, df_len}; }
};

struct ChunkSummary {
  std::uint64_t start = 0, end = 0, total = 0, free = 0;
  double w = 0, a = 0, rho = 0;
  std::optional<std::string_view> room_meta;
  std::size_t sensors = 0;  // how many of the floor's sensors this chunk holds
};

// The first number text that did not read, kept until the step that converts it is reached.
struct Unread {
  std::string_view label;
  std::string_view text;
  bool set = false;
  void note(std::string_view l, std::string_view t) {
    if (set) return;
    label = l, text = t, set = true;
  }
};

struct Pass {
  std::vector<SensorSpans> sensors;
  double sum_sc = 0.0;
  Unread sc, df;
};

using Step = std::expected<void, PartsError>;

#define QL_TRY(expr)                                                         \
  do {                                                                       \
    if (auto _r = (expr); !_r) return std::unexpected(std::move(_r.error())); \
  } while (0)

// Whether the first sensor, read ahead without moving the chunk's scanner, carries a room.
bool carries_rooms(const Scan& s) {
  Scan ahead = s;
  for (std::string_view literal : {std::string_view(R"({"x":)"), std::string_view(R"(,"y":)"), std::string_view(R"(,"z":)")}) {
    if (!ahead.take(literal)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(ahead.bytes.data());
    const std::size_t from = ahead.pos;
    while (ahead.pos < ahead.bytes.size() && byte_scan::kNumberByte[p[ahead.pos]]) ++ahead.pos;
    if (ahead.pos == from) return false;
  }
  return ahead.starts(kRoom);
}

std::expected<std::string_view, PartsError> number(Scan& s) { return s.number_span(); }

// A number text (the maximal run of number bytes, as `number_span` takes it) and its value as
// `read_span` gives it, found in one step when the converter takes the whole run at once, which
// it does for the ordinary texts (else the span and the full reader, as before).
struct ReadNumber {
  std::string_view text;
  std::optional<double> value;
};
std::expected<ReadNumber, PartsError> read_number(Scan& s) {
  const char* const b = s.bytes.data() + s.pos;
  const char* const e = s.bytes.data() + s.bytes.size();
  // A digit first, or a minus and a digit: the converter would also take words (inf, nan),
  // which are no number text here.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (b < e && (digit(b[0]) || (b[0] == '-' && e - b > 1 && digit(b[1])))) {
    double x = 0.0;
    const auto r = fast_float::from_chars(b, e, x, fast_float::chars_format::general);
    if (r.ec == std::errc() && r.ptr[-1] != '.' &&
        (r.ptr == e || !byte_scan::kNumberByte[static_cast<unsigned char>(*r.ptr)])) {
      const std::string_view text(b, static_cast<std::size_t>(r.ptr - b));
      s.pos += text.size();
      return ReadNumber{text, x};
    }
  }
  auto span = s.number_span();
  if (!span) return std::unexpected(std::move(span.error()));
  return ReadNumber{*span, range_merge_scan::read_span(*span)};
}

Step scan_sensor(Scan& s, bool rooms, Pass& pass) {
  const std::size_t begin = s.pos;
  QL_TRY(s.expect("{"));
  QL_TRY(s.expect(R"("x":)"));
  QL_TRY(number(s));
  QL_TRY(s.expect(R"(,"y":)"));
  QL_TRY(number(s));
  QL_TRY(s.expect(R"(,"z":)"));
  QL_TRY(number(s));
  const std::size_t xyz = s.pos - begin;
  std::size_t room = 0;
  if (rooms) {
    QL_TRY(s.expect(R"(,"room":)"));
    if (s.take("null")) {
      room = 4;
    } else {
      auto str = s.string_span();
      if (!str) return std::unexpected(std::move(str.error()));
      room = str->size();
    }
  }
  QL_TRY(s.expect(R"(,"sc":)"));
  auto sc = read_number(s);
  if (!sc) return std::unexpected(std::move(sc.error()));
  std::size_t df_at = 0, df_len = 0;
  std::optional<double> value;
  if (s.take(R"(,"df":)")) {
    df_at = s.pos - begin;
    auto df = s.number_span();
    if (!df) return std::unexpected(std::move(df.error()));
    df_len = df->size();
    if (s.take(R"(,"df-raw":)")) {
      auto raw = read_number(s);
      if (!raw) return std::unexpected(std::move(raw.error()));
      value = raw->value;
      if (!value) pass.df.note("df-raw", raw->text);
    } else {
      value = range_merge_scan::read_span(*df);
      if (!value) pass.df.note("df", *df);
    }
  } else if (s.take(R"(,"df-base":)")) {
    auto base = read_number(s);
    if (!base) return std::unexpected(std::move(base.error()));
    value = base->value;
    if (!value) pass.df.note("df-base", base->text);
  } else {
    return std::unexpected(bad(s.floor_key, "sensor has neither df nor df-base"));
  }
  QL_TRY(s.expect("}"));
  // A sensor is kept by 32-bit offsets from its brace; a single sensor text of 4 GiB is refused.
  if (s.pos - begin > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(s.fail("sensor text over 4 GiB", begin));
  if (sc->value) pass.sum_sc += *sc->value;
  else pass.sc.note("sc", sc->text);
  pass.sensors.push_back(SensorSpans{s.bytes.data() + begin, static_cast<std::uint32_t>(xyz),
                                     static_cast<std::uint32_t>(room), static_cast<std::uint32_t>(df_at),
                                     static_cast<std::uint32_t>(df_len), value.value_or(0.0)});
  return {};
}

std::expected<ChunkSummary, PartsError> scan_chunk(std::string_view text, std::string_view key, Pass& pass) {
  Scan s(text, key);
  ChunkSummary c;
  const std::size_t first = pass.sensors.size();
  QL_TRY(s.expect(kOutput));
  const bool rooms = !s.starts("]") && carries_rooms(s);
  for (;;) {
    if (s.take("]")) break;
    QL_TRY(scan_sensor(s, rooms, pass));
    if (s.take(",")) continue;
    if (s.take("]")) break;
    return std::unexpected(bad(key, "expected , or ] after a sensor"));
  }
  c.sensors = pass.sensors.size() - first;
  QL_TRY(s.expect(kRangeHead));
  auto start = s.number_usize();
  if (!start) return std::unexpected(std::move(start.error()));
  QL_TRY(s.expect(R"(,"end":)"));
  auto end = s.number_usize();
  if (!end) return std::unexpected(std::move(end.error()));
  QL_TRY(s.expect(R"(,"total":)"));
  auto total = s.number_usize();
  if (!total) return std::unexpected(std::move(total.error()));
  QL_TRY(s.expect(R"(},"irc-floor-wide":{"window-area":)"));
  auto w = s.number_f64();
  if (!w) return std::unexpected(std::move(w.error()));
  QL_TRY(s.expect(R"(,"floor-area":)"));
  auto a = s.number_f64();
  if (!a) return std::unexpected(std::move(a.error()));
  QL_TRY(s.expect(R"(,"rho-avg":)"));
  auto rho = s.number_f64();
  if (!rho) return std::unexpected(std::move(rho.error()));
  QL_TRY(s.expect(R"(,"sum-sc":)"));
  QL_TRY(number(s));
  QL_TRY(s.expect(R"(,"count":)"));
  QL_TRY(number(s));
  QL_TRY(s.expect(R"(,"free-count":)"));
  auto free = s.number_usize();
  if (!free) return std::unexpected(std::move(free.error()));
  QL_TRY(s.expect("}"));
  if (s.take(R"(,"room-meta":)")) {
    auto meta = s.object_span();
    if (!meta) return std::unexpected(std::move(meta.error()));
    c.room_meta = *meta;
  }
  QL_TRY(s.expect("}"));
  if (!s.at_end()) return std::unexpected(bad(key, "trailing bytes after the chunk object"));
  c.start = *start, c.end = *end, c.total = *total, c.free = *free;
  c.w = *w, c.a = *a, c.rho = *rho;
  return c;
}

std::string range_text(std::uint64_t start, std::uint64_t end) {
  std::string s = "chunk range ";
  ql_base::numtext::push_u64(s, start);
  s += "..";
  ql_base::numtext::push_u64(s, end);
  return s;
}

// A number in the shortest float text, or null when it is not finite.
void push_number(std::string& out, double x) {
  if (std::isfinite(x)) ql_base::numtext::push_rendered(out, x);
  else out += "null";
}

// The metadata member `name` of a room re-written, or null.
void push_meta(std::string& out, const json::Value& meta, std::string_view name) {
  const json::Value* v = meta.find(name);
  if (v) json::write_plain(out, *v);
  else out += "null";
}

// The room object of one room's values (in sensor order; sorted here in place).
void push_room(std::string& out, std::span<double> values, const json::Value& meta) {
  const room_stats::RoomStats st = room_stats::of(values);
  const bool object = meta.is_object();
  out += R"({"name":)";
  if (object) push_meta(out, meta, "name");
  else out += "null";
  out += R"(,"sensors":)";
  ql_base::numtext::push_u64(out, values.size());
  out += R"(,"mean-df":)";
  push_number(out, st.mean);
  out += R"(,"median-df":)";
  push_number(out, st.median);
  out += R"(,"min-df":)";
  push_number(out, st.min);
  out += R"(,"max-df":)";
  push_number(out, st.max);
  out += R"(,"area-pct-df-ge-2":)";
  push_number(out, st.area_pct_ge_2);
  for (std::string_view m : {"window-area", "floor-area", "irc"}) {
    out += ",\"";
    out += m;
    out += "\":";
    if (object) push_meta(out, meta, m);
    else out += "null";
  }
  out += '}';
}

// Texts compared byte by byte in line: a room text is short and most often equal to the
// previous sensor's, where a library call per sensor would cost more than the bytes.
bool same_text(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The id a sensor's room text names: null, a text that is not one JSON string, or an unknown
// id is no room.
struct RoomResolver {
  const std::unordered_map<std::string_view, std::uint32_t>& index;
  std::string_view last_text;
  std::uint32_t last = kNoRoom;
  bool has_last = false;

  std::uint32_t operator()(std::string_view text) {
    if (has_last && same_text(text, last_text)) return last;
    std::uint32_t found = kNoRoom;
    if (text.size() >= 2 && text.front() == '"') {
      const std::string_view inner = text.substr(1, text.size() - 2);
      bool plain = true;
      for (char c : inner) plain = plain && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
      if (plain) {
        auto it = index.find(inner);
        if (it != index.end()) found = it->second;
      } else if (auto v = json::parse(text); v && v->is_string()) {
        auto it = index.find(v->as_string());
        if (it != index.end()) found = it->second;
      }
    }
    last_text = text, last = found, has_last = true;
    return found;
  }
};

// The printed text of each finished factor, remembered by its value: factors have four
// significant digits, so a floor prints few distinct ones, and a remembered text is copied
// instead of being found again digit by digit. Direct-mapped; a slot starts with a NaN key,
// which no printed (finite) factor has.
class PrintedMemo {
 public:
  PrintedMemo() { std::fill(std::begin(key_), std::end(key_), kEmpty); }
  // Writes the text of finite `x` at p and returns the end.
  char* write(char* p, double x) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const std::size_t slot = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits));
    if (key_[slot] == bits) {
      std::memcpy(p, text_[slot], kText);  // the slot's whole buffer: the caller's room is kMaxText
      return p + len_[slot];
    }
    char* const end = ql_base::numtext::write_rendered(p, x);
    const auto n = static_cast<std::size_t>(end - p);
    if (n <= kText) {
      key_[slot] = bits;
      len_[slot] = static_cast<std::uint8_t>(n);
      std::memcpy(text_[slot], p, n);
    }
    return end;
  }

 private:
  static constexpr std::uint64_t kEmpty = 0x7FF8000000000000ULL;
  static constexpr int kSlotBits = 12;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits, kText = 16;
  static_assert(kText <= ql_base::numtext::kMaxText);
  std::uint64_t key_[kSlots];
  std::uint8_t len_[kSlots];
  char text_[kSlots][kText];
};

}  // namespace

std::expected<MergedFloor, PartsError> merge_floor_fast(
    std::string_view floor_key, std::span<const std::string_view> chunks,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> planned) {
  // Scan and check the chunks, each as soon as it is read.
  std::size_t bytes = 0;
  for (std::string_view c : chunks) bytes += c.size();
  Pass pass;
  // No sensor text is shorter than {"x":0,"y":0,"z":0,"sc":0,"df":0} and its separator.
  pass.sensors.reserve(bytes / 34 + 1);
  ql_base::parallel::prefault(pass.sensors.data(), pass.sensors.capacity() * sizeof(SensorSpans));
  std::vector<ChunkSummary> summaries;
  summaries.reserve(chunks.size());
  std::uint64_t free_sum = 0;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    auto c = scan_chunk(chunks[k], floor_key, pass);
    if (!c) return std::unexpected(std::move(c.error()));
    if (k > 0) {
      const ChunkSummary& p = summaries.back();
      if (!(c->w == p.w && c->a == p.a && c->rho == p.rho) || c->room_meta.has_value() != p.room_meta.has_value() ||
          (c->room_meta && *c->room_meta != *p.room_meta))
        return std::unexpected(bad(floor_key, "chunks disagree on the floor-wide terms or the rooms"));
    }
    const std::uint64_t expected_start = k > 0 ? summaries.back().end : 0;
    if (c->start != expected_start) {
      std::string reason = range_text(c->start, c->end) + " does not continue from ";
      ql_base::numtext::push_u64(reason, expected_start);
      return std::unexpected(bad(floor_key, reason));
    }
    if (k > 0 && c->total != summaries.back().total) {
      std::string reason = "chunks disagree on the floor total: ";
      ql_base::numtext::push_u64(reason, summaries.back().total);
      reason += " vs ";
      ql_base::numtext::push_u64(reason, c->total);
      return std::unexpected(bad(floor_key, reason));
    }
    if (k >= planned.size() || planned[k] != std::pair{c->start, c->end})
      return std::unexpected(bad(floor_key, range_text(c->start, c->end) + " is not the planned one"));
    if (__builtin_add_overflow(free_sum, c->free, &free_sum)) free_sum = std::numeric_limits<std::uint64_t>::max();
    summaries.push_back(*c);
  }
  const std::uint64_t last_end = summaries.empty() ? 0 : summaries.back().end;
  const std::uint64_t total = summaries.empty() ? 0 : summaries.back().total;
  const std::uint64_t collected = pass.sensors.size();
  if (last_end != total) {
    std::string reason = "chunk ranges cover 0..";
    ql_base::numtext::push_u64(reason, last_end);
    reason += ", the floor has ";
    ql_base::numtext::push_u64(reason, total);
    reason += " sensors";
    return std::unexpected(bad(floor_key, reason));
  }
  if (collected != total) {
    std::string reason;
    ql_base::numtext::push_u64(reason, collected);
    reason += " sensors reassembled, the floor has ";
    ql_base::numtext::push_u64(reason, total);
    return std::unexpected(bad(floor_key, reason));
  }
  // A chunk must hold exactly the sensors of its range: counts that only agree in sum would put
  // every later sensor at another position.
  for (const ChunkSummary& c : summaries) {
    if (c.sensors != c.end - c.start) {
      std::string reason = range_text(c.start, c.end) + " holds ";
      ql_base::numtext::push_u64(reason, c.sensors);
      reason += " sensors";
      return std::unexpected(bad(floor_key, reason));
    }
  }

  // The rooms of the floor.
  const std::optional<std::string_view> meta_text = summaries.empty() ? std::nullopt : summaries.back().room_meta;
  json::Value meta;
  std::unordered_map<std::string_view, std::uint32_t> room_index;
  if (meta_text) {
    auto parsed = json::parse(*meta_text);
    if (!parsed) return std::unexpected(bad(floor_key, "room-meta: " + parsed.error().message()));
    meta = std::move(*parsed);
  }
  const json::Object empty_rooms;
  const json::Object& rooms = meta.is_object() ? meta.as_object() : empty_rooms;
  room_index.reserve(rooms.size());
  for (std::size_t r = 0; r < rooms.size(); ++r) room_index.emplace(rooms[r].key, static_cast<std::uint32_t>(r));

  // The floor-wide internally reflected term.
  if (pass.sc.set) return std::unexpected(range_merge_scan::parse_f64(pass.sc.text, floor_key, "sc").error());
  double irc = 0.0;
  if (total > 0) {
    const ChunkSummary& last = summaries.back();
    const double d = last.a * (1.0 - last.rho);
    if (d > 0) irc = (last.rho * (last.w * (pass.sum_sc / static_cast<double>(total)))) / d;
  }
  if (pass.df.set) return std::unexpected(range_merge_scan::parse_f64(pass.df.text, floor_key, pass.df.label).error());

  // Each sensor's room, and the room value lists laid out one after another in room order.
  std::vector<std::uint32_t> room_of;
  std::vector<std::size_t> offsets(rooms.size() + 1, 0);
  if (meta_text) {
    room_of.resize(collected);
    RoomResolver resolve{room_index, {}, kNoRoom, false};
    for (std::size_t i = 0; i < collected; ++i) {
      const SensorSpans& s = pass.sensors[i];
      room_of[i] = s.room ? resolve(s.room_text()) : kNoRoom;
      if (room_of[i] != kNoRoom) ++offsets[room_of[i] + 1];
    }
    for (std::size_t r = 0; r < rooms.size(); ++r) offsets[r + 1] += offsets[r];
  }
  std::vector<double> values(offsets.back());
  std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);

  MergedFloor result;
  std::string& out = result.text;
  // The sensor list is written through a pointer into a buffer sized once by an upper bound:
  // each sensor's own spans, a printed factor of at most kMaxText bytes, the fixed fragments.
  std::size_t bound = kOutput.size() + 1;
  for (const SensorSpans& s : pass.sensors)
    bound += s.xyz + 6 + (s.df_len ? s.df_len : ql_base::numtext::kMaxText) +
             (meta_text ? kRoom.size() + std::max<std::size_t>(s.room, 4) : 0) + 2;
  out.reserve(std::max(bytes + 64, bound + 256));
  // The output's fresh pages mapped on the pool up to the bound, instead of one fault at a time
  // as the single writer below reaches them.
  ql_base::parallel::prefault(out.data(), bound + 1);
  double sum_all = 0.0;
  const auto printed_memo = std::make_unique<PrintedMemo>();
  out.resize_and_overwrite(bound, [&](char* const start, std::size_t) {
    char* p = start;
    auto put = [&p](std::string_view t) {
      std::memcpy(p, t.data(), t.size());
      p += t.size();
    };
    put(kOutput);
    for (std::size_t i = 0; i < collected; ++i) {
      const SensorSpans& s = pass.sensors[i];
      if (i) *p++ = ',';
      put({s.begin, s.xyz});
      put(R"(,"df":)");
      double v;
      if (s.df_len) {
        put(s.df_text());
        v = s.value;
      } else {
        v = ((s.value + irc) / 10000) * 100;
        const double printed = ql_geo::binary_result::daylight::round::round_sig4(v);
        if (std::isfinite(printed)) p = printed_memo->write(p, printed);
        else put("null");
      }
      sum_all += v;
      if (meta_text) {
        put(kRoom);
        put(s.room ? s.room_text() : std::string_view("null"));
        if (room_of[i] != kNoRoom) values[fill[room_of[i]]++] = v;
      }
      *p++ = '}';
    }
    return static_cast<std::size_t>(p - start);
  });
  out += ']';
  out += kLegend;

  FloorWarnings& fw = result.warnings;
  if (!meta_text) {
    out += '}';
    return result;
  }
  double room_sum = 0.0;
  for (double v : values) room_sum += v;
  const std::size_t room_count = values.size();
  out += R"(,"rooms":{)";
  bool first = true;
  fw.rooms.reserve(rooms.size());
  for (std::size_t r = 0; r < rooms.size(); ++r) {
    const json::Value* name = rooms[r].value.is_object() ? rooms[r].value.find("name") : nullptr;
    fw.rooms.emplace_back(name && name->is_string() ? name->as_string() : std::string(), rooms[r].key);
    const std::span<double> list(values.data() + offsets[r], offsets[r + 1] - offsets[r]);
    if (list.empty()) continue;
    fw.rooms_with_sensors.push_back(fw.rooms.back());
    if (!first) out += ',';
    first = false;
    plan::push_json_string(out, rooms[r].key);
    out += ':';
    push_room(out, list, rooms[r].value);
  }
  out += R"(},"mean-df":)";
  if (room_count) push_number(out, room_sum / static_cast<double>(room_count));
  else out += "null";
  out += R"(,"mean-df-all":)";
  if (collected) push_number(out, sum_all / static_cast<double>(collected));
  else out += "null";
  out += '}';
  if (free_sum > 0) fw.unroomed_warning = range_warnings::unroomed(free_sum);
  return result;
}

}  // namespace ql_simprep::interior_parts::range_merge
