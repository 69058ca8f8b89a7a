// libFuzzer target: surface synthesis of an arbitrary geometries text. Any text is refused with
// a message or synthesised; the exact count (under a small work budget, which also bounds the
// work of one input) equals the number of points synthesis keeps, and every frame cell names a
// sensor below the point count.
//
// Then the sensor cap: with a small max_sensors taken from the input's length, the synthesis
// (which decides each building's grid by counting before it builds) gives the same bytes as
// building every building at the requested grid and building it again at twice the edge while
// it keeps more than the cap, at most six times; each coarsened building has one warning. And a
// scene over the synthesis budget is refused with the count's own total.
//
// Built with the other targets by tests/fuzz/run_all.sh (clang's libFuzzer, ASan and UBSan).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <cstring>
#include <vector>

#include "ql_geo/surfgrid/build/build.hpp"
#include "ql_geo/surfgrid/count/count.hpp"
#include "ql_geo/surfgrid/cover/cover.hpp"
#include "ql_geo/surfgrid/input.hpp"
#include "ql_geo/surfgrid/scene.hpp"
#include "ql_geo/surfgrid/work/work.hpp"

namespace sg = ql_geo::surfgrid;

namespace {

constexpr double kGrid = 2.0;
constexpr std::uint64_t kCountBudget = 20000;

template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// One synthesis under `cap` against the route that builds first and coarsens after: the same
// points, normals, areas and cell triangles in the same order, the same grid per building, and
// one warning per coarsened building.
void check_capped(const ql_base::json::Object& entries, sg::SynthesisParams p, std::uint32_t cap) {
  p.max_sensors = cap;
  auto out = sg::synthesize_with_terrain(entries, nullptr, p);
  if (!out) {
    if (out.error().message().empty()) std::abort();
    return;
  }
  auto scene = sg::prep::prepare(entries, p.mesh_cleaning);
  if (!scene) std::abort();
  const sg::cover::OccluderKeep keep{sg::prep::SceneOccluder{scene->entities, scene->occluder.get()}};
  sg::build::RegionStore store;
  std::vector<sg::Vec3> points, normals;
  std::vector<float> areas, tris;
  std::map<std::string, double> grids;
  std::size_t coarsened = 0;
  for (const auto& e : scene->entities) {
    auto regions = sg::work::MeshRegions::create(e, p.mode, p.surfgrid_version, scene->scene_min_z, p.grid_size);
    double g = p.grid_size;
    auto built = sg::build::synthesize_mesh(e, p, regions, keep, nullptr, g, store);
    int doublings = 0;
    for (; doublings < 6 && built.sensor_count > cap; ++doublings) {
      g *= 2.0;
      regions.frames = sg::work::frames(scene->scene_min_z, g, e, regions.normals, regions.regions, p.surfgrid_version);
      built = sg::build::synthesize_mesh(e, p, regions, keep, nullptr, g, store);
    }
    coarsened += doublings > 0;
    if (!built.regions.empty()) grids.emplace(e.uuid, g);
    for (const auto& r : built.regions) {
      points.insert(points.end(), r.points.begin(), r.points.end());
      normals.insert(normals.end(), r.points.size(), r.normal);
      areas.insert(areas.end(), r.cell_area.begin(), r.cell_area.end());
      tris.insert(tris.end(), r.tris.values.begin(), r.tris.values.end());
    }
  }
  if (!same_bytes(out->points, points) || !same_bytes(out->normals, normals)) std::abort();
  if (!out->cell_area || !same_bytes(*out->cell_area, areas) || !out->cell_tris) std::abort();
  std::vector<float> flat;
  for (const auto& t : *out->cell_tris) flat.insert(flat.end(), t.begin(), t.end());
  if (!same_bytes(flat, tris)) std::abort();
  for (const auto& f : out->frames) {
    const auto at = grids.find(f.key.substr(0, f.key.rfind('/')));
    if (at == grids.end() || at->second != f.grid_size) std::abort();
  }
  if (out->warnings.size() != coarsened) std::abort();
  for (const auto& w : out->warnings)
    if (!w.starts_with("building ") || !w.ends_with(") to fit max_sensors=" + std::to_string(cap))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* mode : {"facades", "all"}) {
    auto input = sg::parse_synthesis_input(text, mode, 4294967295u, kGrid, 0.1, 0.05, true, true, std::nullopt, 7);
    if (!input) {
      if (input.error().empty()) std::abort();
      return 0;
    }
    const auto& entries = input->first.as_object();
    auto count = sg::count::count_surfaces_with_terrain(entries, nullptr, input->second, kCountBudget);
    if (!count) {
      if (count.error().message().empty()) std::abort();
      // A scene whose cells pass the synthesis budget is refused by synthesis with the same
      // total, before any building is walked.
      const auto& e = count.error();
      if (e.kind() == sg::SurfgridError::Kind::Budget && e.cells() > sg::kSynthesisCellBudget) {
        auto refused = sg::synthesize_with_terrain(entries, nullptr, input->second);
        if (refused || refused.error() != sg::SurfgridError::budget(e.cells(), sg::kSynthesisCellBudget)) std::abort();
      }
      continue;
    }
    auto out = sg::synthesize_with_terrain(entries, nullptr, input->second);
    if (!out) {
      // Synthesis refuses a scene that keeps nothing, which the count reports as 0.
      if (*count != 0) std::abort();
      continue;
    }
    if (out->points.size() != *count || out->normals.size() != *count) std::abort();
    for (const auto& f : out->frames) {
      if (f.cells.size() != std::uint64_t{f.nu} * f.nv) std::abort();
      for (const auto& c : f.cells)
        if (c && *c >= *count) std::abort();
    }
    // Coarsening under a cap of a few sensors, so buildings walk and double.
    if (*count > 0) check_capped(entries, input->second, static_cast<std::uint32_t>(size % 7));
  }
  return 0;
}
