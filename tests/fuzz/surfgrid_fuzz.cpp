// libFuzzer target: surface synthesis of an arbitrary geometries text. Any text is refused with
// a message or synthesised; the exact count (under a small work budget, which also bounds the
// work of one input) equals the number of points synthesis keeps, and every frame cell names a
// sensor below the point count.
//
// Then the sensor cap: with a small max_sensors taken from the input's length, each building
// keeps one grid, g times a power of two up to 64, and its warning says "to fit" exactly when
// its sensors fit the cap. And a scene over the synthesis walk budget is refused with the
// count's own total.
//
// Built with the other targets by tests/fuzz/run_all.sh (clang's libFuzzer, ASan and UBSan).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "ql_geo/surfgrid/count/count.hpp"
#include "ql_geo/surfgrid/input.hpp"
#include "ql_geo/surfgrid/scene.hpp"

namespace sg = ql_geo::surfgrid;

namespace {

constexpr double kGrid = 2.0;
constexpr std::uint64_t kCountBudget = 20000;

// One synthesis under `cap`: one grid per building, g times a power of two up to 64, and every
// coarsening warning true about the cap.
void check_capped(const ql_base::json::Object& entries, sg::SynthesisParams p, std::uint32_t cap) {
  p.max_sensors = cap;
  auto out = sg::synthesize_with_terrain(entries, nullptr, p);
  if (!out) {
    if (out.error().message().empty()) std::abort();
    return;
  }
  std::map<std::string, double> grids;
  for (const auto& f : out->frames) {
    auto [at, fresh] = grids.emplace(f.key.substr(0, f.key.rfind('/')), f.grid_size);
    if (!fresh && at->second != f.grid_size) std::abort();
    const double doublings = std::log2(f.grid_size / kGrid);
    if (doublings < 0 || doublings > 6 || doublings != std::floor(doublings)) std::abort();
  }
  for (const auto& w : out->warnings) {
    // "building {uuid}: coarsened grid ...m → ...m ({n} sensors) to fit|still above max_sensors={cap}"
    if (!w.starts_with("building ")) continue;
    const bool fits = w.find(") to fit max_sensors=") != std::string::npos;
    const bool above = w.find(") still above max_sensors=") != std::string::npos;
    if (fits == above) std::abort();
    const auto open = w.rfind(" (");
    const std::uint64_t n = std::strtoull(w.c_str() + open + 2, nullptr, 10);
    if (fits != (n <= cap)) std::abort();
  }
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
      // A scene whose cells pass the synthesis walk budget is refused by synthesis with the same
      // total, before any building is walked or built.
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
