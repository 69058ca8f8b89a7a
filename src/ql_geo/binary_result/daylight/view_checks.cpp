/*
 * Checks a decoded daylight view against the format's rules in four passes that each stop at their
 * first failure. check compares every section's element count with counts derived from the
 * metadata. strings cuts the five string tables out of their byte sections and fills the view's
 * vectors, which check_groups then reads. check_groups validates the layout, chunk header,
 * offsets, keys, flags, means and room rows, and check_sensors validates coordinates, df values,
 * chunk columns and room codes. The offset checks read the first and last offset, so they rely on
 * the counts that check enforces.
 */
#include "ql_geo/binary_result/daylight/view_checks.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/utf8.hpp"

namespace ql_geo::binary_result::daylight::view_checks {
namespace {

using binary_frame::FrameSection;
using view::DaylightView;
using view::element;
namespace role = view::role;

using Check = std::expected<void, BinaryResultError>;

Check fail(std::string text) { return std::unexpected(frame_error(text)); }

// True only for plus or minus infinity, so NaN passes; the rules use it where NaN marks an absent
// value but infinities are refused.
bool infinite(double v) noexcept { return std::isinf(v); }

// The key of a group in messages: quoted, with control and invisible characters escaped.
std::string quoted_group(const DaylightView& v, std::uint64_t i) { return ql_base::debug_quote::quoted(v.group_keys[i]); }

// Identity of a group key within its parent: the building index in the buildings layout, else
// kNone, so equal keys are allowed only under different buildings.
struct BuildingKey {
  std::uint64_t building;  // kNone outside the buildings layout
  std::string_view key;
  friend bool operator==(const BuildingKey&, const BuildingKey&) = default;
};
struct BuildingKeyHash {
  std::size_t operator()(const BuildingKey& k) const noexcept {
    return std::hash<std::string_view>{}(k.key) ^ (std::hash<std::uint64_t>{}(k.building) * 0x9E3779B97F4A7C15ULL);
  }
};

// offsets[0] == 0, offsets[count - 1] == last, never decreasing.
template <class T>
bool ascending(const FrameSection& offsets, std::uint64_t last) noexcept {
  // Reads element 0 and element count - 1, so offsets needs at least one element; the g + 1, r +
  // 1, w + 1 and b + 1 counts enforced by check give that. Example: [0, 2, 2] with last 2 passes,
  // while [0, 3, 2] fails at the descent.
  const std::uint64_t count = offsets.element_count;
  if (element<T>(offsets, 0) != 0 || element<T>(offsets, count - 1) != last) return false;
  T previous = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const T o = element<T>(offsets, i);
    if (o < previous) return false;
    previous = o;
  }
  return true;
}

}  // namespace

BinaryResultError frame_error(std::string_view text) {
  std::string payload = "daylight frame: ";
  payload += text;
  return BinaryResultError::metadata(std::move(payload));
}

Check check(const DaylightView& v) {
  const auto& m = v.metadata;
  const std::uint64_t n = m.sensor_count, g = m.group_count, r = m.room_count, b = m.building_count,
                      w = m.warning_count;
  // The derived counts are computed with overflow checks so that a metadata count near 2^64 fails
  // as bound_exceeded instead of wrapping to a small expected count.
  std::uint64_t g1, g2, r1, r8, w1, b1;
  if (__builtin_add_overflow(g, 1, &g1) || __builtin_mul_overflow(g, 2, &g2) || __builtin_add_overflow(r, 1, &r1) ||
      __builtin_mul_overflow(r, 8, &r8) || __builtin_add_overflow(w, 1, &w1) || __builtin_add_overflow(b, 1, &b1))
    return std::unexpected(BinaryResultError::bound_exceeded());
  const std::uint64_t c = v.is_chunk() ? n : 0;
  const std::uint64_t per_group_building = v.layout == view::DaylightLayout::Buildings ? g : 0;
  constexpr std::uint64_t kAny = ~std::uint64_t{0};
  // Index k - 1 holds role k. The validity bitmap needs ceil(n / 8) bytes (n = 10 gives 2), means
  // hold two doubles per group, stats hold eight per room, and offset tables hold one more than
  // their entries. Group buildings exist only in the buildings layout and the last three columns
  // only in a chunk. kAny skips the byte sections, which strings measures.
  const std::uint64_t expected[view::kSections] = {n,  n / 8 + (n % 8 != 0), n,  n,  n,    n,    g1,
                                                   kAny, g1, g,  g2, g1, kAny, r1,
                                                   kAny, r1, r,  r8, kAny, w1, per_group_building,
                                                   kAny, b1, c,  c,  c};
  for (std::size_t k = 0; k < view::kSections; ++k)
    if (expected[k] != kAny && v.sections[k].element_count != expected[k])
      return std::unexpected(BinaryResultError::bound_exceeded());
  // Capping r at 65 535 keeps every room index at most 65 534, below the kNoRoom code 0xFFFF.
  if (r > view::kMaxRooms) return std::unexpected(BinaryResultError::bound_exceeded());
  return {};
}

Check strings(DaylightView& v) {
  struct Table {
    std::uint16_t bytes;
    std::uint16_t offsets;
    std::string_view name;
    std::vector<std::string_view>* out;
  };
  const Table tables[] = {
      {role::group_key_bytes, role::group_key_offsets, "group key", &v.group_keys},
      {role::room_id_bytes, role::room_id_offsets, "room id", &v.room_ids},
      {role::room_name_bytes, role::room_name_offsets, "room name", &v.room_names},
      {role::warning_bytes, role::warning_offsets, "warning", &v.warnings},
      {role::building_id_bytes, role::building_id_offsets, "building id", &v.building_ids},
  };
  for (const Table& t : tables) {
    const FrameSection& bytes = v.section(t.bytes);
    const FrameSection& offsets = v.section(t.offsets);
    // The last offset must equal the byte length, so begin <= end <= size holds and substr cannot
    // throw. Example: entries "ab" and "" are bytes "ab" with offsets [0, 2, 2].
    if (!ascending<std::uint32_t>(offsets, bytes.payload.size()))
      return fail(std::string(t.name) + " offsets do not span the bytes");
    // Views point into the byte section's payload; they are not copies.
    const std::uint64_t count = offsets.element_count - 1;
    t.out->clear();
    t.out->reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint32_t begin = element<std::uint32_t>(offsets, k);
      const std::uint32_t end = element<std::uint32_t>(offsets, k + 1);
      const std::string_view s = bytes.payload.substr(begin, end - begin);
      if (!ql_base::json::utf8::valid(s)) return fail(std::string(t.name) + " is not UTF-8");
      t.out->push_back(s);
    }
  }
  return {};
}

Check check_groups(const DaylightView& v) {
  const auto& m = v.metadata;
  const std::uint64_t n = m.sensor_count, g = m.group_count, r = m.room_count, b = m.building_count;
  const bool chunk = v.is_chunk();
  // The g check short-circuits before group_keys[0] is read, and strings made group_keys hold g
  // entries.
  if (v.layout == view::DaylightLayout::Single && (g != 1 || !v.group_keys[0].empty()))
    return fail("the single layout has one group with key \"\"");
  if (v.layout != view::DaylightLayout::Buildings && b != 0) return fail("only the buildings layout has buildings");
  // A chunk's [start, end) slice must hold exactly its n sensors inside total; for example, start
  // 100 and end 150 need n = 50 and total >= 150.
  if (chunk) {
    const auto& c = *m.chunk;
    if (v.layout != view::DaylightLayout::Floors || g != 1 || !std::isfinite(c.window_area) ||
        !std::isfinite(c.floor_area) || !std::isfinite(c.rho_avg) || !std::isfinite(c.sum_sc) || c.count != n ||
        c.start > c.end || c.end - c.start != n || c.end > c.total)
      return fail("a chunk is one floors group with a finite header");
  }
  // Group sensor offsets are u64 values that run 0..n, and group room offsets are u32 values that
  // run 0..r.
  if (!ascending<std::uint64_t>(v.section(role::group_sensors), n))
    return fail("group sensor offsets are not 0.." + std::to_string(n) + " ascending");
  if (!ascending<std::uint32_t>(v.section(role::group_rooms), r))
    return fail("group room offsets are not 0.." + std::to_string(r) + " ascending");
  {
    std::unordered_set<std::string_view> ids;
    ids.reserve(b);
    for (std::string_view id : v.building_ids)
      if (!ids.insert(id).second) return fail("building ids repeat");
  }

  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::unordered_set<BuildingKey, BuildingKeyHash> keys;
  keys.reserve(g);
  std::unordered_set<std::string_view> room_ids;  // one group's, cleared per group
  // Group buildings must not decrease and must stay below b: 0, 0, 2 passes, and 1 followed by 0
  // fails.
  std::uint64_t last_building = 0;
  const FrameSection& has_rooms = v.section(role::has_rooms);
  for (std::uint64_t i = 0; i < g; ++i) {
    const view::GroupView grp = v.group(i);
    if (grp.building) {
      if (*grp.building < last_building || *grp.building >= b) return fail("group buildings are not in building order");
      last_building = *grp.building;
    }
    // Outside the buildings layout every key pairs with kNone, so keys must be unique across the
    // whole frame.
    if (!keys.insert({grp.building ? *grp.building : kNone, grp.key}).second)
      return fail("group keys repeat within their parent");
    const auto flag = element<std::uint8_t>(has_rooms, i);
    if (flag > 1) return std::unexpected(BinaryResultError::invalid_dictionary());
    const double mean = element<double>(v.section(role::group_means), 2 * i);
    const double mean_all = element<double>(v.section(role::group_means), 2 * i + 1);
    bool canonical;
    // A group without rooms has an empty room range and NaN means. A chunk group with rooms still
    // stores NaN means. Otherwise each mean may be finite or NaN but not infinite.
    if (flag == 0) canonical = grp.rooms.begin == grp.rooms.end && std::isnan(mean) && std::isnan(mean_all);
    else if (chunk) canonical = std::isnan(mean) && std::isnan(mean_all);
    else canonical = !infinite(mean) && !infinite(mean_all);
    if (!canonical) return fail("group " + quoted_group(v, i) + ": rooms block is not canonical");

    room_ids.clear();
    for (std::uint64_t j = grp.rooms.begin; j < grp.rooms.end; ++j) {
      const view::RoomView room = v.room(j);
      bool valid = room_ids.insert(room.id).second;
      for (double s : room.statistics) valid = valid && !infinite(s);
      if (!valid) return fail("group " + quoted_group(v, i) + ": a room row is invalid");
      // In a chunk, each room row carries metadata only: zero sensors and NaN in the first five
      // statistics.
      if (chunk) {
        bool meta_only = room.sensors == 0;
        for (std::size_t s = 0; s < 5; ++s) meta_only = meta_only && std::isnan(room.statistics[s]);
        if (!meta_only) return fail("a room-meta row carries statistics");
      }
    }
  }
  return {};
}

Check check_sensors(const DaylightView& v) {
  const auto& m = v.metadata;
  const std::uint64_t n = m.sensor_count, g = m.group_count, r = m.room_count;
  const bool chunk = v.is_chunk();
  const FrameSection& bits = v.section(role::df_validity);
  // Bit k is bit k % 8 of byte k / 8, least significant first. Bits past n must be zero: for n =
  // 10, bits 2–7 of byte 1 must be clear.
  if (n % 8 != 0 && (static_cast<std::uint8_t>(bits.payload.back()) >> (n % 8)) != 0)
    return std::unexpected(BinaryResultError::invalid_validity());

  const FrameSection &df = v.section(role::df), &xs = v.section(role::x), &ys = v.section(role::y),
                     &zs = v.section(role::z);
  for (std::uint64_t k = 0; k < n; ++k) {
    if (!std::isfinite(element<double>(xs, k)) || !std::isfinite(element<double>(ys, k)) ||
        !std::isfinite(element<double>(zs, k)))
      return std::unexpected(BinaryResultError::non_finite());
    const bool valid = (static_cast<std::uint8_t>(bits.payload[k / 8]) >> (k % 8)) & 1U;
    // A missing df must be stored as all-zero bits, read as a u32 so that -0.0 and NaN patterns
    // are rejected, and is allowed only in a chunk.
    if (valid) {
      if (!std::isfinite(element<float>(df, k))) return std::unexpected(BinaryResultError::non_finite());
    } else if (element<std::uint32_t>(df, k) != 0 || !chunk) {
      return std::unexpected(BinaryResultError::non_canonical_missing());
    }
    if (chunk) {
      const double sc = element<double>(v.section(role::sc), k);
      const double base = element<double>(v.section(role::df_base), k);
      const double raw = element<double>(v.section(role::df_raw), k);
      // In a chunk, sc is always finite. A valid df needs a NaN base and a non-infinite raw. A
      // missing df needs a finite base and a NaN raw.
      const bool ok = std::isfinite(sc) && (valid ? std::isnan(base) && !infinite(raw)
                                                  : std::isfinite(base) && std::isnan(raw));
      if (!ok) return fail("a chunk sensor breaks the df / df-base rule");
    }
  }

  // counted[j] tallies the sensors whose room code names room j, gathered over each group's sensor
  // range.
  std::vector<std::uint32_t> counted(r, 0);
  const FrameSection& codes = v.section(role::room_code);
  for (std::uint64_t i = 0; i < g; ++i) {
    const view::GroupView grp = v.group(i);
    for (std::uint64_t k = grp.sensors.begin; k < grp.sensors.end; ++k) {
      const std::uint16_t code = element<std::uint16_t>(codes, k);
      if (code == view::kNoRoom) continue;
      // A code must fall inside its own group's room range, so a group whose has_rooms flag is
      // clear may hold only kNoRoom codes.
      if (!grp.has_rooms || code < grp.rooms.begin || code >= grp.rooms.end)
        return std::unexpected(BinaryResultError::invalid_dictionary());
      ++counted[code];
    }
  }
  // Outside a chunk, every room needs at least one sensor, and its stated count must equal the
  // tally.
  if (!chunk) {
    const FrameSection& sensors = v.section(role::room_sensors);
    for (std::uint64_t j = 0; j < r; ++j) {
      const std::uint32_t stated = element<std::uint32_t>(sensors, j);
      if (stated == 0 || stated != counted[j]) return fail("a room's sensors differ from its sensor count");
    }
  }
  return {};
}

}  // namespace ql_geo::binary_result::daylight::view_checks
