// libFuzzer target: interior model entities to world meshes and the floor sensor grid. The input
// is a JSON object; every member but "settings" is read as a model entity (plain and packed arms),
// with "settings" giving the global transform ("global"), spacing ("g"), height ("h") and
// "obb". The meshes are gridded as one floor: any input must end in sensors, no sensors, or a
// refusal, never a crash, and every sensor must stand inside the grid's own cap.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] interior_mesh_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_simprep/interior_parts/grid.hpp"
#include "ql_simprep/interior_parts/mesh.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ip = ql_simprep::interior_parts;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = ql_base::json::parse(text);
  if (!doc || !doc->is_object()) return 0;
  const ql_base::json::Value* settings = doc->find("settings");
  ip::counts::GridSettings g;
  const ql_base::json::Value* global = nullptr;
  if (settings != nullptr && settings->is_object()) {
    global = settings->find("global");
    if (const auto* u = settings->find("g"); u != nullptr && u->is_number() && u->to_double() > 0) g.grid_size = u->to_double();
    if (const auto* h = settings->find("h"); h != nullptr && h->is_number()) g.analysis_height = h->to_double();
    if (const auto* o = settings->find("obb"); o != nullptr && o->is_bool()) g.use_obb = o->as_bool();
  }
  std::vector<ip::mesh::WorldMesh> meshes;
  for (const auto& m : doc->as_object()) {
    if (m.key == "settings") continue;
    auto w = ip::mesh::entity_world_arrays(m.value, global);
    if (!w) {
      if (w.error().message().empty()) std::abort();
      continue;
    }
    if (!*w) continue;
    for (const auto& t : (*w)->triangles)
      for (auto i : t)
        if (i >= (*w)->vertices.size()) std::abort();
    meshes.push_back(std::move(**w));
  }
  if (meshes.empty()) return 0;
  auto layout = ip::grid::layout(g, meshes);
  if (!layout) return 0;
  if (layout->nx > 100000000 || layout->ny > 100000000 || layout->raw() > 100000000) std::abort();
  // Large grids are checked for their cap only: filtering a hundred million points under the
  // sanitizers would stall the run.
  if (layout->raw() > 200000) return 0;
  auto sensors = g.sensors(meshes);
  if (!sensors || sensors->size() > layout->raw()) std::abort();
  return 0;
}
