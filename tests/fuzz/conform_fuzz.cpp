// libFuzzer target: the solids reader of terrain conform and the conform and alignment kernels
// behind it. Any text either is refused with a message or gives meshes whose every index lies
// below the vertex count; conforming them on a small terrain keeps every id, vertex count and
// triangle, changes no x or y, and counts every solid exactly once.
//
// Built outside CMake with clang's libFuzzer, from the repository root:
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -U__cpp_concepts \
//     -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc tests/fuzz/conform_fuzz.cpp \
//     src/ql_simprep/conform/*.cpp src/ql_geo/mesh_wire/*.cpp src/ql_geo/terrain_sample/*.cpp \
//     src/ql_geo/geo_error.cpp src/ql_geo/wire_index/*.cpp src/ql_base/json/*.cpp \
//     src/ql_base/numtext/*.cpp src/ql_base/base64/*.cpp src/ql_base/deflate/*.cpp \
//     src/ql_base/debug_quote/*.cpp src/ql_base/parallel/*.cpp src/ql_geo/packing/*.cpp \
//     src/ql_geo/bin_encoding/*.cpp -ltbb -lz -ldeflate -o conform_fuzz
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "ql_simprep/conform/conform.hpp"
#include "ql_simprep/conform/scene_io.hpp"

namespace cf = ql_simprep::conform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<double> xyz{-50, -50, 0, 50, -50, 10, 50, 50, 20, -50, 50, 5};
  static const std::vector<std::uint32_t> idx{0, 1, 2, 0, 2, 3};
  static const cf::TerrainMesh terrain = *cf::terrain(xyz, idx);
  auto solids = cf::read_solids(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!solids) {
    if (solids.error().empty()) std::abort();
    return 0;
  }
  if (solids->ids.size() != solids->meshes.size()) std::abort();
  for (const cf::Mesh& m : solids->meshes)
    for (const auto& t : m.triangles)
      for (std::uint32_t i : t)
        if (i >= m.positions.size()) std::abort();
  for (cf::ConformMode mode : {cf::ConformMode::Auto, cf::ConformMode::Force}) {
    auto out = cf::conform_scene(solids->meshes, {}, terrain, {.mode = mode});
    const auto& r = out.report;
    if (r.seated + r.passthrough + r.skipped_off_terrain + r.skipped_non_finite != solids->meshes.size()) std::abort();
    for (std::size_t s = 0; s < out.solids.size(); ++s) {
      const cf::Mesh& a = solids->meshes[s];
      const cf::Mesh& b = out.solids[s];
      if (a.triangles != b.triangles || a.positions.size() != b.positions.size()) std::abort();
      for (std::size_t k = 0; k < a.positions.size(); ++k)
        if (std::memcmp(&a.positions[k], &b.positions[k], 16) != 0) std::abort();
    }
    (void)cf::conform_json(solids->ids, out);
  }
  (void)cf::findings_json(cf::scene_alignment(solids->meshes, {}, terrain, 0.5, 1.0));
  return 0;
}
