// libFuzzer target: surface synthesis of an arbitrary geometries text. Any text is refused with
// a message or synthesised; the exact count (under a small work budget, which also bounds the
// work of one input) equals the number of points synthesis keeps, and every frame cell names a
// sensor below the point count.
//
// Built with the other targets by tests/fuzz/run_all.sh (clang's libFuzzer, ASan and UBSan).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_geo/surfgrid/count/count.hpp"
#include "ql_geo/surfgrid/input.hpp"
#include "ql_geo/surfgrid/scene.hpp"

namespace sg = ql_geo::surfgrid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* mode : {"facades", "all"}) {
    auto input = sg::parse_synthesis_input(text, mode, 4294967295u, 2.0, 0.1, 0.05, true, true, std::nullopt, 7);
    if (!input) {
      if (input.error().empty()) std::abort();
      return 0;
    }
    const auto& entries = input->first.as_object();
    auto count = sg::count::count_surfaces_with_terrain(entries, nullptr, input->second, 20000);
    if (!count) {
      if (count.error().message().empty()) std::abort();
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
  }
  return 0;
}
