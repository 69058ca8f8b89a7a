#include "ql_geo/binary_result/daylight/json_in.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/typed.hpp"
#include "ql_base/json/utf8.hpp"
#include "ql_base/parallel/parallel.hpp"

namespace ql_geo::binary_result::daylight::json_in {
namespace {

namespace json = ql_base::json;
using json::Error;
using json::PullReader;

template <class T>
using Read = std::expected<T, Error>;
using Done = std::expected<void, BinaryResultError>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string quoted(std::string_view s) { return ql_base::debug_quote::quoted(s); }

// A member's reader error under its prefix: "{prefix}: {reader text}".
BinaryResultError member_error(std::string_view prefix, const Error& e) {
  std::string text(prefix);
  text += ": ";
  text += e.message();
  return bad(text);
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// null as NaN, otherwise a number read as the nearest double.
Read<double> number_or_null(PullReader& r) {
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == json::Next::Null) {
    if (auto e = r.read_null(); !e) return std::unexpected(std::move(e.error()));
    return kNaN;
  }
  return json::read_f64(r, "f64");
}

template <class T>
Read<T> finish(PullReader& r, Read<T> v) {
  if (!v) return v;
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return v;
}

// --- member types, each read from its raw value text ---

Read<table::LegendNumber> read_legend(std::string_view raw) {
  PullReader r(raw);
  return finish(r, r.read_number("a JSON number"));
}

Read<std::optional<double>> read_mean(std::string_view raw) {
  PullReader r(raw);
  auto v = number_or_null(r);
  if (!v) return std::unexpected(std::move(v.error()));
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return std::isnan(*v) ? std::optional<double>{} : std::optional<double>{*v};
}

// A fixed record in object form (exactly these fields) or as an array of exactly their values.
template <std::size_t N>
Read<void> read_record(PullReader& r, const std::array<std::string_view, N>& fields, std::string_view name,
                       std::string_view positional_name, const std::function<Read<void>(std::size_t)>& field) {
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == json::Next::Array) {
    json::PositionalReader pos(r, positional_name);
    if (auto e = pos.begin(); !e) return e;
    for (std::size_t k = 0; k < N; ++k) {
      if (auto e = pos.element(k); !e) return e;
      if (auto e = field(k); !e) return e;
    }
    return pos.end();
  }
  json::RecordReader rec(r, fields);
  return json::read_record(rec, name, (std::uint64_t{1} << N) - 1, field);
}

Read<void> read_sensor_range(std::string_view raw, table::DaylightChunk& c) {
  static constexpr std::array<std::string_view, 3> kFields = {"start", "end", "total"};
  PullReader r(raw);
  auto done = read_record(r, kFields, "struct SensorRange", "struct SensorRange with 3 elements", [&](std::size_t f) -> Read<void> {
    auto v = json::read_u64(r);
    if (!v) return std::unexpected(std::move(v.error()));
    (f == 0 ? c.start : f == 1 ? c.end : c.total) = *v;
    return {};
  });
  if (!done) return done;
  return r.finish();
}

Read<void> read_irc(std::string_view raw, table::DaylightChunk& c) {
  static constexpr std::array<std::string_view, 6> kFields = {"window-area", "floor-area", "rho-avg",
                                                              "sum-sc",      "count",      "free-count"};
  PullReader r(raw);
  auto done = read_record(r, kFields, "struct IrcFloorWide", "struct IrcFloorWide with 6 elements", [&](std::size_t f) -> Read<void> {
    if (f >= 4) {
      auto v = json::read_u64(r);
      if (!v) return std::unexpected(std::move(v.error()));
      (f == 4 ? c.count : c.free_count) = *v;
      return {};
    }
    auto v = json::read_f64(r);
    if (!v) return std::unexpected(std::move(v.error()));
    (f == 0 ? c.window_area : f == 1 ? c.floor_area : f == 2 ? c.rho_avg : c.sum_sc) = *v;
    return {};
  });
  if (!done) return done;
  return r.finish();
}

// One RoomJson: the object form, or the array of name, sensors and up to eight statistics.
Read<void> read_room(PullReader& r, RoomRow& row, bool& has_sensors) {
  static constexpr std::array<std::string_view, 10> kFields = {
      "name", "sensors", "mean-df", "median-df", "min-df", "max-df", "area-pct-df-ge-2", "window-area", "floor-area", "irc"};
  row.statistics.fill(kNaN);
  has_sensors = false;
  auto field = [&](std::size_t f) -> Read<void> {
    if (f == 0) {
      auto s = r.read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      row.name.assign(*s);
      return {};
    }
    if (f == 1) {
      auto next = r.peek();
      if (!next) return std::unexpected(std::move(next.error()));
      if (*next == json::Next::Null) return r.read_null();
      auto v = json::read_u32(r);
      if (!v) return std::unexpected(std::move(v.error()));
      row.sensors = *v;
      has_sensors = true;
      return {};
    }
    auto v = number_or_null(r);
    if (!v) return std::unexpected(std::move(v.error()));
    row.statistics[f - 2] = *v;
    return {};
  };
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == json::Next::Array) {
    json::PositionalReader pos(r, "struct RoomJson with 10 elements");
    if (auto e = pos.begin(); !e) return e;
    for (std::size_t k = 0; k < kFields.size(); ++k) {
      if (k >= 2) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
      } else if (auto e = pos.element(k); !e) {
        return e;
      }
      if (auto e = field(k); !e) return e;
    }
    return pos.end();
  }
  json::RecordReader rec(r, kFields);
  return json::read_record(rec, "struct RoomJson", 1, field);
}

// A rooms object of unique room ids; `no_sensors` is set for the first room without "sensors".
Read<std::vector<RoomRow>> read_rooms(std::string_view raw, std::optional<std::size_t>& no_sensors) {
  PullReader r(raw);
  if (auto e = r.begin_object("a JSON object"); !e) return std::unexpected(std::move(e.error()));
  std::vector<RoomRow> rows;
  std::unordered_set<std::string_view> seen;
  std::deque<std::string> keys;
  for (;;) {
    auto k = r.next_key();
    if (!k) return std::unexpected(std::move(k.error()));
    if (!*k) break;
    if (seen.contains(**k)) return std::unexpected(r.error_in_container("key " + quoted(**k) + " repeats"));
    keys.emplace_back(**k);
    seen.insert(keys.back());
    RoomRow row;
    row.id = keys.back();
    bool has_sensors = false;
    if (auto e = read_room(r, row, has_sensors); !e) return std::unexpected(std::move(e.error()));
    if (!has_sensors && !no_sensors) no_sensors = rows.size();
    rows.push_back(std::move(row));
  }
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return rows;
}

// The "output" array into the group's columns.
Read<void> read_sensors(std::string_view raw, Columns& c) {
  PullReader r(raw);
  if (auto e = r.begin_array("an output array"); !e) return e;
  std::unordered_map<std::string, std::uint16_t, StringHash, std::equal_to<>> ids;
  // Each sensor is an object, so the opening braces bound the sensor count from above; the
  // columns are sized once instead of regrown. A hint only, and kept proportional to the text
  // (no sensor object is shorter than 16 bytes with its keys), so braces inside strings cannot
  // make it large.
  {
    const auto braces = static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '{'));
    const std::size_t expected = std::min(braces, raw.size() / 16);
    for (auto* column : {&c.x, &c.y, &c.z, &c.df}) column->reserve(expected);
    c.room.reserve(expected);
  }
  std::uint64_t sensors = 0;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto e = r.begin_object("a sensor object"); !e) return e;
    double v[7] = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};  // x y z df sc df-base df-raw
    std::uint16_t room = table::kNoRoomCode;  // also for "room": null
    bool room_key = false;
    bool chunk_key = false;
    for (;;) {
      auto k = r.next_key();
      if (!k) return std::unexpected(std::move(k.error()));
      if (!*k) break;
      const std::string_view key = **k;
      int slot = -1;
      if (key.size() == 1) {
        slot = key[0] == 'x' ? 0 : key[0] == 'y' ? 1 : key[0] == 'z' ? 2 : -1;
      } else if (key == "df") {
        slot = 3;
      } else if (key == "sc") {
        slot = 4;
      } else if (key == "df-base") {
        slot = 5;
      } else if (key == "df-raw") {
        slot = 6;
      } else if (key == "room") {
        auto next = r.peek();
        if (!next) return std::unexpected(std::move(next.error()));
        if (*next == json::Next::Null) {
          if (auto e = r.read_null(); !e) return e;
          room = table::kNoRoomCode;
          room_key = true;
          continue;
        }
        auto s = r.read_string("a string");
        if (!s) return std::unexpected(std::move(s.error()));
        auto it = ids.find(*s);
        if (it == ids.end()) {
          if (ids.size() >= 65535) return std::unexpected(r.error_here("more than 65 535 rooms in one group"));
          it = ids.emplace(std::string(*s), static_cast<std::uint16_t>(ids.size())).first;
          c.room_ids.push_back(it->first);
        }
        room = it->second;
        room_key = true;
        continue;
      }
      if (slot < 0) return std::unexpected(r.error_in_container("unknown sensor key " + quoted(key)));
      auto d = json::read_f64(r, "f64");
      if (!d) return std::unexpected(std::move(d.error()));
      v[slot] = *d;
      chunk_key = chunk_key || slot >= 4;
    }
    c.x.push_back(v[0]);
    c.y.push_back(v[1]);
    c.z.push_back(v[2]);
    c.df.push_back(v[3]);
    // The chunk columns only from the first sensor that has a chunk key on (earlier sensors
    // NaN): a final group never fills them.
    if (chunk_key || !c.sc.empty()) {
      if (c.sc.size() < sensors)
        for (auto* column : {&c.sc, &c.df_base, &c.df_raw}) column->resize(sensors, kNaN);
      c.sc.push_back(v[4]);
      c.df_base.push_back(v[5]);
      c.df_raw.push_back(v[6]);
    }
    c.room.push_back(room);
    ++sensors;
    if (room_key) ++c.with_room_key;
    if (chunk_key) ++c.with_chunk_key;
  }
  if (!c.sc.empty())
    for (auto* column : {&c.sc, &c.df_base, &c.df_raw}) column->resize(sensors, kNaN);
  return r.finish();
}

Read<std::vector<std::string>> read_warnings(std::string_view raw) {
  PullReader r(raw);
  if (auto e = r.begin_array("a sequence"); !e) return std::unexpected(std::move(e.error()));
  std::vector<std::string> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto s = r.read_string("a string");
    if (!s) return std::unexpected(std::move(s.error()));
    out.emplace_back(*s);
  }
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

bool same_legend(const table::LegendNumber& a, const table::LegendNumber& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case json::NumberKind::U64: return a.u == b.u;
    case json::NumberKind::I64: return a.i == b.i;
    case json::NumberKind::F64: return a.f == b.f;
  }
  return false;
}

// Where the value starting at i ends, in a text the root pass has already checked whole: only
// strings and brackets need attention, so nested objects are not validated (or their numbers
// converted) again.
std::size_t skip_checked_string(std::string_view t, std::size_t i) noexcept {
  // Keys and short texts end within a few bytes: look there before calling memchr.
  for (std::size_t k = i + 1, stop = std::min(t.size(), i + 24); k < stop; ++k) {
    if (t[k] == '\\') break;
    if (t[k] == '"') return k + 1;
  }
  for (++i;;) {
    const void* q = std::memchr(t.data() + i, '"', t.size() - i);
    if (!q) return t.size();
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - t.data());
    std::size_t backslashes = 0;
    while (at - backslashes > i && t[at - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at + 1;
    i = at + 1;
  }
}

// Bytes that matter when passing over a checked container: quotes and brackets.
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', '{', '[', '}', ']'}) t[c] = true;
  return t;
}();

// Where the large containers of the document being read end (by their first byte), when a
// checked pass has found them; set on the calling thread for the read.
thread_local const std::unordered_map<const char*, const char*>* t_container_ends = nullptr;

std::size_t skip_checked_value(std::string_view t, std::size_t i) noexcept {
  const char c = t[i];
  if (c == '"') return skip_checked_string(t, i);
  if ((c == '{' || c == '[') && t_container_ends) {
    if (auto it = t_container_ends->find(t.data() + i); it != t_container_ends->end())
      return std::min(t.size(), static_cast<std::size_t>(it->second - t.data()));
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    while (i < t.size()) {
      while (i < t.size() && !kStructural[p[i]]) ++i;
      if (i >= t.size()) break;
      const char d = t[i];
      if (d == '"') {
        i = skip_checked_string(t, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      else if (--depth == 0) return i + 1;
      ++i;
    }
    return t.size();
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
         t[i] != '\r')
    ++i;
  return i;
}

std::size_t skip_ws(std::string_view t, std::size_t i) noexcept {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// One pass over the quotes and brackets of a document (the grammar is not checked): the large
// containers that hold no other one of that size (the pieces), where every container of some
// size ends, and whether the brackets balance within a depth well inside the reader's limit.
struct Outline {
  std::vector<std::string_view> pieces;
  std::unordered_map<const char*, const char*> ends;
};

std::optional<Outline> outline(std::string_view doc) {
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  constexpr std::size_t kRemembered = std::size_t{4} << 10;
  constexpr std::size_t kDepth = 100;
  struct Open {
    std::size_t start;
    bool holds_piece;
  };
  Outline out;
  std::vector<Open> stack;
  stack.reserve(kDepth);
  bool in_string = false, escaped = false, broken = false;
  const auto* p = reinterpret_cast<const unsigned char*>(doc.data());
  const std::size_t n = doc.size();
  auto bracket = [&](std::size_t i) {
    const unsigned char c = p[i];
    if (c == '{' || c == '[') {
      if (stack.size() >= kDepth) broken = true;
      else stack.push_back({i, false});
      return;
    }
    if (stack.empty()) {
      broken = true;
      return;
    }
    const Open o = stack.back();
    stack.pop_back();
    const std::size_t size = i + 1 - o.start;
    if (size >= kRemembered) out.ends.emplace(doc.data() + o.start, doc.data() + i + 1);
    if (stack.empty()) return;  // the root stays in the rest
    if (o.holds_piece) {
      stack.back().holds_piece = true;
    } else if (size >= kPiece) {
      out.pieces.push_back(doc.substr(o.start, size));
      stack.back().holds_piece = true;
    }
  };
  // Byte by byte, with escapes: for a block that holds a backslash or starts escaped.
  auto bytes = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const unsigned char c = p[i];
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[' || c == '}' || c == ']') {
        bracket(i);
      }
    }
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), open_brace = _mm_set1_epi8('{'),
                open_square = _mm_set1_epi8('['), close_brace = _mm_set1_epi8('}'), close_square = _mm_set1_epi8(']');
  for (; i + 16 <= n && !broken; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash)));
    if (slashes || escaped) {
      bytes(i, i + 16);
      continue;
    }
    const __m128i brackets = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, open_brace), _mm_cmpeq_epi8(v, open_square)),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, close_brace), _mm_cmpeq_epi8(v, close_square)));
    unsigned events = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(brackets, _mm_cmpeq_epi8(v, quote))));
    while (events) {
      const unsigned b = static_cast<unsigned>(__builtin_ctz(events));
      events &= events - 1;
      if (p[i + b] == '"') in_string = !in_string;
      else if (!in_string) bracket(i + b);
    }
  }
#endif
  if (!broken) bytes(i, n);
  if (broken || in_string || !stack.empty()) return std::nullopt;
  return out;
}

// Whether a piece is the value of an "output" member: the sensor reader reads such an array
// whole with the full grammar, so checking it beforehand only repeats that work.
bool output_value(std::string_view doc, std::string_view piece) noexcept {
  if (piece.front() != '[') return false;
  std::size_t i = static_cast<std::size_t>(piece.data() - doc.data());
  auto back = [&] {
    while (i > 0 && (doc[i - 1] == ' ' || doc[i - 1] == '\t' || doc[i - 1] == '\n' || doc[i - 1] == '\r')) --i;
  };
  back();
  if (i == 0 || doc[i - 1] != ':') return false;
  --i;
  back();
  constexpr std::string_view key = "\"output\"";
  return i >= key.size() && doc.substr(i - key.size(), key.size()) == key;
}

// Where the document's large containers end, and the pieces left unchecked (see below).
struct Checked {
  std::unordered_map<const char*, const char*> ends;
  std::vector<std::string_view> deferred;
};

// Whether the document is one JSON value by the full grammar, shown in pieces on the pool: the
// pieces are checked apart, and the rest, with each of them replaced by an empty container of
// its kind, is checked alone. Containers cannot merge with their neighbours, so the document is
// valid when every part is. Nothing (a small document, or one not shown valid this way) means
// "not shown": the caller then reads the document in one pass, which finds and places the first
// fault as always. With `defer_outputs`, the pieces that are "output" arrays are not checked
// but listed: the document is then valid only once each of them is (read whole or checked).
std::optional<Checked> checked_in_pieces(std::string_view doc, bool defer_outputs) {
  constexpr std::size_t kWhole = std::size_t{4} << 20;  // below this one pass is cheap enough
  if (doc.size() < kWhole) return std::nullopt;
  auto o = outline(doc);
  if (!o || o->pieces.empty()) return std::nullopt;
  const auto& pieces = o->pieces;
  Checked out;
  std::vector<std::string_view> check;
  check.reserve(pieces.size() + 1);
  for (auto piece : pieces) (defer_outputs && output_value(doc, piece) ? out.deferred : check).push_back(piece);
  std::size_t cut = 0;
  for (auto piece : pieces) cut += piece.size();
  std::string rest;
  rest.reserve(doc.size() - cut + 2 * pieces.size());
  std::size_t at = 0;
  for (auto piece : pieces) {
    const auto begin = static_cast<std::size_t>(piece.data() - doc.data());
    rest.append(doc.substr(at, begin - at));
    rest.append(piece.front() == '{' ? "{}" : "[]");
    at = begin + piece.size();
  }
  rest.append(doc.substr(at));
  check.push_back(rest);
  std::vector<char> ok(check.size(), 0);
  ql_base::parallel::for_each_index(check.size(), [&](std::size_t k) {
    PullReader r(check[k]);
    ok[k] = r.skip_value().has_value() && r.finish().has_value();
  });
  for (char x : ok)
    if (!x) return std::nullopt;
  out.ends = std::move(o->ends);
  return out;
}

// The members of the object that starts at `start` in a checked text, and where it ends; keys
// and refusals as `entries` (a repeated key at the reader's position, counted from `start`).
std::expected<std::vector<Entry>, Error> checked_object(std::string_view text, std::size_t start, std::size_t& end) {
  const std::string_view base = text.substr(start);
  std::vector<Entry> out;
  std::unordered_set<std::string, StringHash, std::equal_to<>> keys;
  std::size_t i = skip_ws(base, 1);
  if (base[i] == '}') {
    end = start + i + 1;
    return out;
  }
  for (;;) {
    const std::size_t key_end = skip_checked_string(base, i);
    const std::string_view quoted_key = base.substr(i, key_end - i);
    std::string key;
    if (quoted_key.find('\\') == std::string_view::npos) {
      key.assign(quoted_key.substr(1, quoted_key.size() - 2));
    } else {
      PullReader kr(quoted_key);
      auto k = kr.read_string();
      if (!k) return std::unexpected(std::move(k.error()));
      key.assign(*k);
    }
    i = skip_ws(base, key_end);
    if (keys.contains(key)) return std::unexpected(json::error_at(base, i, "key " + quoted(key) + " repeats"));
    i = skip_ws(base, i + 1);  // the colon
    const std::size_t value_end = skip_checked_value(base, i);
    keys.insert(key);
    out.push_back(Entry{std::move(key), base.substr(i, value_end - i)});
    i = skip_ws(base, value_end);
    if (base[i] == '}') {
      end = start + i + 1;
      return out;
    }
    i = skip_ws(base, i + 1);  // the comma
  }
}

// `entries` of a member value of the checked document, with a non-object refused by the full
// reader.
std::expected<std::vector<Entry>, Error> checked_entries(std::string_view text) {
  const std::size_t i = skip_ws(text, 0);
  if (i >= text.size() || text[i] != '{') return entries(text);
  std::size_t end = 0;
  return checked_object(text, i, end);
}

std::expected<std::vector<Entry>, BinaryResultError> object_entries(std::string_view text, bool checked = true) {
  auto e = checked ? checked_entries(text) : entries(text);
  if (!e) return std::unexpected(member_error("not an object with unique keys", e.error()));
  return std::move(*e);
}

}  // namespace

BinaryResultError bad(std::string_view message) {
  std::string text = "JSON result: ";
  text += message;
  return table::refuse(text);
}

std::expected<std::vector<Entry>, Error> entries(std::string_view text) {
  PullReader r(text);
  if (auto e = r.begin_object("a JSON object"); !e) return std::unexpected(std::move(e.error()));
  std::vector<Entry> out;
  std::unordered_set<std::string, StringHash, std::equal_to<>> keys;
  for (;;) {
    auto k = r.next_key();
    if (!k) return std::unexpected(std::move(k.error()));
    if (!*k) break;
    if (keys.contains(**k)) return std::unexpected(r.error_in_container("key " + quoted(**k) + " repeats"));
    keys.emplace(**k);
    Entry entry{std::string(**k), {}};
    auto raw = r.raw_value();
    if (!raw) return std::unexpected(std::move(raw.error()));
    entry.raw = *raw;
    out.push_back(std::move(entry));
  }
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

namespace {

// One group read on its own: everything but the comparison with the legend of earlier groups
// and the update of the reader, so that groups can be read in parallel and joined in order.
struct GroupParse {
  Parsed p;
  std::array<table::LegendNumber, 2> legend{};
  bool legend_read = false;  // the refusal, if any, comes after the legend (step 4 goes first)
  std::optional<table::DaylightChunk> chunk;
};

Done parse_group(GroupParse& out, std::string key, std::optional<std::uint32_t> building,
                 const std::vector<Entry>& members) {
  enum Member { Output, MinLegend, MaxLegend, Rooms, MeanDf, MeanDfAll, SensorRange, IrcFloorWide, RoomMeta, kMembers };
  static constexpr std::string_view kNames[kMembers] = {"output",      "min-legend",   "max-legend",
                                                        "rooms",       "mean-df",      "mean-df-all",
                                                        "sensor-range", "irc-floor-wide", "room-meta"};
  const Entry* found[kMembers] = {};
  for (const Entry& m : members) {
    std::size_t k = 0;
    while (k < kMembers && kNames[k] != m.key) ++k;
    if (k == kMembers) return std::unexpected(bad("unknown group key " + quoted(m.key)));
    found[k] = &m;
  }
  Parsed& p = out.p;
  p.key = std::move(key);
  p.building = building;
  if (!found[Output]) return std::unexpected(bad("a group has no output"));
  if (auto e = read_sensors(found[Output]->raw, p.columns); !e) return std::unexpected(member_error("output", e.error()));
  p.output = found[Output]->raw;
  std::array<table::LegendNumber, 2> legend{};
  for (int side = 0; side < 2; ++side) {
    const Entry* m = found[side == 0 ? MinLegend : MaxLegend];
    const std::string_view name = side == 0 ? "min-legend" : "max-legend";
    if (!m) return std::unexpected(bad("no " + std::string(name)));
    auto n = read_legend(m->raw);
    if (!n) return std::unexpected(member_error(name, n.error()));
    legend[side] = *n;
  }
  out.legend = legend;
  out.legend_read = true;

  p.chunk = found[SensorRange] != nullptr;
  bool mixed;
  if (!p.chunk) {
    const int final_keys = (found[Rooms] != nullptr) + (found[MeanDf] != nullptr) + (found[MeanDfAll] != nullptr);
    mixed = found[IrcFloorWide] || found[RoomMeta] || (final_keys != 0 && final_keys != 3);
  } else {
    mixed = found[Rooms] || found[MeanDf] || found[MeanDfAll] || !found[IrcFloorWide];
  }
  if (mixed) return std::unexpected(bad("the group keys mix final and chunk fields"));
  const Entry* room_object = p.chunk ? found[RoomMeta] : found[Rooms];
  const std::uint64_t n = p.columns.x.size();
  if (p.columns.with_room_key != (room_object ? n : 0))
    return std::unexpected(bad("the room key is not on every sensor of a group with rooms"));
  if (p.columns.with_chunk_key != (p.chunk ? n : 0))
    return std::unexpected(bad("chunk keys and the chunk header disagree"));
  if (p.chunk) {
    table::DaylightChunk c;
    if (auto e = read_sensor_range(found[SensorRange]->raw, c); !e)
      return std::unexpected(member_error("sensor-range", e.error()));
    if (auto e = read_irc(found[IrcFloorWide]->raw, c); !e) return std::unexpected(member_error("irc-floor-wide", e.error()));
    out.chunk = c;
  }
  if (room_object) {
    std::optional<std::size_t> no_sensors;
    auto rows = read_rooms(room_object->raw, no_sensors);
    if (!rows) return std::unexpected(member_error("rooms", rows.error()));
    if (!p.chunk && no_sensors) return std::unexpected(bad("a room has no sensors"));
    p.rooms = std::move(*rows);
    // Each distinct sensor room id matched once against the room members.
    std::unordered_map<std::string_view, std::uint16_t> position;
    position.reserve(p.rooms.size());
    for (std::size_t j = 0; j < p.rooms.size(); ++j) position.emplace(p.rooms[j].id, static_cast<std::uint16_t>(j));
    std::vector<std::uint16_t> row_of(p.columns.room_ids.size());
    for (std::size_t d = 0; d < row_of.size(); ++d) {
      auto it = position.find(p.columns.room_ids[d]);
      if (it == position.end()) return std::unexpected(bad("a sensor's room has no row"));
      row_of[d] = it->second;
    }
    auto& codes = p.room_codes.emplace(n);
    for (std::uint64_t s = 0; s < n; ++s) {
      const std::uint16_t ref = p.columns.room[s];
      codes[s] = ref == table::kNoRoomCode ? table::kNoRoomCode : row_of[ref];
    }
  }
  if (found[MeanDf]) {
    auto m = read_mean(found[MeanDf]->raw);
    if (!m) return std::unexpected(member_error("mean-df", m.error()));
    p.mean_df = *m;
  }
  if (found[MeanDfAll]) {
    auto m = read_mean(found[MeanDfAll]->raw);
    if (!m) return std::unexpected(member_error("mean-df-all", m.error()));
    p.mean_df_all = *m;
  }
  return {};
}

// The group joined to the reader in document order: its early refusal, the legend against the
// earlier groups, its later refusal, then the chunk header and the group itself.
Done commit(Reader& reader, GroupParse& g, Done parsed) {
  if (!parsed && !g.legend_read) return parsed;
  if (!reader.legend) reader.legend = g.legend;
  else if (!same_legend((*reader.legend)[0], g.legend[0]) || !same_legend((*reader.legend)[1], g.legend[1]))
    return std::unexpected(bad("groups have different legends"));
  if (!parsed) return parsed;
  if (g.chunk) reader.chunk = g.chunk;
  reader.groups.push_back(std::move(g.p));
  return {};
}

}  // namespace

Done Reader::group(Reader& reader, std::string key, std::optional<std::uint32_t> building,
                   const std::vector<Entry>& members) {
  GroupParse g;
  Done parsed = parse_group(g, std::move(key), building, members);
  return commit(reader, g, std::move(parsed));
}

Done Reader::floors(Reader& reader, std::string_view text, std::optional<std::uint32_t> building) {
  // One pass over the checked text finds each group's members where the group stands; the
  // groups are then read in parallel and joined in document order, so the first refusal in
  // document order wins as in a sequential read.
  struct Item {
    std::string key;
    std::vector<Entry> members;
  };
  std::vector<Item> items;
  Done walk;  // a refusal of the object itself, after the groups before it
  std::size_t i = skip_ws(text, 0);
  if (i >= text.size() || text[i] != '{') {
    auto refused = object_entries(text);
    if (!refused) return std::unexpected(std::move(refused.error()));
    return {};
  }
  std::unordered_set<std::string, StringHash, std::equal_to<>> keys;
  i = skip_ws(text, i + 1);
  while (text[i] != '}') {
    const std::size_t key_end = skip_checked_string(text, i);
    const std::string_view quoted_key = text.substr(i, key_end - i);
    std::string key;
    if (quoted_key.find('\\') == std::string_view::npos) {
      key.assign(quoted_key.substr(1, quoted_key.size() - 2));
    } else {
      PullReader kr(quoted_key);
      auto k = kr.read_string();
      if (!k) {
        walk = std::unexpected(member_error("not an object with unique keys", k.error()));
        break;
      }
      key.assign(*k);
    }
    i = skip_ws(text, key_end);
    if (keys.contains(key)) {
      walk = std::unexpected(
          member_error("not an object with unique keys", json::error_at(text, i, "key " + quoted(key) + " repeats")));
      break;
    }
    keys.insert(key);
    i = skip_ws(text, i + 1);  // the colon
    std::size_t value_end = 0;
    std::expected<std::vector<Entry>, Error> members;
    if (text[i] == '{') {
      members = checked_object(text, i, value_end);
    } else {
      value_end = skip_checked_value(text, i);
      members = entries(text.substr(i, value_end - i));
    }
    if (!members) {
      walk = std::unexpected(member_error("not an object with unique keys", members.error()));
      break;
    }
    items.push_back(Item{std::move(key), std::move(*members)});
    i = skip_ws(text, value_end);
    if (text[i] == ',') i = skip_ws(text, i + 1);
  }

  std::vector<GroupParse> parsed(items.size());
  std::vector<std::optional<BinaryResultError>> refusals(items.size());
  ql_base::parallel::for_each_index(items.size(), [&](std::size_t k) {
    if (auto e = parse_group(parsed[k], std::move(items[k].key), building, items[k].members); !e)
      refusals[k] = std::move(e.error());
  });
  for (std::size_t k = 0; k < parsed.size(); ++k) {
    Done result;
    if (refusals[k]) result = std::unexpected(std::move(*refusals[k]));
    if (auto e = commit(reader, parsed[k], std::move(result)); !e) return e;
  }
  return walk;
}

namespace {

// The document read into a frame. With `checked`, the document (but its deferred pieces) is
// known valid and is passed over as a checked text whose large containers are skipped at once;
// a refusal of the root's own members is still placed by the one-pass reader. `outputs` receives
// the "output" arrays the groups were read from.
std::expected<std::vector<std::uint8_t>, BinaryResultError> read_document(std::string_view document,
                                                                          const binary_frame::FrameLimits& limits,
                                                                          const Checked* checked,
                                                                          std::vector<std::string_view>* outputs) {
  const auto* ends = checked ? &checked->ends : nullptr;
  struct Ends {
    const std::unordered_map<const char*, const char*>* outer = t_container_ends;
    explicit Ends(const std::unordered_map<const char*, const char*>* e) { t_container_ends = e; }
    ~Ends() { t_container_ends = outer; }
  } scope(ends);
  auto root = object_entries(document, ends != nullptr);
  if (!root && ends) root = object_entries(document, false);
  if (!root) return std::unexpected(std::move(root.error()));

  table::DaylightLayout layout = table::DaylightLayout::Single;
  std::string_view layout_key;
  for (std::string_view candidate : {"floors", "buildings", "surfaces"}) {
    bool present = false;
    for (const auto& m : *root) present = present || m.key == candidate;
    if (present) {
      layout_key = candidate;
      layout = *table::layout_from_name(candidate);
      break;
    }
  }
  const Entry* warnings = nullptr;
  for (const auto& m : *root)
    if (m.key == "warnings") warnings = &m;

  Reader reader;
  std::vector<std::string> building_ids;
  if (layout != table::DaylightLayout::Single) {
    const Entry* value = nullptr;
    for (const auto& m : *root) {
      if (m.key == layout_key) value = &m;
      else if (m.key != "warnings") return std::unexpected(bad("unknown root key " + quoted(m.key)));
    }
    if (layout == table::DaylightLayout::Buildings) {
      auto buildings = object_entries(value->raw);
      if (!buildings) return std::unexpected(std::move(buildings.error()));
      for (std::size_t b = 0; b < buildings->size(); ++b) {
        auto& building = (*buildings)[b];
        auto members = object_entries(building.raw);
        if (!members) return std::unexpected(std::move(members.error()));
        if (members->size() != 1 || (*members)[0].key != "floors")
          return std::unexpected(bad("a building is not {floors}"));
        if (auto e = Reader::floors(reader, (*members)[0].raw, static_cast<std::uint32_t>(b)); !e)
          return std::unexpected(std::move(e.error()));
        building_ids.push_back(std::move(building.key));
      }
    } else if (auto e = Reader::floors(reader, value->raw, std::nullopt); !e) {
      return std::unexpected(std::move(e.error()));
    }
  } else {
    std::vector<Entry> members;
    members.reserve(root->size());
    for (auto& m : *root)
      if (m.key != "warnings") members.push_back(std::move(m));
    if (auto e = Reader::group(reader, std::string(), std::nullopt, members); !e) return std::unexpected(std::move(e.error()));
  }
  std::vector<std::string> warning_texts;
  if (warnings) {
    auto w = read_warnings(warnings->raw);
    if (!w) return std::unexpected(member_error("warnings", w.error()));
    warning_texts = std::move(*w);
  }

  if (outputs)
    for (const Parsed& p : reader.groups) outputs->push_back(p.output);
  table::DaylightTable t;
  t.layout = layout;
  t.legend = reader.legend.value_or(std::array<table::LegendNumber, 2>{
      table::LegendNumber{json::NumberKind::U64, 0}, table::LegendNumber{json::NumberKind::U64, 100}});
  for (const auto& b : building_ids) t.building_ids.push_back(b);
  for (const auto& w : warning_texts) t.warnings.push_back(w);
  t.chunk = reader.chunk;
  t.groups.reserve(reader.groups.size());
  for (const Parsed& p : reader.groups) {
    table::DaylightGroup g;
    g.key = p.key;
    g.building = p.building;
    g.x = p.columns.x;
    g.y = p.columns.y;
    g.z = p.columns.z;
    g.df = p.columns.df;
    if (p.chunk) g.chunk_columns = table::ChunkColumns{p.columns.sc, p.columns.df_base, p.columns.df_raw};
    if (p.room_codes) g.room_codes = std::span<const std::uint16_t>(*p.room_codes);
    g.rooms.reserve(p.rooms.size());
    for (const RoomRow& r : p.rooms) g.rooms.push_back({r.id, r.name, r.statistics, r.sensors});
    g.mean_df = p.mean_df;
    g.mean_df_all = p.mean_df_all;
    t.groups.push_back(std::move(g));
  }
  return table::DaylightTable::encode(t, limits);
}

// Whether every deferred piece is valid: read whole by the sensor reader, or checked now.
bool deferred_valid(const std::vector<std::string_view>& deferred, std::vector<std::string_view>& read) {
  const auto less = [](std::string_view a, std::string_view b) {
    return a.data() != b.data() ? std::less<const char*>{}(a.data(), b.data()) : a.size() < b.size();
  };
  std::sort(read.begin(), read.end(), less);
  std::vector<std::string_view> left;
  for (auto piece : deferred) {
    const auto it = std::lower_bound(read.begin(), read.end(), piece, less);
    if (it == read.end() || it->data() != piece.data() || it->size() != piece.size()) left.push_back(piece);
  }
  std::vector<char> ok(left.size(), 0);
  ql_base::parallel::for_each_index(left.size(), [&](std::size_t k) {
    PullReader r(left[k]);
    ok[k] = r.skip_value().has_value() && r.finish().has_value();
  });
  return std::all_of(ok.begin(), ok.end(), [](char x) { return x != 0; });
}

}  // namespace

std::expected<std::vector<std::uint8_t>, BinaryResultError> daylight_frame_from_json(
    std::string_view document, const binary_frame::FrameLimits& limits) {
  if (!json::utf8::valid(document)) return std::unexpected(bad("not UTF-8"));
  // A large document is checked whole in pieces on the pool. Its "output" arrays are read with
  // the full grammar by the sensor reader anyway, so they are first left to it: when the whole
  // read succeeds and every such array was read whole (or checks valid), the document was valid
  // and the frame is the one a checked read gives. On any fault the document is checked whole
  // first and read again, so refusals, and their order and positions, stay those of one pass.
  auto checked = checked_in_pieces(document, true);
  if (checked && !checked->deferred.empty()) {
    std::vector<std::string_view> read;
    auto frame = read_document(document, limits, &*checked, &read);
    if (frame && deferred_valid(checked->deferred, read)) return frame;
    checked = checked_in_pieces(document, false);
  }
  return read_document(document, limits, checked ? &*checked : nullptr, nullptr);
}

}  // namespace ql_geo::binary_result::daylight::json_in
