/*
 * Encodes a daylight result table into one binary frame of numbered sections and a JSON metadata
 * text. encode first calls check_structure, which refuses any table that breaks a structural rule
 * and returns the byte sizes of the five string tables. Those sizes and the table's counts fix
 * each section's length, from which plan_frame lays out the frame. The frame goes into memory
 * placed by the caller's FrameMemory if it gives some, else into an owned zero-filled vector.
 * Per-sensor sections are checked and written in parallel chunks, with errors resolved as in one
 * ordered pass; the group, string, room and chunk tables follow serially.
 */
#include "ql_geo/binary_result/daylight/encode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/binary_frame/encode.hpp"
#include "ql_geo/binary_result/daylight/round.hpp"
#include "ql_geo/binary_result/daylight/view.hpp"

namespace ql_geo::binary_result::daylight {
namespace encode {
namespace {

// put copies values in host byte order, and this assert stops the build wherever that order is not
// little-endian.
static_assert(std::endian::native == std::endian::little, "sections are written as host values");

using binary_frame::Dtype;
using table::DaylightGroup;
using table::DaylightLayout;
using table::DaylightTable;
using table::refuse;
namespace role = view::role;

using Refusal = std::unexpected<BinaryResultError>;

// Every NaN is written as this one bit pattern, so equal tables give equal bytes whatever NaN
// payloads they held.
constexpr std::uint64_t kCanonicalNaN = 0x7FF8000000000000ULL;

// Prefixes a message with the group's quoted key.
std::string group_text(const DaylightGroup& g, std::string_view message) {
  return "group " + ql_base::debug_quote::quoted(g.key) + ": " + std::string(message);
}

// Names a group by its parent building index and its key for the uniqueness check.
struct BuildingKey {
  std::uint64_t building;
  std::string_view key;
  friend bool operator==(const BuildingKey&, const BuildingKey&) = default;
};
struct BuildingKeyHash {
  std::size_t operator()(const BuildingKey& k) const noexcept {
    // The building hash is multiplied by a large odd constant before the xor, so one key under
    // different buildings hashes apart.
    return std::hash<std::string_view>{}(k.key) ^ (std::hash<std::uint64_t>{}(k.building) * 0x9E3779B97F4A7C15ULL);
  }
};

// Writes a legend number in its own kind: unsigned, signed or rendered double.
void push_legend(std::string& out, const table::LegendNumber& n) {
  switch (n.kind) {
    case ql_base::json::NumberKind::U64: ql_base::numtext::push_u64(out, n.u); break;
    case ql_base::json::NumberKind::I64: ql_base::numtext::push_i64(out, n.i); break;
    case ql_base::json::NumberKind::F64: ql_base::numtext::push_rendered(out, n.f); break;
  }
}

// Byte sizes of the five string tables, in the format's order.
struct TextBytes {
  std::uint64_t keys = 0, ids = 0, names = 0, warnings = 0, buildings = 0;
};

// Phase 1: every structural rule of the table, in order.
std::expected<TextBytes, BinaryResultError> check_structure(const DaylightTable& t) {
  const auto& groups = t.groups;
  // The single layout has exactly one group, keyed by the empty string.
  if (t.layout == DaylightLayout::Single && (groups.size() != 1 || !groups[0].key.empty()))
    return Refusal(refuse("the single layout has one group with key \"\""));
  if (t.layout != DaylightLayout::Buildings) {
    // Outside the buildings layout, neither building ids nor a group building may be present.
    bool any = !t.building_ids.empty();
    for (const auto& g : groups) any = any || g.building.has_value();
    if (any) return Refusal(refuse("only the buildings layout has buildings"));
  } else {
    // In the buildings layout, every group names a building below the building count, in
    // non-decreasing order. For example, 0, 0, 1, 3 passes but 1, 0 fails.
    std::uint64_t last = 0;
    for (const auto& g : groups) {
      if (!g.building) return Refusal(refuse("a group has no building"));
      if (*g.building < last || *g.building >= t.building_ids.size())
        return Refusal(refuse("group buildings are not in building order"));
      last = *g.building;
    }
  }
  {
    std::unordered_set<std::string_view> ids;
    ids.reserve(t.building_ids.size());
    for (std::string_view id : t.building_ids)
      if (!ids.insert(id).second) return Refusal(refuse("building ids must be unique"));
  }
  {
    // Groups without a building share this sentinel as their parent, so keys at the top level must
    // be unique among themselves.
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::unordered_set<BuildingKey, BuildingKeyHash> keys;
    keys.reserve(groups.size());
    for (const auto& g : groups)
      if (!keys.insert({g.building ? *g.building : kNone, g.key}).second)
        return Refusal(refuse("group keys must be unique within their parent"));
  }

  bool any_chunk_columns = false;
  for (const auto& g : groups) any_chunk_columns = any_chunk_columns || g.chunk_columns.has_value();
  if (any_chunk_columns && !t.chunk) return Refusal(refuse("chunk columns need the chunk header"));
  if (t.chunk) {
    const auto& c = *t.chunk;
    // A chunk is one floors group with chunk columns and finite header numbers. Its sensor count
    // must equal both count and end - start, and end may not pass total; for example, start 100
    // and end 150 need 50 sensors.
    const bool ok = t.layout == DaylightLayout::Floors && groups.size() == 1 && std::isfinite(c.window_area) &&
                    std::isfinite(c.floor_area) && std::isfinite(c.rho_avg) && std::isfinite(c.sum_sc) &&
                    groups[0].chunk_columns && c.count == table::sensor_count(groups[0]) && c.start <= c.end &&
                    c.end - c.start == table::sensor_count(groups[0]) && c.end <= c.total;
    if (!ok) return Refusal(refuse("a chunk is one floors group with chunk columns"));
  }
  const bool chunk = t.chunk.has_value();

  // Each group's room sensor counts against its codes, counted on the pool ahead of the checks
  // in order below (step 5f); a group's own rooms only.
  std::vector<char> counts_match(groups.size(), 1);
  // Skipped for chunks, whose rooms are meta rows with zero sensors checked below, so counts_match
  // stays 1 for them.
  if (!chunk)
    ql_base::parallel::for_each_index(groups.size(), [&](std::size_t i) {
      const auto& g = groups[i];
      if (!g.room_codes) return;
      std::vector<std::uint32_t> counted(g.rooms.size(), 0);
      // Codes at or past the room count are not counted here. While writing the room code column,
      // encode refuses such codes other than kNoRoomCode.
      for (std::uint16_t code : *g.room_codes)
        if (code < counted.size()) ++counted[code];
      for (std::size_t j = 0; j < g.rooms.size(); ++j)
        if (g.rooms[j].sensors == 0 || g.rooms[j].sensors != counted[j]) counts_match[i] = 0;
    });
  std::unordered_set<std::string_view> room_ids;  // one group's, cleared per group
  std::uint64_t rooms = 0;
  std::size_t index = 0;
  for (const auto& g : groups) {
    const std::size_t n = table::sensor_count(g);
    // Read in group order among the other rules, so a group's count mismatch is reported only
    // after its earlier rules pass, as in one serial pass.
    const bool counts_ok = counts_match[index++] != 0;
    if (g.chunk_columns && (g.mean_df || g.mean_df_all)) return Refusal(refuse("a chunk group has no means"));
    // df and the room codes must each have one value per sensor.
    bool lengths = g.df.size() == n && (!g.room_codes || g.room_codes->size() == n);
    // With coordinate pieces, the group's own x, y and z must be empty and each piece's axes of
    // equal length. Without pieces, y and z must match the sensor count.
    if (g.pieces.empty())
      lengths = lengths && g.y.size() == n && g.z.size() == n;
    else
      for (const table::CoordinatePiece& p : g.pieces)
        lengths = lengths && p.y.size() == p.x.size() && p.z.size() == p.x.size() && g.x.empty() && g.y.empty() && g.z.empty();
    if (g.chunk_columns)
      lengths = lengths && g.chunk_columns->sc.size() == n && g.chunk_columns->df_base.size() == n &&
                g.chunk_columns->df_raw.size() == n;
    if (!lengths) return Refusal(refuse(group_text(g, "column lengths differ")));
    // A group without room codes may have neither rooms nor means.
    if (!g.room_codes && (!g.rooms.empty() || g.mean_df || g.mean_df_all))
      return Refusal(refuse(group_text(g, "rooms without room codes")));
    if (auto e = table::finite_or_none(g.mean_df, "mean-df"); !e) return Refusal(std::move(e.error()));
    if (auto e = table::finite_or_none(g.mean_df_all, "mean-df-all"); !e) return Refusal(std::move(e.error()));
    room_ids.clear();
    for (const auto& room : g.rooms) {
      if (!room_ids.insert(room.id).second) return Refusal(refuse(group_text(g, "room ids repeat")));
      // NaN statistics pass; only infinities are refused.
      for (double s : room.statistics)
        if (std::isinf(s)) return Refusal(refuse("a room statistic is infinite"));
      if (g.chunk_columns) {
        // In a chunk, room rows carry metadata only: zero sensors and NaN in the first five
        // statistics.
        bool meta_only = room.sensors == 0;
        for (std::size_t s = 0; s < 5; ++s) meta_only = meta_only && std::isnan(room.statistics[s]);
        if (!meta_only) return Refusal(refuse("a room-meta row carries statistics"));
      }
    }
    if (!counts_ok) return Refusal(refuse(group_text(g, "a room's sensors differ from its sensor count")));
    rooms += g.rooms.size();
  }
  // The cap keeps each frame-wide room index, a group's code plus the rooms before that group,
  // within the u16 room code.
  if (rooms > view::kMaxRooms) return Refusal(refuse("more than 65 535 rooms"));

  TextBytes bytes;
  // Adapts the groups into a range of their keys for bytes_of.
  struct Keys {
    const std::vector<DaylightGroup>& groups;
    struct It {
      std::vector<DaylightGroup>::const_iterator it;
      std::string_view operator*() const { return it->key; }
      It& operator++() { ++it; return *this; }
      bool operator!=(const It& o) const { return it != o.it; }
    };
    It begin() const { return {groups.begin()}; }
    It end() const { return {groups.end()}; }
  };
  auto keys = table::bytes_of(Keys{groups});
  if (!keys) return Refusal(std::move(keys.error()));
  bytes.keys = *keys;
  // Pass 0 sums the room ids and pass 1 the room names. Each total must stay below 2^32, since
  // put_strings writes u32 offsets.
  for (int pass = 0; pass < 2; ++pass) {
    std::uint64_t total = 0;
    for (const auto& g : groups)
      for (const auto& room : g.rooms) {
        total += pass == 0 ? room.id.size() : room.name.size();
        if (total >= (std::uint64_t{1} << 32)) return Refusal(refuse("a string table is over 4 GiB"));
      }
    (pass == 0 ? bytes.ids : bytes.names) = total;
  }
  // The warning and building id tables are sized the same way as the keys.
  auto warnings = table::bytes_of(t.warnings);
  if (!warnings) return Refusal(std::move(warnings.error()));
  bytes.warnings = *warnings;
  auto buildings = table::bytes_of(t.building_ids);
  if (!buildings) return Refusal(std::move(buildings.error()));
  bytes.buildings = *buildings;
  return bytes;
}

template <class T>
void put(std::uint8_t* base, std::uint64_t i, T v) noexcept {
  std::memcpy(base + i * sizeof(T), &v, sizeof(T));
}

void put_f64(std::uint8_t* base, std::uint64_t i, double v) noexcept {
  // NaN payloads are replaced so the frame holds one NaN pattern.
  if (std::isnan(v)) v = std::bit_cast<double>(kCanonicalNaN);
  put(base, i, v);
}

// Coordinates [from, from + count) of one axis of pieces laid back to back.
void copy_pieces(double* out, std::span<const table::CoordinatePiece> pieces, std::size_t axis, std::uint64_t from,
                 std::uint64_t count) noexcept {
  for (const table::CoordinatePiece& p : pieces) {
    if (count == 0) return;
    const std::span<const double> column = axis == 0 ? p.x : axis == 1 ? p.y : p.z;
    // Skips whole pieces lying before from. For example, pieces of 3 and 5 values with from 4 and
    // count 3 skip the first piece (from becomes 1), then copy values 1 to 3 of the second.
    if (from >= column.size()) {
      from -= column.size();
      continue;
    }
    const std::uint64_t take = std::min<std::uint64_t>(count, column.size() - from);
    std::memcpy(out, column.data() + from, take * sizeof(double));
    out += take;
    count -= take;
    // Later pieces are read from their start.
    from = 0;
  }
}

// A string table: the texts back to back at `bytes`, the running end offsets at `offsets`.
template <class Texts>
void put_strings(std::uint8_t* bytes, std::uint8_t* offsets, const Texts& texts) noexcept {
  // Offsets are u32, so a table's texts must total below 2^32 bytes.
  std::uint32_t at = 0;
  std::uint64_t k = 0;
  // Writes count + 1 offsets: a leading 0, then each text's end. For example, texts "ab", "", "c"
  // give 0, 2, 2, 3.
  put<std::uint32_t>(offsets, k++, 0);
  for (std::string_view s : texts) {
    // An empty text is skipped, so memcpy never gets a possibly null data pointer.
    if (!s.empty()) std::memcpy(bytes + at, s.data(), s.size());
    at += static_cast<std::uint32_t>(s.size());
    put<std::uint32_t>(offsets, k++, at);
  }
}

}  // namespace

// Builds the metadata JSON by hand in a fixed member order. n, g and r are the sensor, group and
// room totals that encode computes.
std::string metadata_text(const DaylightTable& t, std::uint64_t n, std::uint64_t g, std::uint64_t r) {
  using ql_base::numtext::push_rendered;
  using ql_base::numtext::push_u64;
  std::string md;
  md.reserve(320);
  md += R"({"schemaVersion":1,"layout":)";
  ql_base::json::push_string(md, table::layout_name(t.layout));
  md += R"(,"sensorCount":)";
  push_u64(md, n);
  md += R"(,"groupCount":)";
  push_u64(md, g);
  md += R"(,"roomCount":)";
  push_u64(md, r);
  md += R"(,"buildingCount":)";
  push_u64(md, t.building_ids.size());
  md += R"(,"warningCount":)";
  push_u64(md, t.warnings.size());
  md += R"(,"legend":[)";
  push_legend(md, t.legend[0]);
  md += ',';
  push_legend(md, t.legend[1]);
  md += ']';
  // The chunk header appears only for a chunk table.
  if (t.chunk) {
    const auto& c = *t.chunk;
    md += R"(,"chunk":{"start":)";
    push_u64(md, c.start);
    md += R"(,"end":)";
    push_u64(md, c.end);
    md += R"(,"total":)";
    push_u64(md, c.total);
    md += R"(,"count":)";
    push_u64(md, c.count);
    md += R"(,"freeCount":)";
    push_u64(md, c.free_count);
    md += R"(,"windowArea":)";
    push_rendered(md, c.window_area);
    md += R"(,"floorArea":)";
    push_rendered(md, c.floor_area);
    md += R"(,"rhoAvg":)";
    push_rendered(md, c.rho_avg);
    md += R"(,"sumSc":)";
    push_rendered(md, c.sum_sc);
    md += '}';
  }
  md += '}';
  return md;
}

std::expected<std::vector<std::uint8_t>, BinaryResultError> encode(const DaylightTable& t,
                                                                   const binary_frame::FrameLimits& limits) {
  return encode(t, limits, nullptr);
}

std::expected<std::vector<std::uint8_t>, BinaryResultError> encode(const DaylightTable& t,
                                                                   const binary_frame::FrameLimits& limits,
                                                                   FrameMemory* memory) {
  // Every structural refusal comes before any frame memory is allocated.
  auto text_bytes = check_structure(t);
  if (!text_bytes) return Refusal(std::move(text_bytes.error()));
  const bool chunk = t.chunk.has_value();
  std::uint64_t n = 0, r = 0;
  for (const auto& g : t.groups) {
    n += table::sensor_count(g);
    r += g.rooms.size();
  }
  const std::uint64_t g = t.groups.size(), b = t.building_ids.size(), w = t.warnings.size();
  const std::string md = metadata_text(t, n, g, r);

  // Chunk column sections hold one value per sensor in a chunk and are empty otherwise.
  const std::uint64_t c = chunk ? n : 0;
  // Element counts in role order, role k + 1 at index k. For example, n = 17 gives a 3-byte
  // validity bitmap (17 / 8 = 2, plus 1 for the remainder). Offset tables take one entry more than
  // their items, group means 2 per group and room statistics 8 per room.
  const std::uint64_t counts[view::kSections] = {
      n, n / 8 + (n % 8 != 0), n, n, n, n, g + 1, text_bytes->keys, g + 1, g, 2 * g, g + 1, text_bytes->ids, r + 1,
      text_bytes->names, r + 1, r, 8 * r, text_bytes->warnings, w + 1,
      t.layout == DaylightLayout::Buildings ? g : 0, text_bytes->buildings, b + 1, c, c, c};
  binary_frame::encode::SectionShape shapes[view::kSections];
  for (std::size_t k = 0; k < view::kSections; ++k)
    shapes[k] = {static_cast<std::uint16_t>(k + 1), view::kRoleDtypes[k], counts[k]};
  constexpr auto kFamily = static_cast<std::uint16_t>(binary_frame::types::Family::DaylightPoints);
  auto plan = binary_frame::encode::plan_frame(kFamily, md, shapes, limits);
  if (!plan) return Refusal(BinaryResultError::frame(std::move(plan.error())));
  // The caller's memory may be declined as null, and then the frame goes into own.
  std::uint8_t* placed = memory ? memory->place(plan->total) : nullptr;
  std::vector<std::uint8_t> own;
  if (!placed) {
    try {
      // reserve, then prefault, then resize: the pages are touched on the pool before resize's
      // zero fill writes them.
      own.reserve(static_cast<std::size_t>(plan->total));
      ql_base::parallel::prefault(own.data(), own.capacity());
      own.resize(static_cast<std::size_t>(plan->total));  // zero-filled: padding and payloads
    } catch (const std::bad_alloc&) {
      // An allocation failure becomes the frame's output-allocation limit error instead of
      // escaping as an exception.
      return Refusal(BinaryResultError::frame(binary_frame::FrameError::limit(binary_frame::FrameLimit::OutputAllocation)));
    } catch (const std::length_error&) {
      return Refusal(BinaryResultError::frame(binary_frame::FrameError::limit(binary_frame::FrameLimit::OutputAllocation)));
    }
    binary_frame::encode::write_frame_head(own, *plan, kFamily, md, shapes);
  } else {
    // The caller's fresh memory: its pages mapped on the pool, then every byte written below
    // (the head and padding here; the df values of sensors without one and the validity bits
    // are the only payload bytes left unwritten, so they are cleared first).
    ql_base::parallel::prefault(placed, plan->total);
    binary_frame::encode::write_frame_head(std::span<std::uint8_t>(placed, plan->total), *plan, kFamily, md, shapes);
    // Only valid sensors write df and set bits, so these two payloads must start zeroed in caller
    // memory.
    std::memset(placed + plan->offsets[role::df - 1], 0, n * sizeof(float));
    std::memset(placed + plan->offsets[role::df_validity - 1], 0, counts[role::df_validity - 1]);
  }
  std::uint8_t* const frame = placed ? placed : own.data();
  auto at = [&](std::uint16_t role_number) { return frame + plan->offsets[role_number - 1]; };

  // Sensors are checked and written in chunks on the pool; a chunk starts on a bitmap byte,
  // and the refusal of the lowest failing sensor wins, as in one pass in sensor order.
  std::vector<std::uint64_t> starts(g + 1, 0);
  for (std::uint64_t i = 0; i < g; ++i) starts[i + 1] = starts[i] + table::sensor_count(t.groups[i]);
  // 65 536 sensors per chunk is a multiple of 8, so no two chunks write the same validity byte.
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 16;
  const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
  // Roles 1 and 2: df and its validity, written in place into the zero-filled frame.
  {
    std::uint8_t* df = at(role::df);
    std::uint8_t* bits = at(role::df_validity);
    auto done = ql_base::parallel::ordered_map(chunks, [&](std::size_t c) -> std::expected<char, std::string> {
      // round_sig4 of each distinct f32 once per chunk.
      round::F32Sig4Memo rounded;
      const std::uint64_t begin = c * kChunk, end = std::min(n, begin + kChunk);
      // Finds the group holding sensor begin, the last start not above it. With starts 0, 4, 4, 10
      // and begin 4, this is group 2, past the empty group 1.
      std::size_t gi = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin() - 1);
      // Each run of one group's sensors in its own loop; the validity bits of a byte gathered
      // and stored once (a byte stored per sensor makes each store wait for the one before).
      for (std::uint64_t k = begin; k < end; ++gi) {
        // Empty groups, whose end equals their start, are passed over.
        if (k >= starts[gi + 1]) continue;
        const DaylightGroup& grp = t.groups[gi];
        const table::ChunkColumns* cols = grp.chunk_columns ? &*grp.chunk_columns : nullptr;
        const std::uint64_t stop = std::min(end, starts[gi + 1]), first = starts[gi];
        std::uint8_t byte = 0;
        for (; k < stop; ++k) {
          const std::size_t s = static_cast<std::size_t>(k - first);
          const double d = grp.df[s];
          // A missing df is allowed only in a chunk, and only for a sensor with a finite df-base
          // and a NaN df-raw.
          if (std::isnan(d)) {
            if (!cols || !std::isfinite(cols->df_base[s]) || !std::isnan(cols->df_raw[s]))
              return std::unexpected(std::string("a sensor has no df"));
          } else {
            const float f = static_cast<float>(d);
            // The df must already be an f32 rounded to four significant digits: its double must
            // equal rounded(f) bit for bit.
            if (!std::isfinite(f) || std::bit_cast<std::uint64_t>(rounded(f)) != std::bit_cast<std::uint64_t>(d)) {
              std::string message = "df ";
              ql_base::numtext::push_scientific(message, d);
              message += " has no exact f32 form";
              return std::unexpected(std::move(message));
            }
            if (cols && !std::isnan(cols->df_base[s])) return std::unexpected(std::string("a sensor has both df and df-base"));
            // Only valid sensors write df and set their bit; the others keep the zeros laid down
            // earlier.
            put(df, k, f);
            byte = static_cast<std::uint8_t>(byte | (1U << (k % 8)));
          }
          if (k % 8 == 7) {
            // Uses OR, because one byte can hold bits of two groups.
            bits[k / 8] = static_cast<std::uint8_t>(bits[k / 8] | byte);
            byte = 0;
          }
        }
        // A run ending mid-byte stores its partial byte. For example, with a group boundary at
        // sensor 5, bits 0 to 4 are stored here and bits 5 to 7 come from the next run into the
        // same byte 0.
        if (byte) bits[(stop - 1) / 8] = static_cast<std::uint8_t>(bits[(stop - 1) / 8] | byte);
      }
      return char{};
    });
    if (!done) return Refusal(refuse(done.error()));
  }
  // Roles 3 to 5 and then role 6: all x, then all y, then all z, then the room codes; each chunk
  // copies its runs of a group's column at once and then checks them in place. The tasks run in
  // that order of indices, so the lowest failing task is the first failure of one pass in order.
  {
    // rooms_before[i] is the number of rooms in groups before i, the shift applied to group i's
    // codes.
    std::vector<std::uint64_t> rooms_before(g + 1, 0);
    for (std::uint64_t i = 0; i < g; ++i) rooms_before[i + 1] = rooms_before[i] + t.groups[i].rooms.size();
    auto* codes = reinterpret_cast<std::uint16_t*>(at(role::room_code));
    auto done = ql_base::parallel::ordered_map(4 * chunks, [&](std::size_t task) -> std::expected<char, std::string> {
      // The first chunks tasks write x, the next chunks y, then z, and the last chunks the room
      // codes.
      const std::size_t axis = task / chunks;
      const std::uint64_t begin = (task % chunks) * kChunk, end = std::min(n, begin + kChunk);
      std::size_t gi = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin() - 1);
      if (axis == 3) {
        for (std::uint64_t k = begin; k < end; ++gi) {
          if (k >= starts[gi + 1]) continue;
          const auto& grp = t.groups[gi];
          const std::uint64_t run = std::min(end, starts[gi + 1]) - k;
          if (!grp.room_codes) {
            // Every sensor of a group without room codes gets kNoRoomCode.
            std::fill_n(codes + k, run, table::kNoRoomCode);
            k += run;
            continue;
          }
          const std::uint16_t* in = grp.room_codes->data() + (k - starts[gi]);
          const std::uint64_t room_count = grp.rooms.size();
          // Group-local codes become frame-wide room indices. For example, with 3 rooms in group
          // 0, code 2 of group 1 is written as 5.
          const auto shift = static_cast<std::uint16_t>(rooms_before[gi]);
          bool bad = false;
          for (std::uint64_t i = 0; i < run; ++i) {
            const std::uint16_t code = in[i];
            const bool none = code == table::kNoRoomCode;
            // Accumulated without branching and tested once per run; the bad codes are already
            // written, but the refusal discards the frame.
            bad |= !none && code >= room_count;
            codes[k + i] = none ? code : static_cast<std::uint16_t>(code + shift);
          }
          if (bad) return std::unexpected(std::string("a room code has no room row"));
          k += run;
        }
        return char{};
      }
      auto* out = reinterpret_cast<double*>(at(static_cast<std::uint16_t>(role::x + axis)));
      for (std::uint64_t k = begin; k < end; ++gi) {
        if (k >= starts[gi + 1]) continue;
        const auto& grp = t.groups[gi];
        const std::uint64_t run = std::min(end, starts[gi + 1]) - k;
        if (grp.pieces.empty()) {
          const std::span<const double> column = axis == 0 ? grp.x : axis == 1 ? grp.y : grp.z;
          // A run lies inside one group, so a single memcpy copies it.
          std::memcpy(out + k, column.data() + (k - starts[gi]), run * sizeof(double));
        } else {
          copy_pieces(out + k, grp.pieces, axis, k - starts[gi], run);
        }
        std::uint64_t bad = 0;
        for (std::uint64_t i = 0; i < run; ++i) {
          std::uint64_t w;
          std::memcpy(&w, out + k + i, 8);
          // All exponent bits set means infinity or NaN. The test reads the bits already copied
          // into the frame.
          bad |= static_cast<std::uint64_t>((w & 0x7FF0000000000000ULL) == 0x7FF0000000000000ULL);
        }
        if (bad) return std::unexpected(std::string("a coordinate is not finite"));
        k += run;
      }
      return char{};
    });
    if (!done) return Refusal(refuse(done.error()));
  }
  {
    std::uint8_t* sensor_offsets = at(role::group_sensors);
    std::uint8_t* has_rooms = at(role::has_rooms);
    std::uint8_t* means = at(role::group_means);
    std::uint8_t* room_offsets = at(role::group_rooms);
    std::uint8_t* buildings = at(role::group_building);
    std::uint64_t sensors = 0;
    std::uint32_t rooms = 0;
    // Both offset tables begin at 0 and hold running totals after each group.
    put<std::uint64_t>(sensor_offsets, 0, 0);
    put<std::uint32_t>(room_offsets, 0, 0);
    for (std::uint64_t i = 0; i < g; ++i) {
      const auto& grp = t.groups[i];
      sensors += table::sensor_count(grp);
      rooms += static_cast<std::uint32_t>(grp.rooms.size());
      put<std::uint64_t>(sensor_offsets, i + 1, sensors);
      put<std::uint32_t>(room_offsets, i + 1, rooms);
      // Marks whether the group has room codes, even when it has no rooms.
      has_rooms[i] = grp.room_codes ? 1 : 0;
      // Two means per group, mean-df then mean-df-all, with an absent mean written as the
      // canonical NaN.
      put_f64(means, 2 * i, grp.mean_df.value_or(std::bit_cast<double>(kCanonicalNaN)));
      put_f64(means, 2 * i + 1, grp.mean_df_all.value_or(std::bit_cast<double>(kCanonicalNaN)));
      // The building section has length 0 in other layouts, so it is written only for buildings.
      if (t.layout == DaylightLayout::Buildings) put<std::uint32_t>(buildings, i, *grp.building);
    }
  }
  {
    struct Texts {
      const DaylightTable& t;
      bool names;
      struct It {
        const DaylightTable* t;
        bool names;
        std::size_t group, room;
        // Moves past groups with no rooms, or past the last room, so the iterator points at a real
        // room or equals end.
        void settle() {
          while (group < t->groups.size() && room >= t->groups[group].rooms.size()) ++group, room = 0;
        }
        std::string_view operator*() const {
          const auto& r = t->groups[group].rooms[room];
          return names ? r.name : r.id;
        }
        It& operator++() {
          ++room;
          settle();
          return *this;
        }
        bool operator!=(const It& o) const { return group != o.group || room != o.room; }
      };
      It begin() const {
        It it{&t, names, 0, 0};
        it.settle();
        return it;
      }
      // end is the group count with room 0, the state settle leaves after the last room.
      It end() const { return {&t, names, t.groups.size(), 0}; }
    };
    struct Keys {
      const DaylightTable& t;
      struct It {
        const DaylightGroup* p;
        std::string_view operator*() const { return p->key; }
        It& operator++() {
          ++p;
          return *this;
        }
        bool operator!=(const It& o) const { return p != o.p; }
      };
      It begin() const { return {t.groups.data()}; }
      It end() const { return {t.groups.data() + t.groups.size()}; }
    };
    // The five string tables, in the order TextBytes sizes them.
    put_strings(at(role::group_key_bytes), at(role::group_key_offsets), Keys{t});
    put_strings(at(role::room_id_bytes), at(role::room_id_offsets), Texts{t, false});
    put_strings(at(role::room_name_bytes), at(role::room_name_offsets), Texts{t, true});
    put_strings(at(role::warning_bytes), at(role::warning_offsets), t.warnings);
    put_strings(at(role::building_id_bytes), at(role::building_id_offsets), t.building_ids);
  }
  {
    std::uint8_t* sensors = at(role::room_sensors);
    std::uint8_t* stats = at(role::room_stats);
    std::uint64_t j = 0;
    for (const auto& grp : t.groups)
      for (const auto& room : grp.rooms) {
        // Rooms in table order; each room writes its sensor count and eight statistics, with NaN
        // made canonical.
        put<std::uint32_t>(sensors, j, room.sensors);
        for (std::size_t s = 0; s < 8; ++s) put_f64(stats, 8 * j + s, room.statistics[s]);
        ++j;
      }
  }
  if (chunk) {
    const auto& cols = *t.groups[0].chunk_columns;
    // sc must be finite; df-base and df-raw may be NaN but not infinite.
    const std::span<const double> columns[3] = {cols.sc, cols.df_base, cols.df_raw};
    for (std::uint16_t k = 0; k < 3; ++k) {
      std::uint8_t* out = at(static_cast<std::uint16_t>(role::sc + k));
      for (std::uint64_t s = 0; s < columns[k].size(); ++s) {
        const double v = columns[k][s];
        if (k == 0 ? !std::isfinite(v) : std::isinf(v)) return Refusal(refuse("a chunk value is not finite"));
        put_f64(out, s, v);
      }
    }
  }
  // Empty when the frame was written into the caller's memory.
  return own;
}

}  // namespace encode

namespace table {
// The table's own entry point, with no caller memory, so the frame always comes back in the
// vector.
std::expected<std::vector<std::uint8_t>, BinaryResultError> DaylightTable::encode(
    const DaylightTable& table, const binary_frame::FrameLimits& limits) {
  return encode::encode(table, limits);
}
}  // namespace table

}  // namespace ql_geo::binary_result::daylight
