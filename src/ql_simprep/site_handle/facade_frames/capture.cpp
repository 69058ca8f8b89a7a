#include "ql_simprep/site_handle/facade_frames/capture.hpp"

#include <algorithm>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_geo/json_js/json_js.hpp"

namespace ql_simprep::site_handle::facade_frames {
namespace {

using ql_base::json::Member;
using ql_base::json::Object;
using ql_geo::json_js::cmp_js_keys;
using Indices = std::optional<std::vector<std::uint32_t>>;

constexpr std::string_view kOpening = R"({"v":1,"geometries":)";
constexpr std::string_view kSeparator = R"(,"ground-geometry":)";
constexpr std::string_view kAlignment = R"(,"terrain-alignment":)";

enum class Group : unsigned char { Geometries, Ground };

bool holds(const Object& members, std::string_view key) {
  for (const Member& m : members)
    if (m.key == key) return true;
  return false;
}

// A per-thread list kept between calls stays small: one that grew large is let go.
template <class T>
void keep_small(std::vector<T>& v) {
  if (v.capacity() > 4096) std::vector<T>().swap(v);
}

// A retained member that a re-anchored geometry list replaces, or whose blob would contradict
// it: the wire reader prefers "coordinates_bin" over "coordinates", so a stale blob kept beside
// the tile-frame coordinates would re-synthesise the job at the wrong place.
bool replaced(std::string_view key, bool coordinates, bool indices) {
  if (coordinates && (key == "coordinates" || key == "coordinates_bin" || key == "coordinates_bin_encoding"))
    return true;
  return indices && (key == "indices" || key == "indices_bin" || key == "indices_bin_encoding");
}

// One mesh object written canonically: the retained members with the mesh's own geometry set
// in place. Members are sorted by reference, numbers written straight from the mesh lists. The
// member list is kept per thread: nothing here starts parallel work, so no other use of it can
// interleave on the same thread.
void write_mesh(std::string& out, const Object& retained, std::span<const double> coordinates, const Indices& indices,
                Group group) {
  const bool keep_as_is = coordinates.empty() && !indices && holds(retained, "coordinates");
  if (keep_as_is) {
    ql_geo::json_js::write_canonical(out, ql_base::json::Value(retained));
    return;
  }
  const bool set_indices = indices && (group == Group::Ground || !holds(retained, "indices_bin"));
  // Sliced ground indices are the slice's own, so any packed index blob of the source goes; the
  // geometries object keeps its member's blob, whose indices are the mesh's.
  const bool drop_index_blob = set_indices && group == Group::Ground;
  thread_local std::vector<const Member*> scratch;
  scratch.clear();
  for (const Member& m : retained) {
    if (replaced(m.key, true, false)) continue;
    if (set_indices && m.key == "indices") continue;
    if (drop_index_blob && (m.key == "indices_bin" || m.key == "indices_bin_encoding")) continue;
    scratch.push_back(&m);
  }
  static const Member kCoordinates{"coordinates", {}};
  static const Member kIndices{"indices", {}};
  scratch.push_back(&kCoordinates);
  if (set_indices) scratch.push_back(&kIndices);
  std::sort(scratch.begin(), scratch.end(),
            [](const Member* a, const Member* b) { return cmp_js_keys(a->key, b->key) < 0; });
  out.push_back('{');
  bool first = true;
  for (const Member* m : scratch) {
    if (!first) out.push_back(',');
    first = false;
    ql_base::json::push_string(out, m->key);
    out.push_back(':');
    if (m == &kCoordinates) {
      ql_geo::json_js::write_numbers(out, coordinates);
    } else if (m == &kIndices) {
      out.push_back('[');
      bool first_index = true;
      for (std::uint32_t i : *indices) {
        if (!first_index) out.push_back(',');
        first_index = false;
        ql_base::numtext::push_u64(out, i);
      }
      out.push_back(']');
    } else {
      ql_geo::json_js::write_canonical(out, m->value);
    }
  }
  out.push_back('}');
  keep_small(scratch);
}

// Meshes as one canonical object by id: `order` (the caller's, reordered here) sorted stably by
// id, a repeated id keeping its last mesh, as a map insert would; `write` writes one mesh.
template <class T, class Id, class Write>
void write_by_id(std::string& out, std::vector<T>& order, Id id, Write write) {
  std::stable_sort(order.begin(), order.end(), [&](const T& a, const T& b) { return cmp_js_keys(id(a), id(b)) < 0; });
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && id(order[i + 1]) == id(order[i])) continue;
    if (!first) out.push_back(',');
    first = false;
    ql_base::json::push_string(out, id(order[i]));
    out.push_back(':');
    write(out, order[i]);
  }
  out.push_back('}');
}

void write_meshes(std::string& out, std::vector<const TileMesh*>& order, Group group) {
  write_by_id(
      out, order, [](const TileMesh* m) { return m->id; },
      [group](std::string& o, const TileMesh* m) { write_mesh(o, *m->entry, m->coordinates, m->indices, group); });
}

// The document around a "geometries" object that `write_geometries` appends.
template <class WriteGeometries>
void write_document(std::string& out, WriteGeometries write_geometries, std::string_view ground,
                    const CaptureChoice& choice) {
  out += kOpening;
  write_geometries(out);
  out += kSeparator;
  out += ground;
  if (choice.kind == CaptureChoice::Kind::Aligned) {
    out += kAlignment;
    if (choice.alignment)
      ql_base::json::push_string(out, *choice.alignment);
    else
      out += "null";
  }
  out.push_back('}');
}

// Small captures (the common case: a few buildings and a small ground) are written into a
// per-thread buffer and copied out at their exact size, so that a call with many jobs touches
// only as much fresh memory as its answers hold; a large one is written in place. `estimate`
// bounds the text's size from above except for retained members.
constexpr std::size_t kScratchLimit = 1 << 16;

template <class WriteGeometries>
std::string assemble(std::size_t estimate, WriteGeometries write_geometries, std::string_view ground,
                     const CaptureChoice& choice) {
  estimate += kOpening.size() + kSeparator.size() + ground.size() + kAlignment.size() + 8;
  if (choice.alignment) estimate += 6 * choice.alignment->size();
  if (estimate > kScratchLimit) {
    std::string out;
    out.reserve(estimate);
    write_document(out, write_geometries, ground, choice);
    return out;
  }
  thread_local std::string scratch;
  scratch.clear();
  write_document(scratch, write_geometries, ground, choice);
  std::string out(scratch);
  if (scratch.capacity() > kScratchLimit) std::string().swap(scratch);
  return out;
}

std::size_t mesh_estimate(std::string_view id, std::size_t coordinates, const Indices& indices) {
  return id.size() + 24 * coordinates + 8 * (indices ? indices->size() : 0) + 64;
}

std::string assemble_meshes(std::vector<const TileMesh*>& targets, std::string_view ground,
                            const CaptureChoice& choice) {
  std::size_t estimate = 0;
  for (const TileMesh* m : targets) estimate += mesh_estimate(m->id, m->coordinates.size(), m->indices);
  return assemble(
      estimate, [&](std::string& out) { write_meshes(out, targets, Group::Geometries); }, ground, choice);
}

}  // namespace

std::string ground_text(const std::optional<std::vector<TileMesh>>& ground) {
  if (!ground) return "null";
  std::vector<const TileMesh*> meshes;
  meshes.reserve(ground->size());
  for (const TileMesh& m : *ground) meshes.push_back(&m);
  std::string out;
  write_meshes(out, meshes, Group::Ground);
  return out;
}

std::string write_capture(std::span<const TileMesh> geometries, const IdSet& active, std::string_view ground,
                          const CaptureChoice& choice) {
  std::vector<const TileMesh*> targets;
  if (!active.empty())
    for (const TileMesh& m : geometries)
      if (active.contains(m.id)) targets.push_back(&m);
  return assemble_meshes(targets, ground, choice);
}

MeshIndex index_meshes(std::span<const TileMesh> geometries) {
  MeshIndex index;
  index.reserve(geometries.size());
  for (const TileMesh& m : geometries) index.insert_or_assign(m.id, &m);
  return index;
}

namespace {

// The meshes the ids name, in the ids' order; an id named twice gives its mesh twice, which the
// writer's one-mesh-per-id rule folds. The target list is kept per thread.
template <class Ids>
std::string capture_of(const MeshIndex& geometries, const Ids& active, std::string_view ground,
                       const CaptureChoice& choice) {
  thread_local std::vector<const TileMesh*> targets;
  targets.clear();
  for (std::string_view id : active)
    if (auto it = geometries.find(id); it != geometries.end()) targets.push_back(it->second);
  std::string out = assemble_meshes(targets, ground, choice);
  keep_small(targets);
  return out;
}

}  // namespace

std::string write_capture(const MeshIndex& geometries, const IdSet& active, std::string_view ground,
                          const CaptureChoice& choice) {
  return capture_of(geometries, active, ground, choice);
}

std::string write_capture(const MeshIndex& geometries, std::span<const std::string> active, std::string_view ground,
                          const CaptureChoice& choice) {
  return capture_of(geometries, active, ground, choice);
}

std::optional<MemberIndex> index_members(const ql_geo::tiling::site_assign::SiteAssignment& assignment,
                                         std::size_t tile,
                                         const ql_geo::tiling::site_assign::layers::SiteLayers& layers,
                                         const ql_geo::tiling::site_assign::id_map::IdMap* slim) {
  namespace layers_ns = ql_geo::tiling::site_assign::layers;
  if (tile >= assignment.tile_count()) return std::nullopt;
  MemberIndex index;
  index.group = &assignment.buildings;
  index.frame = &assignment.frames[tile];
  if (!layers.geometry_texts) return index;
  index.texts = &*layers.geometry_texts;
  const std::vector<std::size_t>& list = assignment.members[tile];
  index.by_id.reserve(list.size());
  for (std::size_t i : list) {
    if (i >= index.texts->meshes.size() || i >= assignment.buildings.ids.size()) return std::nullopt;
    const std::string_view id = assignment.buildings.ids[i];
    const ql_base::json::Value* entry = slim ? slim->find(id) : nullptr;
    if (!entry) return std::nullopt;
    index.by_id.insert_or_assign(id, PackedMember{i, entry->is_object() ? &entry->as_object() : &layers_ns::EMPTY});
  }
  return index;
}

std::string write_capture(const MemberIndex& members, std::span<const std::string> active, std::string_view ground,
                          const CaptureChoice& choice) {
  using Target = std::pair<std::string_view, const PackedMember*>;
  thread_local std::vector<Target> targets;
  thread_local std::vector<double> coordinates;
  targets.clear();
  std::size_t estimate = 0;
  for (std::string_view id : active) {
    auto it = members.by_id.find(id);
    if (it == members.by_id.end()) continue;
    targets.emplace_back(it->first, &it->second);
    const std::size_t i = it->second.building;
    estimate += mesh_estimate(id, members.group->offsets[i + 1] - members.group->offsets[i],
                              members.texts->meshes[i].indices);
  }
  std::string out = assemble(
      estimate,
      [&](std::string& o) {
        write_by_id(
            o, targets, [](const Target& t) { return t.first; },
            [&](std::string& text, const Target& t) {
              const std::size_t i = t.second->building;
              ql_geo::tiling::site_assign::layers::reanchor_building(
                  ql_geo::tiling::site_assign::layers::packed_range(*members.group, i), *members.frame, coordinates);
              write_mesh(text, *t.second->entry, coordinates, members.texts->meshes[i].indices, Group::Geometries);
            });
      },
      ground, choice);
  keep_small(targets);
  keep_small(coordinates);
  return out;
}

}  // namespace ql_simprep::site_handle::facade_frames
