/*
 * Reads the daylight frame's metadata text into DaylightMetadata with the pull reader. read_record
 * walks the object's keys and hands each key's field index to a lambda, which assigns the read
 * value into the record; a bit mask names the fields that must appear. The chunk header accepts
 * null, an array of nine values, or an object with the same nine keys, and both non-null forms
 * share read_chunk_field. Layout names map both ways, and refuse and finite_or_none build the
 * metadata errors that the frame writer returns.
 */
#include "ql_geo/binary_result/daylight/table.hpp"

#include <cmath>

#include "ql_base/json/typed.hpp"

namespace ql_geo::binary_result::daylight::table {
namespace {

namespace json = ql_base::json;
using json::Error;
using json::PullReader;
using json::assign;

// Every reader here returns either its value or the JSON reader's error, and that error is moved
// up unchanged.
template <class T>
using Read = std::expected<T, Error>;

// Exactly two elements are accepted: pos checks the brackets and the length, and its errors name
// "an array of length 2". Each element goes through read_number so its integer or float kind is
// kept.
Read<std::array<LegendNumber, 2>> read_legend(PullReader& r) {
  json::PositionalReader pos(r, "an array of length 2");
  if (auto e = pos.begin(); !e) return std::unexpected(std::move(e.error()));
  std::array<LegendNumber, 2> out{};
  for (std::size_t k = 0; k < 2; ++k) {
    if (auto e = pos.element(k); !e) return std::unexpected(std::move(e.error()));
    auto n = r.read_number("f64");
    if (!n) return std::unexpected(std::move(n.error()));
    out[k] = *n;
  }
  if (auto e = pos.end(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

// A field's position here is both its index in read_chunk_field and its position in the array
// form. Reordering this list therefore changes which key feeds which member and the array layout.
constexpr std::array<std::string_view, 9> kChunkFields = {"start",    "end",        "total",     "count", "freeCount",
                                                          "windowArea", "floorArea", "rhoAvg", "sumSc"};

// Indices 0 to 4 are u64 counts and 5 to 8 are f64 terms. Index 8 and anything above it land in
// sum_sc through the default case.
Read<void> read_chunk_field(PullReader& r, std::size_t field, DaylightChunk& c) {
  switch (field) {
    case 0: return assign(json::read_u64(r), c.start);
    case 1: return assign(json::read_u64(r), c.end);
    case 2: return assign(json::read_u64(r), c.total);
    case 3: return assign(json::read_u64(r), c.count);
    case 4: return assign(json::read_u64(r), c.free_count);
    case 5: return assign(json::read_f64(r), c.window_area);
    case 6: return assign(json::read_f64(r), c.floor_area);
    case 7: return assign(json::read_f64(r), c.rho_avg);
    default: return assign(json::read_f64(r), c.sum_sc);
  }
}

// null (absent), the object form or the array of the nine values in field order.
Read<std::optional<DaylightChunk>> read_chunk(PullReader& r) {
  // peek chooses the form without consuming the token. A null is consumed and gives an empty
  // optional, which marks a final frame.
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == json::Next::Null) {
    if (auto e = r.read_null(); !e) return std::unexpected(std::move(e.error()));
    return std::optional<DaylightChunk>{};
  }
  DaylightChunk c;
  if (*next == json::Next::Array) {
    json::PositionalReader pos(r, "struct DaylightChunk with 9 elements");
    if (auto e = pos.begin(); !e) return std::unexpected(std::move(e.error()));
    for (std::size_t k = 0; k < kChunkFields.size(); ++k) {
      if (auto e = pos.element(k); !e) return std::unexpected(std::move(e.error()));
      if (auto e = read_chunk_field(r, k, c); !e) return std::unexpected(std::move(e.error()));
    }
    if (auto e = pos.end(); !e) return std::unexpected(std::move(e.error()));
    return std::optional<DaylightChunk>{c};
  }
  // Any other token goes to the record reader, which expects the object form. The mask 0x1FF sets
  // all nine bits, so every key is required, just as the array form needs all nine positions.
  json::RecordReader rec(r, kChunkFields);
  auto read = json::read_record(rec, "struct DaylightChunk", 0x1FF,
                                [&](std::size_t field) { return read_chunk_field(r, field, c); });
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<DaylightChunk>{c};
}

}  // namespace

// Matches exactly and case-sensitively; any other text gives nullopt.
std::optional<DaylightLayout> layout_from_name(std::string_view name) noexcept {
  if (name == "floors") return DaylightLayout::Floors;
  if (name == "buildings") return DaylightLayout::Buildings;
  if (name == "surfaces") return DaylightLayout::Surfaces;
  if (name == "single") return DaylightLayout::Single;
  return std::nullopt;
}

std::string_view layout_name(DaylightLayout layout) noexcept {
  switch (layout) {
    case DaylightLayout::Floors: return "floors";
    case DaylightLayout::Buildings: return "buildings";
    case DaylightLayout::Surfaces: return "surfaces";
    case DaylightLayout::Single: return "single";
  }
  // Reached only for a stored value outside the four enumerators, and then the name is empty.
  return {};
}

// The layout is kept as text and checked later by decode_daylight. The mask 0xFF sets the bits of
// fields 0 to 7 and leaves out chunk (bit 8), which may be absent. After the record the reader
// finishes the text, and either failure is returned as is.
std::expected<DaylightMetadata, Error> read_metadata(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kFields = {
      "schemaVersion", "layout", "sensorCount", "groupCount", "roomCount", "buildingCount", "warningCount", "legend",
      "chunk"};
  PullReader r(text);
  json::RecordReader rec(r, kFields);
  DaylightMetadata m;
  auto read = json::read_record(rec, "struct DaylightMetadata", 0xFF, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return assign(json::read_u8(r), m.schema_version);
      case 1: return assign(r.read_string(), m.layout);
      case 2: return assign(json::read_u64(r), m.sensor_count);
      case 3: return assign(json::read_u64(r), m.group_count);
      case 4: return assign(json::read_u64(r), m.room_count);
      case 5: return assign(json::read_u64(r), m.building_count);
      case 6: return assign(json::read_u64(r), m.warning_count);
      case 7: return assign(read_legend(r), m.legend);
      default: return assign(read_chunk(r), m.chunk);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return m;
}

}  // namespace ql_geo::binary_result::daylight::table

namespace ql_geo::binary_result::daylight::table {

// For example, refuse("x") carries the payload "daylight table: x" as a metadata error.
BinaryResultError refuse(std::string_view message) {
  std::string payload = "daylight table: ";
  payload += message;
  return BinaryResultError::metadata(std::move(payload));
}

// An absent value passes. A present NaN or ±inf is refused with the given name, e.g. "meanDf"
// gives "daylight table: meanDf is not finite".
std::expected<void, BinaryResultError> finite_or_none(std::optional<double> value, std::string_view name) {
  if (value && !std::isfinite(*value)) return std::unexpected(refuse(std::string(name) + " is not finite"));
  return {};
}

}  // namespace ql_geo::binary_result::daylight::table
