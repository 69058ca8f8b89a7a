// libFuzzer target: the strict building reader of batch_buildings, the count batcher with and
// without a halo, and the sensor estimate over what was read. Any text is either refused with a
// message or gives buildings with whole coordinate triples and whole triangles whose boxes hold
// every vertex; the batches cover every building once, in order, and each occluder set is
// ascending and holds its own batch whenever the halo is 0.
//
// Built outside CMake with clang's libFuzzer, from the repository root:
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -U__cpp_concepts \
//     -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc tests/fuzz/building_batch_fuzz.cpp \
//     src/ql_geo/tiling/building_batch/*.cpp src/ql_geo/tiling/sensor_batch/*.cpp \
//     src/ql_geo/tiling/transforms/*.cpp src/ql_geo/tiling/scalar_port/*.cpp src/ql_geo/tiling/tile_index/*.cpp \
//     src/ql_geo/tiling/tiles/*.cpp src/ql_geo/tiling/config/*.cpp src/ql_geo/tiling/validate/*.cpp \
//     src/ql_geo/tiling/geom/*.cpp src/ql_geo/wire_index/*.cpp src/ql_geo/geo_error.cpp src/ql_base/json/*.cpp src/ql_base/parallel/*.cpp \
//     src/ql_base/numtext/*.cpp src/ql_base/debug_quote/*.cpp src/ql_base/digest/*.cpp -lcrypto \
//     -ltbb -o building_batch_fuzz
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "ql_geo/tiling/building_batch/building_batch.hpp"
#include "ql_geo/tiling/sensor_batch/sensor_batch.hpp"

namespace bb = ql_geo::tiling::building_batch;
namespace sb = ql_geo::tiling::sensor_batch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint64_t batch_size = data[0] % 5;
  auto read = bb::read_buildings(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!read) {
    if (read.error().empty()) std::abort();
    return 0;
  }
  const auto& all = **read;
  for (const bb::Building& b : all) {
    if (b.coordinates->empty() || b.coordinates->size() % 3 || b.indices->size() % 3) std::abort();
    for (std::size_t i = 0; i < b.coordinates->size(); i += 3) {
      const double x = (*b.coordinates)[i], y = (*b.coordinates)[i + 1];
      if (x < b.min_x || x > b.max_x || y < b.min_y || y > b.max_y) std::abort();
    }
    std::vector<std::int64_t> idx(b.indices->begin(), b.indices->end());
    const double e = sb::estimate_synthesized_sensor_count(*b.coordinates, idx, 0.5);
    if (!(e >= 0.0)) std::abort();
  }
  for (std::optional<double> halo : {std::optional<double>{}, std::optional<double>{0.0}}) {
    auto batches = bb::batch_buildings(*read, batch_size, halo);
    std::uint32_t next = 0;
    for (const bb::SubPayload& p : batches) {
      if (p.active.empty()) std::abort();
      for (std::uint32_t i : p.active)
        if (i != next++) std::abort();
      auto occ = p.occluder_indices();
      for (std::size_t i = 1; i < occ.size(); ++i)
        if (occ[i - 1] >= occ[i]) std::abort();
      for (std::uint32_t i : p.active)
        if (!std::binary_search(occ.begin(), occ.end(), i)) std::abort();
    }
    if (next != all.size()) std::abort();
    (void)bb::manifest_json(batches, *read, halo.has_value());
  }
  return 0;
}
