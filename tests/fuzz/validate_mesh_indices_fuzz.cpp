// libFuzzer target: validate_mesh_indices. The first byte picks the vertex count; the rest is
// the JSON index text. Accepted indices come in whole triangles below the vertex count.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] validate_mesh_indices_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_geo/wire_index/wire_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t vertices = data[0] == 255 ? ~std::uint64_t{0} : data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto flat = ql_geo::wire_index::validate_mesh_indices(text, vertices);
  if (!flat) {
    (void)flat.error().message();
    return 0;
  }
  if (flat->size() % 3 != 0) std::abort();
  for (auto i : *flat)
    if (i >= vertices) std::abort();
  return 0;
}
