// libFuzzer target for the ground-layer leaf read straight from text: for every text the reader
// accepts, it must give the value-tree route's leaf or exactly its refusal.
//
// Build and run (from the repository root):
//   clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
//     -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc \
//     tests/fuzz/ground_layer_fuzz.cpp src/ql_base/json/{pull,reader,typed,plain_writer}.cpp \
//     src/ql_base/numtext/numtext.cpp src/ql_base/debug_quote/quote.cpp src/ql_base/digest/digest.cpp \
//     src/ql_base/parallel/parallel.cpp src/ql_geo/geo_hash_ground/geo_hash_ground.cpp \
//     src/ql_geo/geo_hash/geo_hash.cpp src/ql_geo/packing/packing.cpp src/ql_geo/geo_error.cpp \
//     src/ql_geo/bin_encoding/*.cpp src/ql_base/base64/base64.cpp src/ql_base/deflate/*.cpp \
//     -lcrypto -lz -ldeflate -ltbb -o /tmp/ground_layer_fuzz
//   /tmp/ground_layer_fuzz -max_total_time=60 /tmp/ground_corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_base/json/reader.hpp"
#include "ql_geo/geo_hash_ground/geo_hash_ground.hpp"

namespace ground = ql_geo::geo_hash_ground;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = ql_base::json::parse(text);
  if (!value) return 0;
  auto tree = ground::entity_hash_ground_layer("m", *value);
  auto streamed = ground::entity_hash_ground_layer_text("m", text);
  if (tree.has_value() != streamed.has_value()) std::abort();
  if (tree ? *tree != *streamed : tree.error().message() != streamed.error().message()) std::abort();
  return 0;
}
