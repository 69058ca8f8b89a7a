/*
 * Reads surface metadata JSON with the streaming pull reader, field by field into typed records,
 * without ever building a tree of the whole document. read_version looks only for schemaVersion;
 * read_surface_metadata reads the full schema-1 record and its frame list, accepting each frame
 * either as an object or as a positional array. read_attributes is also used by the schema-2
 * reader and sets the reserved-name flags for every member name, whatever the mode. Every reader
 * error passes through unchanged by way of fail.
 */
#include "ql_geo/binary_result/surface_metadata.hpp"

#include <utility>

#include "ql_base/json/reader.hpp"
#include "ql_base/json/typed.hpp"
#include "ql_geo/binary_result/surface_helpers.hpp"

namespace ql_geo::binary_result::surface_metadata {

namespace json = ql_base::json;
using json::PullReader;

namespace {

template <class T>
std::unexpected<Error> fail(std::expected<T, Error>& e) {
  return std::unexpected(std::move(e.error()));
}

// The schema-2 table adds "aggregates" and "warnings" to the root names reserved in schema 1.
bool reserved_table_name(std::string_view n) noexcept {
  return n == "surfaces" || n == "output" || n == "aggregates" || n == "warnings" || n.starts_with("output_");
}

std::expected<bool, Error> read_bool(PullReader& r) { return r.read_bool("a boolean"); }

std::expected<std::string, Error> read_id(PullReader& r) {
  auto s = r.read_string("a string");
  if (!s) return fail(s);
  return std::string(*s);
}

std::expected<std::array<std::uint64_t, 2>, Error> read_shape(PullReader& r) {
  // Exactly two u64 values are read; pos.end refuses a third.
  json::PositionalReader pos(r, "an array of length 2");
  if (auto e = pos.begin(); !e) return fail(e);
  std::array<std::uint64_t, 2> shape{};
  for (std::size_t k = 0; k < 2; ++k) {
    if (auto e = pos.element(k); !e) return fail(e);
    auto u = json::read_u64(r, "u64");
    if (!u) return fail(u);
    shape[k] = *u;
  }
  if (auto e = pos.end(); !e) return fail(e);
  return shape;
}

constexpr std::string_view kFrameFields[] = {"id", "shape", "start", "hasCellArea", "hasCellTris", "attributes"};
constexpr std::string_view kFrameExpected = "struct SurfaceFrameMetadata";

// Member `field` of a frame, read into f.
std::expected<void, Error> read_frame_field(PullReader& r, std::size_t field, SurfaceFrameMetadata& f,
                                            AttributeMode mode) {
  // The field index follows kFrameFields order, so the default case is index 5, the attributes.
  switch (field) {
    case 0: return json::assign(read_id(r), f.id);
    case 1: return json::assign(read_shape(r), f.shape);
    case 2: return json::assign(json::read_u64(r, "u64"), f.start);
    case 3: return json::assign(read_bool(r), f.has_cell_area);
    case 4: return json::assign(read_bool(r), f.has_cell_tris);
    default: return json::assign(read_attributes(r, mode), f.attributes);
  }
}

std::expected<SurfaceFrameMetadata, Error> read_frame(PullReader& r, AttributeMode mode) {
  SurfaceFrameMetadata f;
  auto kind = r.peek();
  if (!kind) return fail(kind);
  if (*kind == json::Next::Object) {
    json::RecordReader rec(r, kFrameFields);
    // The mask 0b011111 requires fields 0..4 and leaves the attributes (bit 5) optional; its bits
    // follow kFrameFields order.
    auto read = json::read_record(rec, kFrameExpected, 0b011111,
                                  [&](std::size_t field) { return read_frame_field(r, field, f, mode); });
    if (!read) return fail(read);
    return f;
  }
  if (*kind == json::Next::Array) {
    json::PositionalReader pos(r, "struct SurfaceFrameMetadata with 6 elements");
    if (auto e = pos.begin(); !e) return fail(e);
    // In the positional form the first five values are mandatory and are read in table order.
    for (std::size_t k = 0; k < 5; ++k) {
      if (auto e = pos.element(k); !e) return fail(e);
      if (auto e = read_frame_field(r, k, f, mode); !e) return fail(e);
    }
    auto more = r.next_element();
    if (!more) return fail(more);
    if (!*more) return f;  // the attributes may be left out
    // A sixth value is read as the attributes, and pos.end then refuses a seventh.
    if (auto e = read_frame_field(r, 5, f, mode); !e) return fail(e);
    if (auto e = pos.end(); !e) return fail(e);
    return f;
  }
  // Any JSON kind other than an object or an array is reported as an invalid type, naming the
  // struct.
  return std::unexpected(r.invalid_type(kFrameExpected));
}

constexpr std::string_view kMetadataFields[] = {"schemaVersion", "frames", "valueDivisor", "attributes"};

}  // namespace

std::expected<Attributes, Error> read_attributes(PullReader& r, AttributeMode mode) {
  auto kind = r.peek();
  if (!kind) return fail(kind);
  if (*kind != json::Next::Object) return std::unexpected(r.invalid_type("a map"));
  Attributes out;
  // The flags are ORed, so a single reserved name anywhere sets its flag; all three tests see
  // every key.
  auto note = [&](std::string_view name) {
    out.reserved_root |= surface_helpers::reserved_root_name(name);
    out.reserved_frame |= surface_helpers::reserved_frame_name(name);
    out.reserved_table |= reserved_table_name(name);
  };
  // In Full mode the object's raw text is parsed as one tree, keeping the members in document
  // order.
  if (mode == AttributeMode::Full) {
    auto raw = r.raw_value();
    if (!raw) return fail(raw);
    auto tree = json::parse(*raw);
    if (!tree) return fail(tree);
    out.members = std::move(tree->as_object());
    for (const auto& m : out.members) note(m.key);
    return out;
  }
  if (auto e = r.begin_object(); !e) return fail(e);
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(key);
    if (!*key) break;
    note(**key);
    // In Validation mode only the placement keys keep their parsed values; every other value is
    // read past with skip_value and dropped.
    if (**key == "origin" || **key == "u-axis" || **key == "v-axis") {
      std::string name(**key);
      auto raw = r.raw_value();
      if (!raw) return fail(raw);
      auto tree = json::parse(*raw);
      if (!tree) return fail(tree);
      out.members.push_back(json::Member{std::move(name), std::move(*tree)});
    } else if (auto e = r.skip_value(); !e) {
      return fail(e);
    }
  }
  return out;
}

std::expected<std::optional<std::uint32_t>, Error> read_optional_u32(PullReader& r) {
  auto kind = r.peek();
  if (!kind) return fail(kind);
  // An explicit null and an absent valueDivisor both leave the optional empty.
  if (*kind == json::Next::Null) {
    if (auto e = r.read_null(); !e) return fail(e);
    return std::optional<std::uint32_t>{};
  }
  auto u = json::read_u32(r, "u32");
  if (!u) return fail(u);
  return std::optional<std::uint32_t>{*u};
}

std::expected<std::uint8_t, Error> read_version(std::string_view metadata) {
  static constexpr std::string_view kFields[] = {"schemaVersion"};
  PullReader r(metadata);
  // A repeated schemaVersion is refused and other keys are skipped; the mask 1 makes schemaVersion
  // required.
  json::RecordReader rec(r, kFields, {.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Skip});
  std::uint8_t version = 0;
  auto read = json::read_record(rec, "struct Version", 1,
                                [&](std::size_t) { return json::assign(json::read_u8(r), version); });
  if (!read) return fail(read);
  // finish refuses anything but whitespace after the closing brace.
  if (auto e = r.finish(); !e) return fail(e);
  return version;
}

std::expected<SurfaceMetadata, Error> read_surface_metadata(std::string_view metadata, AttributeMode mode) {
  PullReader r(metadata);
  json::RecordReader rec(r, kMetadataFields);
  SurfaceMetadata out;
  // Frames are appended in document order, and the first frame that fails to read ends the whole
  // read.
  auto read_frames = [&]() -> std::expected<void, Error> {
    if (auto e = r.begin_array("a sequence"); !e) return e;
    for (;;) {
      auto more = r.next_element();
      if (!more) return fail(more);
      if (!*more) return {};
      auto f = read_frame(r, mode);
      if (!f) return fail(f);
      out.frames.push_back(std::move(*f));
    }
  };
  auto member = [&](std::size_t field) -> std::expected<void, Error> {
    switch (field) {
      case 0: return json::assign(json::read_u8(r), out.schema_version);
      case 1: return read_frames();
      case 2: return json::assign(read_optional_u32(r), out.value_divisor);
      default: return json::assign(read_attributes(r, mode), out.attributes);
    }
  };
  // The mask 0b0011 requires schemaVersion and frames; valueDivisor and attributes may be absent.
  auto read = json::read_record(rec, "struct SurfaceMetadata", 0b0011, member);
  if (!read) return fail(read);
  if (auto e = r.finish(); !e) return fail(e);
  return out;
}

}  // namespace ql_geo::binary_result::surface_metadata
