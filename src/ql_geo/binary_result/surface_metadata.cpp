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
  switch (field) {
    case 0: {
      auto id = read_id(r);
      if (!id) return fail(id);
      f.id = std::move(*id);
      return {};
    }
    case 1: {
      auto s = read_shape(r);
      if (!s) return fail(s);
      f.shape = *s;
      return {};
    }
    case 2: {
      auto u = json::read_u64(r, "u64");
      if (!u) return fail(u);
      f.start = *u;
      return {};
    }
    case 3:
    case 4: {
      auto b = read_bool(r);
      if (!b) return fail(b);
      (field == 3 ? f.has_cell_area : f.has_cell_tris) = *b;
      return {};
    }
    default: {
      auto a = read_attributes(r, mode);
      if (!a) return fail(a);
      f.attributes = std::move(*a);
      return {};
    }
  }
}

std::expected<SurfaceFrameMetadata, Error> read_frame(PullReader& r, AttributeMode mode) {
  SurfaceFrameMetadata f;
  auto kind = r.peek();
  if (!kind) return fail(kind);
  if (*kind == json::Next::Object) {
    json::RecordReader rec(r, kFrameFields);
    if (auto e = rec.begin(kFrameExpected); !e) return fail(e);
    for (;;) {
      auto field = rec.next();
      if (!field) return fail(field);
      if (!*field) break;
      if (auto e = read_frame_field(r, **field, f, mode); !e) return fail(e);
    }
    if (auto e = rec.require(0b011111); !e) return fail(e);
    return f;
  }
  if (*kind == json::Next::Array) {
    json::PositionalReader pos(r, "struct SurfaceFrameMetadata with 6 elements");
    if (auto e = pos.begin(); !e) return fail(e);
    for (std::size_t k = 0; k < 5; ++k) {
      if (auto e = pos.element(k); !e) return fail(e);
      if (auto e = read_frame_field(r, k, f, mode); !e) return fail(e);
    }
    auto more = r.next_element();
    if (!more) return fail(more);
    if (!*more) return f;  // the attributes may be left out
    if (auto e = read_frame_field(r, 5, f, mode); !e) return fail(e);
    if (auto e = pos.end(); !e) return fail(e);
    return f;
  }
  return std::unexpected(r.invalid_type(kFrameExpected));
}

constexpr std::string_view kMetadataFields[] = {"schemaVersion", "frames", "valueDivisor", "attributes"};

}  // namespace

std::expected<Attributes, Error> read_attributes(PullReader& r, AttributeMode mode) {
  auto kind = r.peek();
  if (!kind) return fail(kind);
  if (*kind != json::Next::Object) return std::unexpected(r.invalid_type("a map"));
  Attributes out;
  auto note = [&](std::string_view name) {
    out.reserved_root |= surface_helpers::reserved_root_name(name);
    out.reserved_frame |= surface_helpers::reserved_frame_name(name);
    out.reserved_table |= reserved_table_name(name);
  };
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

std::expected<std::uint8_t, Error> read_u8(PullReader& r) {
  auto u = json::read_u64(r, "u8");
  if (!u) return fail(u);
  if (*u > 255) return std::unexpected(r.error_here(json::invalid_value_text(json::Unexpected::unsigned_integer(*u), "u8")));
  return static_cast<std::uint8_t>(*u);
}

std::expected<std::optional<std::uint32_t>, Error> read_optional_u32(PullReader& r) {
  auto kind = r.peek();
  if (!kind) return fail(kind);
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
  json::RecordReader rec(r, kFields, {.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Skip});
  if (auto e = rec.begin("struct Version"); !e) return fail(e);
  std::uint8_t version = 0;
  for (;;) {
    auto field = rec.next();
    if (!field) return fail(field);
    if (!*field) break;
    auto v = read_u8(r);
    if (!v) return fail(v);
    version = *v;
  }
  if (auto e = rec.require(1); !e) return fail(e);
  if (auto e = r.finish(); !e) return fail(e);
  return version;
}

std::expected<SurfaceMetadata, Error> read_surface_metadata(std::string_view metadata, AttributeMode mode) {
  PullReader r(metadata);
  json::RecordReader rec(r, kMetadataFields);
  if (auto e = rec.begin("struct SurfaceMetadata"); !e) return fail(e);
  SurfaceMetadata out;
  for (;;) {
    auto field = rec.next();
    if (!field) return fail(field);
    if (!*field) break;
    switch (**field) {
      case 0: {
        auto v = read_u8(r);
        if (!v) return fail(v);
        out.schema_version = *v;
        break;
      }
      case 1: {
        if (auto e = r.begin_array("a sequence"); !e) return fail(e);
        for (;;) {
          auto more = r.next_element();
          if (!more) return fail(more);
          if (!*more) break;
          auto f = read_frame(r, mode);
          if (!f) return fail(f);
          out.frames.push_back(std::move(*f));
        }
        break;
      }
      case 2: {
        auto d = read_optional_u32(r);
        if (!d) return fail(d);
        out.value_divisor = *d;
        break;
      }
      default: {
        auto a = read_attributes(r, mode);
        if (!a) return fail(a);
        out.attributes = std::move(*a);
        break;
      }
    }
  }
  if (auto e = rec.require(0b0011); !e) return fail(e);
  if (auto e = r.finish(); !e) return fail(e);
  return out;
}

}  // namespace ql_geo::binary_result::surface_metadata
