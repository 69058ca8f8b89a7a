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

constexpr std::string_view kOpening = R"({"v":1,"geometries":)";
constexpr std::string_view kSeparator = R"(,"ground-geometry":)";
constexpr std::string_view kAlignment = R"(,"terrain-alignment":)";

enum class Group : unsigned char { Geometries, Ground };

bool holds(const Object& members, std::string_view key) {
  for (const Member& m : members)
    if (m.key == key) return true;
  return false;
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
// in place. Members are sorted by reference, numbers written straight from the mesh lists.
void write_mesh(std::string& out, const TileMesh& mesh, Group group, std::vector<const Member*>& scratch) {
  const Object& retained = *mesh.entry;
  const bool keep_as_is = mesh.coordinates.empty() && !mesh.indices && holds(retained, "coordinates");
  if (keep_as_is) {
    ql_geo::json_js::write_canonical(out, ql_base::json::Value(retained));
    return;
  }
  const bool set_indices = mesh.indices && (group == Group::Ground || !holds(retained, "indices_bin"));
  // Sliced ground indices are the slice's own, so any packed index blob of the source goes; the
  // geometries object keeps its member's blob, whose indices are the mesh's.
  const bool drop_index_blob = set_indices && group == Group::Ground;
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
      ql_geo::json_js::write_numbers(out, mesh.coordinates);
    } else if (m == &kIndices) {
      out.push_back('[');
      bool first_index = true;
      for (std::uint32_t i : *mesh.indices) {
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
}

// The meshes as one canonical object by id; a repeated id keeps its last mesh, as a map insert
// would.
void write_meshes(std::string& out, std::span<const TileMesh* const> meshes, Group group) {
  std::vector<const TileMesh*> order(meshes.begin(), meshes.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const TileMesh* a, const TileMesh* b) { return cmp_js_keys(a->id, b->id) < 0; });
  std::vector<const Member*> scratch;
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->id == order[i]->id) continue;
    if (!first) out.push_back(',');
    first = false;
    ql_base::json::push_string(out, order[i]->id);
    out.push_back(':');
    write_mesh(out, *order[i], group, scratch);
  }
  out.push_back('}');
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

namespace {

std::string assemble(std::vector<const TileMesh*> targets, std::string_view ground, const CaptureChoice& choice) {
  std::size_t estimate = kOpening.size() + kSeparator.size() + ground.size() + kAlignment.size() + 8;
  for (const TileMesh* m : targets)
    estimate += m->id.size() + 24 * m->coordinates.size() + 8 * (m->indices ? m->indices->size() : 0) + 64;
  std::string out;
  out.reserve(estimate);
  out += kOpening;
  write_meshes(out, targets, Group::Geometries);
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
  return out;
}

}  // namespace

std::string write_capture(std::span<const TileMesh> geometries, const IdSet& active, std::string_view ground,
                          const CaptureChoice& choice) {
  std::vector<const TileMesh*> targets;
  if (!active.empty())
    for (const TileMesh& m : geometries)
      if (active.contains(m.id)) targets.push_back(&m);
  return assemble(std::move(targets), ground, choice);
}

MeshIndex index_meshes(std::span<const TileMesh> geometries) {
  MeshIndex index;
  index.reserve(geometries.size());
  for (const TileMesh& m : geometries) index.insert_or_assign(m.id, &m);
  return index;
}

std::string write_capture(const MeshIndex& geometries, const IdSet& active, std::string_view ground,
                          const CaptureChoice& choice) {
  std::vector<const TileMesh*> targets;
  targets.reserve(active.size());
  for (std::string_view id : active)
    if (auto it = geometries.find(id); it != geometries.end()) targets.push_back(it->second);
  return assemble(std::move(targets), ground, choice);
}

}  // namespace ql_simprep::site_handle::facade_frames
