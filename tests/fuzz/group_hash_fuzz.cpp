// libFuzzer target for the geometry group hash of a mesh map read from text (members split by
// quotes and brackets and read in parallel, or the exact route): for every text, the outcome
// must be the value-tree route's, and a text the reader refuses must fail with the reader's
// error.
//
// Build and run (from the repository root):
//   clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
//     -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc \
//     tests/fuzz/group_hash_fuzz.cpp $(find src/ql_base -name '*.cpp' ! -path '*geos*') \
//     src/ql_geo/{geometry_group_hash,mesh_wire,geo_hash,geo_hash_ground,packing,bin_encoding,wire_index}/*.cpp \
//     src/ql_geo/geo_error.cpp src/ql_schemas/vegetation_instances/*.cpp \
//     -lcrypto -lz -ldeflate -ltbb -o /tmp/group_hash_fuzz
//   /tmp/group_hash_fuzz -max_total_time=60 /tmp/group_corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "ql_base/json/reader.hpp"
#include "ql_geo/geometry_group_hash/geometry_group_hash.hpp"

namespace ggh = ql_geo::geometry_group_hash;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto streamed = ggh::geometry_group_hash_text("geometries", text);
  auto value = ql_base::json::parse(text);
  if (!value) {
    if (streamed) std::abort();
    const auto* e = std::get_if<ql_base::json::Error>(&streamed.error());
    if (!e || e->message() != value.error().message()) std::abort();
    return 0;
  }
  auto tree = ggh::geometry_group_hash("geometries", *value);
  if (tree.has_value() != streamed.has_value()) std::abort();
  if (tree) {
    if (*tree != *streamed) std::abort();
  } else {
    const auto* e = std::get_if<ql_geo::GeoError>(&streamed.error());
    if (!e || !(*e == tree.error())) std::abort();
  }
  return 0;
}
