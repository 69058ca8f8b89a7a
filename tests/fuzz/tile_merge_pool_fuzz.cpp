// libFuzzer target: the tile layer merge on the pool. Whatever array of documents parses, the
// merge that moves the features and admits them layer by layer on the pool must give the bytes
// of the merger that takes the documents one by one.
//
// Built outside CMake with clang's libFuzzer, from the repository root (or by run_all.sh):
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -U__cpp_concepts \
//     -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc tests/fuzz/tile_merge_pool_fuzz.cpp \
//     src/ql_base/json/*.cpp src/ql_base/parallel/*.cpp src/ql_base/numtext/*.cpp \
//     src/ql_base/debug_quote/*.cpp src/ql_geo/tiling/ground_merge/*.cpp src/ql_base/alloc/*.cpp \
//     src/ql_base/unicode/*.cpp -ltbb -ldl -o tile_merge_pool_fuzz
#include <cstdint>
#include <cstdlib>
#include <string>
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/tiling/ground_merge/ground_merge.hpp"
namespace json = ql_base::json;
namespace gm = ql_geo::tiling::ground_merge;
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tree = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tree || !tree->is_array()) return 0;
  gm::TileLayerMerger merger;
  for (const json::Value& d : tree->as_array()) merger.push(d);
  const std::string serial = json::to_plain(json::Value(std::move(merger).finish()));
  const std::string pooled = json::to_plain(json::Value(gm::merge_owned_tile_layers(std::move(tree->as_array()))));
  if (serial != pooled) std::abort();
  return 0;
}
