#include "ql_geo/geometry_group_hash/geometry_group_hash.hpp"

#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ql_base/base64/base64.hpp"
#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/structure.hpp"
#include "ql_base/json/typed.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash_ground/geo_hash_ground.hpp"
#include "ql_geo/mesh_wire/read.hpp"
#include "ql_geo/mesh_wire/wire_mesh.hpp"
#include "ql_schemas/geometry_groups/geometry_groups.hpp"
#include "ql_schemas/vegetation_instances/vegetation_instances.hpp"

namespace ql_geo::geometry_group_hash {

namespace json = ql_base::json;
namespace gg = ql_schemas::geometry_groups;
namespace vi = ql_schemas::vegetation_instances;

namespace {

std::expected<const gg::GeometryGroup*, GeoError> lookup(std::string_view name) {
  const gg::GeometryGroup* group = gg::find_group(name);
  if (!group)
    return std::unexpected(GeoError::not_hashable("unknown geometry group " + ql_base::debug_quote::quoted(name)));
  return group;
}

// The leaf of a mesh as read: its positions flattened (already f32 values) and its triangles.
std::expected<std::string, GeoError> mesh_leaf(const mesh::ReadMesh& mesh) {
  static_assert(sizeof(std::array<double, 3>) == 3 * sizeof(double));
  static_assert(sizeof(std::array<std::uint32_t, 3>) == 3 * sizeof(std::uint32_t));
  const std::span<const double> coordinates(mesh.positions.empty() ? nullptr : mesh.positions.front().data(),
                                            mesh.positions.size() * 3);
  const std::span<const std::uint32_t> indices(mesh.triangles.empty() ? nullptr : mesh.triangles.front().data(),
                                               mesh.triangles.size() * 3);
  auto digest = geo_hash::entity_hash_mesh_digest(coordinates, indices);
  if (!digest) return std::unexpected(digest.error());
  return geo_hash::hex_lower(*digest);
}

GeoError unreadable_mesh(std::string_view group, std::string_view id, const std::string& text) {
  return GeoError::not_hashable(std::string(group) + " mesh " + ql_base::debug_quote::quoted(id) + ": " + text);
}

GeoError not_a_mesh_map(std::string_view group) {
  return GeoError::not_hashable(std::string(group) + " is not a JSON object keyed by mesh id");
}

std::expected<GroupHash, GeoError> mesh_map_hash(std::string_view group, const json::Value& value) {
  if (!value.is_object()) return std::unexpected(not_a_mesh_map(group));
  std::vector<std::string> leaves;
  leaves.reserve(value.as_object().size());
  for (const auto& member : value.as_object()) {
    auto mesh = mesh::read(member.value);
    if (!mesh) return std::unexpected(unreadable_mesh(group, member.key, mesh.error()));
    auto leaf = mesh_leaf(*mesh);
    if (!leaf) return std::unexpected(leaf.error());
    leaves.push_back(std::move(*leaf));
  }
  return geo_hash::compose_hash(std::span<const std::string>(leaves));
}

// ---- the instances document ----

struct InstancesDocument {
  std::string registry_version;
  std::vector<vi::VegetationInstanceGroup> groups;
};

std::expected<InstancesDocument, std::string> read_instances_document(const json::Value& value) {
  auto wrong = [](const json::Value& v, std::string_view expected) {
    return std::unexpected(json::invalid_type_text(json::Unexpected::of(v), expected));
  };
  InstancesDocument doc;
  if (value.is_array()) {
    // The record's positional form, [registry-version, groups].
    const auto& elements = value.as_array();
    auto too_short = [&] {
      return std::unexpected(json::invalid_length_text(elements.size(), "struct VegetationInstances with 2 elements"));
    };
    if (elements.empty()) return too_short();
    if (!elements[0].is_string()) return wrong(elements[0], "a string");
    doc.registry_version = elements[0].as_string();
    if (elements.size() < 2) return too_short();
    auto groups = vi::read_groups(elements[1]);
    if (!groups) return std::unexpected(groups.error().message());
    doc.groups = std::move(*groups);
    if (elements.size() > 2) return std::unexpected(json::invalid_length_text(elements.size(), "fewer elements in array"));
    return doc;
  }
  if (!value.is_object()) return wrong(value, "struct VegetationInstances");
  bool version = false, groups_seen = false;
  for (const auto& m : value.as_object()) {
    if (m.key == "registry-version") {
      if (!m.value.is_string()) return wrong(m.value, "a string");
      doc.registry_version = m.value.as_string();
      version = true;
    } else if (m.key == "groups") {
      auto groups = vi::read_groups(m.value);
      if (!groups) return std::unexpected(groups.error().message());
      doc.groups = std::move(*groups);
      groups_seen = true;
    }
  }
  if (!version) return std::unexpected(json::missing_field_text("registry-version"));
  if (!groups_seen) return std::unexpected(json::missing_field_text("groups"));
  return doc;
}

std::expected<std::string, GeoError> instance_group_leaf(std::string_view group, const InstancesDocument& doc,
                                                         const vi::VegetationInstanceGroup& g) {
  const std::string_view text = g.instances_bin;
  const std::uint64_t ids = g.ids.size();
  // Judged from the length and the padding alone, before anything is decoded.
  auto layout = ql_base::base64::layout(text);
  if (!layout) return std::unexpected(GeoError::invalid_base64(layout.error().message()));
  const std::uint64_t limit = 32 * ids;
  if (layout->decoded_size > limit) return std::unexpected(GeoError::decoded_bytes_limit(layout->decoded_size, limit));
  std::vector<double> values((layout->decoded_size + 7) / 8);
  if (auto ok = ql_base::base64::decode_into(text, reinterpret_cast<std::uint8_t*>(values.data())); !ok)
    return std::unexpected(GeoError::invalid_base64(ok.error().message()));
  if (layout->decoded_size != limit)
    return std::unexpected(GeoError::not_hashable(std::string(group) + " template " +
                                                  ql_base::debug_quote::quoted(g.template_id) + ": instances_bin length " +
                                                  std::to_string(layout->decoded_size) + " != 32 * " +
                                                  std::to_string(ids) + " ids"));
  return geo_hash::entity_hash_instances(g.template_id, values, doc.registry_version);
}

std::expected<GroupHash, GeoError> instances_hash(std::string_view group, const json::Value& value) {
  auto doc = read_instances_document(value);
  if (!doc) return std::unexpected(GeoError::not_hashable(std::string(group) + " has invalid wire shape: " + doc.error()));
  std::vector<std::string> leaves;
  leaves.reserve(doc->groups.size());
  for (const auto& g : doc->groups) {
    auto leaf = instance_group_leaf(group, *doc, g);
    if (!leaf) return std::unexpected(leaf.error());
    leaves.push_back(std::move(*leaf));
  }
  return geo_hash::compose_hash(std::span<const std::string>(leaves));
}

std::expected<GroupHash, GeoError> by_kind(const gg::GeometryGroup& group, const json::Value& value) {
  switch (group.hashed) {
    case gg::HashKind::None: return GroupHash{};
    case gg::HashKind::GroundLayer: return geo_hash_ground::ground_materials_layer_hash(value);
    case gg::HashKind::MeshLeaf: return mesh_map_hash(group.name, value);
    case gg::HashKind::Instances: return instances_hash(group.name, value);
  }
  return GroupHash{};
}

}  // namespace

std::expected<GroupHash, GeoError> geometry_group_hash(std::string_view name, const json::Value& value) {
  auto group = lookup(name);
  if (!group) return std::unexpected(group.error());
  return by_kind(**group, value);
}

namespace {

using Leaves = std::expected<std::vector<std::string>, TextFault>;

// The leaves of a mesh map read the exact way: one pass over the whole text finds each mesh's
// source (so a reading fault anywhere wins, at the reader's position), then every mesh is
// captured from its own text, read and hashed on the pool; the first failure in document order
// is the one reported. A repeated id keeps its first place and its last mesh.
Leaves mesh_map_leaves_exact(std::string_view group, std::string_view text) {
  json::PullReader r(text);
  std::vector<std::pair<std::string, std::string_view>> entries;
  std::unordered_map<std::string, std::size_t> place;
  if (auto ok = r.begin_object(); !ok) return std::unexpected(TextFault(std::move(ok.error())));
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(TextFault(std::move(key.error())));
    if (!*key) break;
    std::string id(**key);
    auto raw = r.raw_value();
    if (!raw) return std::unexpected(TextFault(std::move(raw.error())));
    auto [at, inserted] = place.try_emplace(id, entries.size());
    if (inserted)
      entries.emplace_back(std::move(id), *raw);
    else
      entries[at->second].second = *raw;
  }
  if (auto ok = r.finish(); !ok) return std::unexpected(TextFault(std::move(ok.error())));
  place.clear();
  return ql_base::parallel::ordered_map(entries.size(), [&](std::size_t i) -> std::expected<std::string, TextFault> {
    json::PullReader mesh_text(entries[i].second);
    auto capture = mesh_wire::read_wire_mesh(mesh_text);
    if (!capture) return std::unexpected(TextFault(std::move(capture.error())));  // never: read once already
    auto mesh = mesh_wire::WireMesh::read(std::move(*capture));
    if (!mesh) return std::unexpected(TextFault(unreadable_mesh(group, entries[i].first, mesh.error())));
    auto leaf = mesh_leaf(*mesh);
    if (!leaf) return std::unexpected(TextFault(std::move(leaf.error())));
    return std::move(*leaf);
  });
}

namespace st = ql_base::json::structure;
using st::is_ws;

struct MemberText {
  std::string_view key;    // with its quotes
  std::string_view value;
};

// The member texts of a top-level object, found by its quotes and brackets alone, without
// reading any value: the split a well-formed object has, handed to `on_member` in order as they
// are found. False for anything unexpected, and for nesting near the reader's depth limit; the
// pieces are read in full afterwards.
template <class OnMember>
bool split_members(std::string_view t, OnMember&& on_member) {
  constexpr int kDepthLeft = 120;
  std::size_t i = 0;
  auto ws = [&] {
    while (i < t.size() && is_ws(t[i])) ++i;
  };
  ws();
  if (i >= t.size() || t[i] != '{') return false;
  ++i;
  ws();
  if (i < t.size() && t[i] == '}') {
    ++i;
  } else {
    for (;;) {
      if (i >= t.size() || t[i] != '"') return false;
      const std::size_t key_end = st::string_end(t, i);
      if (key_end == st::npos) return false;
      const std::string_view key = t.substr(i, key_end - i);
      i = key_end;
      ws();
      if (i >= t.size() || t[i] != ':') return false;
      ++i;
      ws();
      const std::size_t start = i;
      if (i >= t.size()) return false;
      if (t[i] == '{' || t[i] == '[') {
        i = st::container_end(t, i, kDepthLeft);
        if (i == st::npos) return false;
      } else if (t[i] == '"') {
        i = st::string_end(t, i);
        if (i == st::npos) return false;
      } else {
        while (i < t.size() && t[i] != ',' && t[i] != '}' && !is_ws(t[i])) ++i;
      }
      on_member(MemberText{key, t.substr(start, i - start)});
      ws();
      if (i < t.size() && t[i] == ',') {
        ++i;
        ws();
        continue;
      }
      if (i < t.size() && t[i] == '}') {
        ++i;
        break;
      }
      return false;
    }
  }
  ws();
  return i == t.size();
}

// The leaves of a mesh map read in parallel from the start: the members are split by quotes
// and brackets, and every key and mesh is read in full from its own text, checked and hashed on
// the pool. Nothing when the split or any piece fails to read: the exact route then reports the
// reader's error at its position (a text whose pieces all read is itself readable).
std::optional<Leaves> mesh_map_leaves_split(std::string_view group, std::string_view text) {
  // Each member is read, checked and hashed in one task, started as soon as the split finds it
  // (so the split and the reading overlap) and its capture is gone before the task ends (never
  // all meshes held at once). A member's own failure is kept with it: it counts only if no later
  // member of the same id replaces it. Inside a task of the pool, or where parallel work must stay
  // on the calling thread, the members are read after the split instead.
  struct Piece {
    MemberText text;
    std::string id;
    std::expected<std::string, GeoError> leaf;
  };
  std::atomic<bool> unreadable{false};
  auto work = [&](Piece& piece) {
    if (unreadable.load(std::memory_order_relaxed)) return;
    json::PullReader key(piece.text.key);
    auto id = key.read_string();
    if (!id) return unreadable.store(true, std::memory_order_relaxed);
    piece.id = *id;
    if (!key.finish()) return unreadable.store(true, std::memory_order_relaxed);
    json::PullReader value(piece.text.value);
    auto capture = mesh_wire::read_wire_mesh(value);
    if (!capture || !value.finish()) return unreadable.store(true, std::memory_order_relaxed);
    auto mesh = mesh_wire::WireMesh::read(std::move(*capture));
    if (!mesh)
      piece.leaf = std::unexpected(unreadable_mesh(group, piece.id, mesh.error()));
    else
      piece.leaf = mesh_leaf(*mesh);
  };
  std::deque<Piece> pieces;  // pieces already handed out stay in place
  std::optional<ql_base::parallel::TaskGroup> tasks;  // after the pieces: it waits before they go
  if (!ql_base::parallel::serial_active() && !ql_base::parallel::in_task()) tasks.emplace();
  const bool split = split_members(text, [&](const MemberText& m) {
    Piece& piece = pieces.emplace_back(Piece{m, {}, std::string()});
    if (tasks) tasks->spawn([&work, &piece] { work(piece); });
  });
  if (!split) unreadable.store(true, std::memory_order_relaxed);
  if (tasks)
    tasks->wait();
  else
    ql_base::parallel::for_each_index(pieces.size(), [&](std::size_t i) { work(pieces[i]); });
  if (unreadable.load()) return std::nullopt;
  // A repeated id keeps its first place and its last mesh, as the reader keeps it; the first
  // failure in that order is the one reported.
  std::vector<Piece*> entries;
  entries.reserve(pieces.size());
  std::unordered_map<std::string_view, std::size_t> place;
  for (auto& piece : pieces) {
    auto [at, inserted] = place.try_emplace(piece.id, entries.size());
    if (inserted)
      entries.push_back(&piece);
    else
      entries[at->second] = &piece;
  }
  std::vector<std::string> leaves;
  leaves.reserve(entries.size());
  for (Piece* piece : entries) {
    if (!piece->leaf) return Leaves(std::unexpected(TextFault(std::move(piece->leaf.error()))));
    leaves.push_back(std::move(*piece->leaf));
  }
  return Leaves(std::move(leaves));
}

}  // namespace

std::expected<GroupHash, TextFault> geometry_group_hash_text(std::string_view name, std::string_view text) {
  const gg::GeometryGroup* group = gg::find_group(name);
  std::size_t first = 0;
  while (first < text.size() && (text[first] == ' ' || text[first] == '\t' || text[first] == '\n' || text[first] == '\r'))
    ++first;
  if (!group || group->hashed != gg::HashKind::MeshLeaf || first >= text.size() || text[first] != '{') {
    // Every other case reads a tree; an unknown name is judged after the text is read.
    auto value = json::parse(text);
    if (!value) return std::unexpected(TextFault(std::move(value.error())));
    auto hash = geometry_group_hash(name, *value);
    if (!hash) return std::unexpected(TextFault(std::move(hash.error())));
    return *hash;
  }
  auto leaves = mesh_map_leaves_split(group->name, text);
  if (!leaves) leaves = mesh_map_leaves_exact(group->name, text);
  if (!*leaves) return std::unexpected(std::move(leaves->error()));
  auto hash = geo_hash::compose_hash(std::span<const std::string>(**leaves));
  if (!hash) return std::unexpected(TextFault(std::move(hash.error())));
  return GroupHash(std::move(*hash));
}

}  // namespace ql_geo::geometry_group_hash
