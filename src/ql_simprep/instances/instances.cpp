/*
 * Reads vegetation instance documents, expands them into one mesh per tree, and builds such
 * documents from tree point features. read_document pulls a document in object or positional form.
 * expand_instances checks the registry version, decodes every group's Base64 tuples into four
 * doubles per tree, builds every group's template faces, and only then writes one mesh per
 * distinct id. instances_from_points streams the features into TreeRecords, picks a registry model
 * per tree, derives scales and metre offsets from a reference point, and groups trees by template.
 * It writes the tuples through push_le in the same little-endian order that expand_instances reads
 * back.
 */
#include "ql_simprep/instances/instances.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/pull_value.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/typed.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/unicode/unicode.hpp"
#include "ql_simprep/vegetation_convert/vegetation_convert.hpp"
#include "ql_simprep/vegetation_mesh/vegetation_mesh.hpp"

namespace ql_simprep::instances {

namespace json = ql_base::json;
namespace vi = ql_schemas::vegetation_instances;
using vegetation::CorruptInstances;
using vegetation::VegetationError;

namespace {

constexpr double kDegToRad = 0.017453292519943295;

// Returns an owned copy of the string just read, so the result does not depend on the reader's
// buffer.
std::expected<std::string, json::Error> read_text(json::PullReader& r) {
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

// The array form reads exactly three elements in field order, with the same member lambda as the
// object form. The object form passes 0b111, one bit for each of the three fields.
std::expected<void, json::Error> read_group(json::PullReader& r, vi::VegetationInstanceGroup& g) {
  static constexpr std::string_view kFields[] = {"template", "ids", "instances_bin"};
  const auto member = [&](std::size_t field) -> std::expected<void, json::Error> {
    if (field == 0) return json::assign(read_text(r), g.template_id);
    if (field == 1) return json::read_list(r, g.ids, read_text);
    return json::assign(read_text(r), g.instances_bin);
  };
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == json::Next::Array) {
    json::PositionalReader pos(r, "struct VegetationInstanceGroup with 3 elements");
    if (auto e = pos.begin(); !e) return e;
    for (std::size_t k = 0; k < 3; ++k) {
      if (auto e = pos.element(k); !e) return e;
      if (auto e = member(k); !e) return e;
    }
    return pos.end();
  }
  json::RecordReader rec(r, kFields, {.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Skip});
  return json::read_record(rec, "struct VegetationInstanceGroup", 0b111, member);
}

std::expected<void, json::Error> read_groups(json::PullReader& r, std::vector<vi::VegetationInstanceGroup>& groups) {
  return json::read_list(r, groups, [](json::PullReader& rr) -> std::expected<vi::VegetationInstanceGroup, json::Error> {
    vi::VegetationInstanceGroup g;
    if (auto e = read_group(rr, g); !e) return std::unexpected(std::move(e.error()));
    return g;
  });
}

// Only the 64 alphabet symbols are accepted, so an "=" anywhere before the last quad is reported
// as an invalid symbol.
bool base64_symbol(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

VegetationError bad_bin(const ql_base::base64::Fault& f) {
  return CorruptInstances{"bad instances_bin: " + f.message()};
}

// model points into the caller's ClientModels and is valid only while those models live. tuples
// holds scale_xy, scale_z, tx and ty for each tree in turn.
struct Decoded {
  const vegetation::ClientModel* model;
  std::vector<double> tuples;  // 4 per tree
};

}  // namespace

// finish runs only after every member has been read, so a member fault is reported before a fault
// in trailing text.
std::expected<vi::VegetationInstances, json::Error> read_document(std::string_view text) {
  static constexpr std::string_view kFields[] = {"registry-version", "groups"};
  json::PullReader r(text);
  vi::VegetationInstances doc;
  const auto member = [&](std::size_t field) -> std::expected<void, json::Error> {
    if (field == 0) return json::assign(read_text(r), doc.registry_version);
    return read_groups(r, doc.groups);
  };
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == json::Next::Array) {
    json::PositionalReader pos(r, "struct VegetationInstances with 2 elements");
    if (auto e = pos.begin(); !e) return std::unexpected(std::move(e.error()));
    for (std::size_t k = 0; k < 2; ++k) {
      if (auto e = pos.element(k); !e) return std::unexpected(std::move(e.error()));
      if (auto e = member(k); !e) return std::unexpected(std::move(e.error()));
    }
    if (auto e = pos.end(); !e) return std::unexpected(std::move(e.error()));
  } else {
    json::RecordReader rec(r, kFields, {.duplicates = json::DuplicateKeys::Refuse, .unknown = json::Unknown::Skip});
    if (auto e = json::read_record(rec, "struct VegetationInstances", 0b11, member); !e)
      return std::unexpected(std::move(e.error()));
  }
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return doc;
}

// layout judges the overall shape first. Only then are the symbols walked, without allocating the
// decoded size.
std::expected<void, ql_base::base64::Fault> check_base64(std::string_view text) noexcept {
  namespace b64 = ql_base::base64;
  const auto shape = b64::layout(text);
  if (!shape) return std::unexpected(shape.error());
  if (text.empty()) return {};
  // Every quad but the last: four alphabet symbols ("=" included among the faults).
  const std::size_t last = text.size() - 4;
  for (std::size_t i = 0; i < last; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!base64_symbol(c)) return std::unexpected(b64::Fault::invalid_symbol(c, i));
  }
  // The last quad by the decoder itself, its offsets moved to the whole text.
  std::uint8_t tail[3];
  auto r = b64::decode_into(text.substr(last), tail);
  if (!r) {
    b64::Fault f = r.error();
    // Only the two symbol kinds carry an offset into the text. A fault at offset 1 of the tail
    // becomes offset 9 in the whole text.
    if (f.kind == b64::Fault::Kind::InvalidSymbol || f.kind == b64::Fault::Kind::InvalidLastSymbol) f.offset += last;
    return std::unexpected(f);
  }
  return {};
}

std::expected<std::string, VegetationError> expand_instances(const vi::VegetationInstances& doc,
                                                             const vegetation::ClientModels& models,
                                                             std::string_view expected_registry_version) {
  namespace b64 = ql_base::base64;
  if (doc.registry_version != expected_registry_version)
    return std::unexpected(VegetationError(
        vegetation::RegistryVersionMismatch{doc.registry_version, std::string(expected_registry_version)}));
  // If a model name is listed twice, emplace keeps its first index.
  std::unordered_map<std::string_view, std::size_t> by_id;
  for (std::size_t i = 0; i < models.size(); ++i) by_id.emplace(models[i].first, i);

  // Every group decoded before any mesh is built.
  std::vector<Decoded> decoded;
  decoded.reserve(doc.groups.size());
  // A group fails with ModelNotFound, a bad Base64 shape, or a wrong length before its bytes are
  // decoded. The first failing group stops the whole expansion.
  for (const auto& g : doc.groups) {
    const auto it = by_id.find(g.template_id);
    if (it == by_id.end()) return std::unexpected(VegetationError(vegetation::ModelNotFound{g.template_id}));
    const auto shape = b64::layout(g.instances_bin);
    if (!shape) return std::unexpected(bad_bin(shape.error()));
    // Each id carries four 8-byte doubles. For example, 3 ids need 96 decoded bytes, which is 128
    // Base64 characters.
    const std::size_t want = g.ids.size() * 32;
    if (shape->decoded_size != want) {
      // The decoder's fault comes first; the text is checked without a buffer of its size.
      if (auto c = check_base64(g.instances_bin); !c) return std::unexpected(bad_bin(c.error()));
      return std::unexpected(VegetationError(CorruptInstances{"instances_bin length " +
                                                              std::to_string(shape->decoded_size) + " != 32 * " +
                                                              std::to_string(g.ids.size()) + " ids"}));
    }
    std::vector<std::uint8_t> bytes(want);
    if (auto d = b64::decode_into(g.instances_bin, bytes.data()); !d) return std::unexpected(bad_bin(d.error()));
    Decoded out{&models[it->second].second, std::vector<double>(g.ids.size() * 4)};
    for (std::size_t k = 0; k < out.tuples.size(); ++k) {
      std::uint64_t w = 0;
      // The bytes are assembled from high to low, so byte k*8 becomes the lowest byte. Tuple k = 1
      // reads bytes 8 to 15.
      for (int b = 7; b >= 0; --b) w = (w << 8) | bytes[k * 8 + static_cast<std::size_t>(b)];
      out.tuples[k] = std::bit_cast<double>(w);
    }
    decoded.push_back(std::move(out));
  }
  // Every group's triangles, in order.
  std::vector<vegetation_mesh::Faces> faces;
  faces.reserve(decoded.size());
  // Faces are built only after every group has decoded, so a decode fault in a later group comes
  // before a face fault in an earlier one.
  for (const auto& d : decoded) {
    auto f = vegetation_mesh::template_faces(*d.model);
    if (!f) return std::unexpected(std::move(f.error()));
    faces.push_back(std::move(*f));
  }
  // One slot per distinct id: its first position, the last (group, tree) that names it.
  struct Slot {
    std::string_view id;
    std::size_t group, tree;
  };
  std::vector<Slot> slots;
  std::unordered_map<std::string_view, std::size_t> slot_of;
  for (std::size_t gi = 0; gi < doc.groups.size(); ++gi) {
    const auto& ids = doc.groups[gi].ids;
    for (std::size_t t = 0; t < ids.size(); ++t) {
      // Slots keep the order of each id's first appearance. A later occurrence overwrites group
      // and tree, so if id "a" appears at group 0 tree 2 and again at group 1 tree 0, it is
      // written first but uses group 1 tree 0.
      const auto [it, fresh] = slot_of.emplace(ids[t], slots.size());
      if (fresh)
        slots.push_back({ids[t], gi, t});
      else
        slots[it->second] = {ids[t], gi, t};
    }
  }
  std::string out = "{";
  std::vector<std::array<double, 3>> vertices;
  for (std::size_t s = 0; s < slots.size(); ++s) {
    const Slot& slot = slots[s];
    const Decoded& d = decoded[slot.group];
    const double* q = &d.tuples[slot.tree * 4];
    // The order here must match the order in which instances_from_points pushes its four values.
    const double scale_xy = q[0], scale_z = q[1], tx = q[2], ty = q[3];
    const auto& t = d.model->coordinates;
    // The vertex buffer is reused across slots. Coordinates beyond the last full triple are
    // ignored.
    vertices.resize(t.size() / 3);
    for (std::size_t v = 0; v < vertices.size(); ++v) {
      const double x = t[3 * v] * scale_xy;
      const double y = t[3 * v + 1] * scale_xy;
      const double z = t[3 * v + 2] * scale_z;
      // Adding 0.0 turns a negative zero into positive zero, so the text written for it matches an
      // unshifted zero.
      vertices[v] = {x + tx, y + ty, z + 0.0};
    }
    if (s) out.push_back(',');
    json::push_string(out, slot.id);
    out.push_back(':');
    vegetation_mesh::write_mesh_parts(out, d.model->mesh_id, vertices, faces[slot.group], nullptr);
  }
  out.push_back('}');
  return out;
}

namespace {

// What instancing reads of one tree feature: its id when a string, its longitude and latitude
// (numbers or number texts) and its properties. The features array is streamed into these
// records, so only the properties become a value tree.
struct TreeRecord {
  std::optional<std::string> id;
  std::optional<double> lon, lat;
  json::Value properties;  // an object, or null when the feature has none
};

// A coordinate as the tree route reads it: a number, or a text whose trimmed form is number text.
std::expected<std::optional<double>, json::Error> read_coordinate(json::PullReader& r) {
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == json::Next::Number) {
    auto n = r.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    return n->to_double();
  }
  if (*next == json::Next::String) {
    auto t = r.read_string();
    if (!t) return std::unexpected(std::move(t.error()));
    return ql_base::numtext::parse_decimal(ql_base::unicode::trim_white_space(*t));
  }
  if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
  return std::nullopt;
}

// `coordinates` of a geometry: the first two elements when there are at least two.
std::expected<void, json::Error> read_coordinates(json::PullReader& r, TreeRecord& t) {
  // Both values are reset, so a later "coordinates" member without a usable pair clears a pair
  // that an earlier member gave.
  t.lon.reset();
  t.lat.reset();
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != json::Next::Array) return r.skip_value();
  if (auto e = r.begin_array(); !e) return e;
  std::optional<double> first, second;
  std::size_t count = 0;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (count < 2) {
      auto c = read_coordinate(r);
      if (!c) return std::unexpected(std::move(c.error()));
      (count == 0 ? first : second) = *c;
    } else if (auto e = r.skip_value(); !e) {
      return e;
    }
    ++count;
  }
  // The first two elements must both read as numbers. Elements after the second, such as a height,
  // are skipped.
  if (count >= 2 && first && second) {
    t.lon = first;
    t.lat = second;
  }
  return {};
}

// A repeated key keeps its last value, as the value tree does: each member read again replaces
// what an earlier one gave.
std::expected<void, json::Error> read_geometry(json::PullReader& r, TreeRecord& t) {
  // A later geometry member that is not an object, or that has no usable coordinates, clears the
  // position from an earlier one, matching last-wins.
  t.lon.reset();
  t.lat.reset();
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != json::Next::Object) return r.skip_value();
  if (auto e = r.begin_object(); !e) return e;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key == "coordinates") {
      if (auto e = read_coordinates(r, t); !e) return e;
    } else if (auto e = r.skip_value(); !e) {
      return e;
    }
  }
  return {};
}

std::expected<TreeRecord, json::Error> read_tree(json::PullReader& r) {
  TreeRecord t;
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  // A feature that is not an object gives an empty record: no id, no position and null properties.
  // It still becomes a tree and gets a fallback id.
  if (*next != json::Next::Object) {
    if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
    return t;
  }
  if (auto e = r.begin_object(); !e) return std::unexpected(std::move(e.error()));
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const std::string_view k = **key;
    if (k == "id") {
      auto kind = r.peek();
      if (!kind) return std::unexpected(std::move(kind.error()));
      if (*kind == json::Next::String) {
        auto s = r.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        t.id = std::string(*s);
      } else {
        // An id that is not a string clears an earlier string id, so the fallback id is used.
        t.id.reset();
        if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
      }
    } else if (k == "geometry") {
      if (auto e = read_geometry(r, t); !e) return std::unexpected(std::move(e.error()));
    } else if (k == "properties") {
      auto v = json::read_value(r);
      if (!v) return std::unexpected(std::move(v.error()));
      t.properties = std::move(*v);
    } else if (auto e = r.skip_value(); !e) {
      return std::unexpected(std::move(e.error()));
    }
  }
  return t;
}

// The whole features array read first, so its syntax faults come before any registry fault.
std::expected<std::vector<TreeRecord>, json::Error> read_trees(std::string_view text) {
  json::PullReader r(text);
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  // The top level must be an array. Any other kind is refused with the reader's type text.
  if (*next != json::Next::Array) return std::unexpected(r.invalid_type("a sequence"));
  std::vector<TreeRecord> trees;
  if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto t = read_tree(r);
    if (!t) return std::unexpected(std::move(t.error()));
    trees.push_back(std::move(*t));
  }
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return trees;
}

// Eight little-endian bytes of a double, as Base64 will carry them.
void push_le(std::vector<std::uint8_t>& bytes, double x) {
  const auto w = std::bit_cast<std::uint64_t>(x);
  std::uint8_t b[8];
  for (int k = 0; k < 8; ++k) b[k] = static_cast<std::uint8_t>(w >> (8 * k));
  bytes.insert(bytes.end(), b, b + 8);
}

}  // namespace

std::expected<std::string, std::string> instances_from_points(std::string_view features_text, double reference_lon,
                                                              double reference_lat, std::string_view registry_text,
                                                              std::string_view registry_version) {
  // Features are read before the registry is parsed, so a features syntax fault is reported before
  // any registry fault.
  auto trees = read_trees(features_text);
  if (!trees) return std::unexpected(trees.error().message());
  auto registry = json::parse(registry_text);
  if (!registry) return std::unexpected(registry.error().message());
  auto models = vegetation::parse_client_models(*registry);
  if (!models) return std::unexpected(models.error().message());
  const vegetation_convert::ModelLookup lookup(*models);
  // c0 scales east-west distances at the reference latitude, the same for every tree.
  const double c0 = std::cos(reference_lat * kDegToRad);
  constexpr double kEarthRadius = 6371000.0;
  struct Group {
    std::string_view template_id;
    std::vector<std::size_t> trees;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string_view, std::size_t> group_of;
  for (std::size_t i = 0; i < trees->size(); ++i) {
    const TreeRecord& t = (*trees)[i];
    // props is passed as null when properties is missing or is not an object, and choose and
    // resolve_dims receive that null.
    const json::Object* props = t.properties.is_object() ? &t.properties.as_object() : nullptr;
    auto entry = lookup.choose(props);
    if (!entry) return std::unexpected(entry.error().message());
    const auto [h, c] = vegetation::resolve_dims(props, *entry->model);
    // Example: a resolved height of 12 on a model of height 8 gives scale_z = 1.5.
    const double scale_z = h / entry->model->height;
    const double scale_xy = c / entry->model->crown_diameter;
    double tx = 0.0, ty = 0.0;
    if (t.lon && t.lat) {
      // Example: 0.001 degrees east of a reference at latitude 60 gives 0.001 × 0.0174533 ×
      // 6371000 × 0.5, about 55.6 m. A tree without both coordinates stays at offset 0, 0.
      tx = (((*t.lon - reference_lon) * kDegToRad) * kEarthRadius) * c0;
      ty = ((*t.lat - reference_lat) * kDegToRad) * kEarthRadius;
    }
    // Groups follow the order in which each template first appears. Within a group, trees keep
    // their feature order.
    const auto [it, fresh] = group_of.emplace(*entry->id, groups.size());
    if (fresh) groups.push_back({*entry->id, {}, {}});
    Group& g = groups[it->second];
    g.trees.push_back(i);
    for (const double x : {scale_xy, scale_z, tx, ty}) push_le(g.bytes, x);
  }
  // This is only a capacity estimate: about 64 bytes per group, 16 per id, and 4/3 of the raw
  // bytes for Base64. It does not affect the output.
  std::size_t size = 64 + registry_version.size();
  for (const Group& g : groups) size += 64 + g.trees.size() * 16 + g.bytes.size() * 4 / 3;
  std::string out;
  out.reserve(size);
  out.append(R"({"registry-version":)");
  json::push_string(out, registry_version);
  out.append(R"(,"groups":[)");
  std::string fallback;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    if (gi) out.push_back(',');
    out.append(R"({"template":)");
    json::push_string(out, groups[gi].template_id);
    out.append(R"(,"ids":[)");
    for (std::size_t k = 0; k < groups[gi].trees.size(); ++k) {
      if (k) out.push_back(',');
      const std::size_t i = groups[gi].trees[k];
      const TreeRecord& t = (*trees)[i];
      if (t.id) {
        json::push_string(out, *t.id);
      } else {
        // The fallback id uses the feature's index in the whole array, not its index in the group.
        // Feature 5 without an id becomes "tree-5".
        fallback = "tree-";
        ql_base::numtext::push_u64(fallback, i);
        json::push_string(out, fallback);
      }
    }
    out.append(R"(],"instances_bin":")");
    out.append(ql_base::base64::encode(groups[gi].bytes));
    out.append("\"}");
  }
  out.append("]}");
  return out;
}

}  // namespace ql_simprep::instances
