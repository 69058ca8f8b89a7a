#include "ql_geo/binary_geometry/metadata.hpp"

#include <array>
#include <utility>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/typed.hpp"
#include "ql_geo/binary_frame/metadata.hpp"

namespace ql_geo::binary_geometry {

namespace json = ql_base::json;

std::string GeometryFrameError::message() const {
  if (is_frame()) return frame_error().message();
  return "invalid geometry document: " + invalid_message();
}

namespace {

using json::Error;
using json::PullReader;
using json::RecordReader;

template <class T>
using Read = std::expected<T, Error>;

#define QL_TRY(expr)                                                \
  do {                                                              \
    if (auto ql_try_ = (expr); !ql_try_) return std::unexpected(std::move(ql_try_.error())); \
  } while (0)

constexpr json::RecordOptions kStrict{.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Refuse};

Read<std::string> read_text(PullReader& r) {
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

// A JSON array read element by element into `out`, which it replaces: a member given twice
// keeps its last list.
template <class T, class ReadOne>
Read<void> read_list(PullReader& r, std::vector<T>& out, ReadOne read_one) {
  out.clear();
  QL_TRY(r.begin_array());
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    auto item = read_one(r);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
}

Read<std::vector<std::string>> read_texts(PullReader& r) {
  std::vector<std::string> out;
  QL_TRY(read_list(r, out, read_text));
  return out;
}

// Any JSON value, as parsed. The whole metadata passed the strict object check before, so the
// value's bytes are well-formed and free of repeated keys.
Read<json::Value> read_any(PullReader& r) {
  auto raw = r.raw_value();
  if (!raw) return std::unexpected(std::move(raw.error()));
  return json::parse(*raw);
}

Read<json::Object> read_object(PullReader& r) {
  auto k = r.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != json::Next::Object) return std::unexpected(r.invalid_type("a map"));
  auto v = read_any(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::move(v->as_object());
}

Read<MeshSpan> read_mesh(PullReader& r) {
  static constexpr std::string_view kFields[] = {"id",         "coordinateStart", "coordinateCount",
                                                 "indexStart", "indexCount",      "attributes"};
  RecordReader rec(r, kFields, kStrict);
  QL_TRY(rec.begin("struct MeshSpan"));
  MeshSpan m;
  for (;;) {
    auto f = rec.next();
    if (!f) return std::unexpected(std::move(f.error()));
    if (!*f) break;
    switch (**f) {
      case 0: {
        auto s = read_text(r);
        if (!s) return std::unexpected(std::move(s.error()));
        m.id = std::move(*s);
        break;
      }
      case 5: {
        auto o = read_object(r);
        if (!o) return std::unexpected(std::move(o.error()));
        m.attributes = std::move(*o);
        break;
      }
      default: {
        auto u = json::read_u64(r);
        if (!u) return std::unexpected(std::move(u.error()));
        std::uint64_t* slot[] = {nullptr, &m.coordinate_start, &m.coordinate_count, &m.index_start, &m.index_count};
        *slot[**f] = *u;
      }
    }
  }
  QL_TRY(rec.require(0b011111));
  return m;
}

Read<MeshGroup> read_group(PullReader& r) {
  static constexpr std::string_view kFields[] = {"name", "meshes"};
  RecordReader rec(r, kFields, kStrict);
  QL_TRY(rec.begin("struct MeshGroup"));
  MeshGroup g;
  for (;;) {
    auto f = rec.next();
    if (!f) return std::unexpected(std::move(f.error()));
    if (!*f) break;
    if (**f == 0) {
      auto s = read_text(r);
      if (!s) return std::unexpected(std::move(s.error()));
      g.name = std::move(*s);
      continue;
    }
    QL_TRY(read_list(r, g.meshes, read_mesh));
  }
  QL_TRY(rec.require(0b11));
  return g;
}

Read<InstanceGroup> read_instance_group(PullReader& r) {
  static constexpr std::string_view kFields[] = {"template", "ids", "start"};
  RecordReader rec(r, kFields, kStrict);
  QL_TRY(rec.begin("struct InstanceGroup"));
  InstanceGroup g;
  for (;;) {
    auto f = rec.next();
    if (!f) return std::unexpected(std::move(f.error()));
    if (!*f) break;
    if (**f == 0) {
      auto s = read_text(r);
      if (!s) return std::unexpected(std::move(s.error()));
      g.template_name = std::move(*s);
    } else if (**f == 1) {
      auto ids = read_texts(r);
      if (!ids) return std::unexpected(std::move(ids.error()));
      g.ids = std::move(*ids);
    } else {
      auto u = json::read_u64(r);
      if (!u) return std::unexpected(std::move(u.error()));
      g.start = *u;
    }
  }
  QL_TRY(rec.require(0b111));
  return g;
}

Read<std::optional<InstanceMetadata>> read_instances(PullReader& r) {
  auto k = r.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k == json::Next::Null) {
    QL_TRY(r.read_null());
    return std::optional<InstanceMetadata>{};
  }
  static constexpr std::string_view kFields[] = {"registryVersion", "groups"};
  RecordReader rec(r, kFields, kStrict);
  QL_TRY(rec.begin("struct InstanceMetadata"));
  InstanceMetadata inst;
  for (;;) {
    auto f = rec.next();
    if (!f) return std::unexpected(std::move(f.error()));
    if (!*f) break;
    if (**f == 0) {
      auto s = read_text(r);
      if (!s) return std::unexpected(std::move(s.error()));
      inst.registry_version = std::move(*s);
      continue;
    }
    QL_TRY(read_list(r, inst.groups, read_instance_group));
  }
  QL_TRY(rec.require(0b11));
  return std::optional<InstanceMetadata>(std::move(inst));
}

Read<std::map<std::string, std::vector<std::string>>> read_source_order(PullReader& r) {
  QL_TRY(r.begin_object());
  std::map<std::string, std::vector<std::string>> out;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return out;
    std::string name(**key);
    auto keys = read_texts(r);
    if (!keys) return std::unexpected(std::move(keys.error()));
    out[std::move(name)] = std::move(*keys);
  }
}

Read<GeometryMetadata> read_metadata(std::string_view text) {
  static constexpr std::string_view kFields[] = {"schemaVersion", "groups", "instances", "sources", "sourceOrder"};
  PullReader r(text);
  RecordReader rec(r, kFields, kStrict);
  QL_TRY(rec.begin("struct GeometryMetadata"));
  GeometryMetadata md;
  for (;;) {
    auto f = rec.next();
    if (!f) return std::unexpected(std::move(f.error()));
    if (!*f) break;
    switch (**f) {
      case 0: {
        auto u = json::read_u64(r, "u16");
        if (!u) return std::unexpected(std::move(u.error()));
        if (*u > 0xFFFF)
          return std::unexpected(
              r.error_here(json::invalid_value_text(json::Unexpected::unsigned_integer(*u), "u16")));
        md.schema_version = static_cast<std::uint16_t>(*u);
        break;
      }
      case 1: {
        QL_TRY(read_list(r, md.groups, read_group));
        break;
      }
      case 2: {
        auto inst = read_instances(r);
        if (!inst) return std::unexpected(std::move(inst.error()));
        md.instances = std::move(*inst);
        break;
      }
      case 3: {
        auto o = read_object(r);
        if (!o) return std::unexpected(std::move(o.error()));
        md.sources = std::move(*o);
        break;
      }
      case 4: {
        auto order = read_source_order(r);
        if (!order) return std::unexpected(std::move(order.error()));
        md.source_order = std::move(*order);
        break;
      }
    }
  }
  QL_TRY(rec.require(0b00011));
  QL_TRY(r.finish());
  return md;
}

#undef QL_TRY

}  // namespace

std::expected<GeometryMetadata, GeometryFrameError> parse_metadata(std::string_view metadata,
                                                                   std::uint32_t max_bytes,
                                                                   std::uint32_t max_depth) {
  if (metadata.size() > max_bytes) return invalid("geometry metadata limit exceeded");
  if (auto ok = binary_frame::metadata::validate_metadata_object(metadata, max_depth); !ok)
    return std::unexpected(GeometryFrameError::frame(std::move(ok.error())));
  auto md = read_metadata(metadata);
  if (!md) return invalid(md.error().message());
  if (md->schema_version != 1) return invalid("a schema 1 frame (2 or 3 sections) must declare schemaVersion 1");
  return std::move(*md);
}

}  // namespace ql_geo::binary_geometry
