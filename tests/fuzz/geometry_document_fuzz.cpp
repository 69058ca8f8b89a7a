// libFuzzer target: the geometry document reader. The first byte picks how the rest is used:
// even, as the metadata of a schema-1 frame around one triangle (so the metadata record and the
// structural check are reached); odd, as a whole frame. Whatever the input, the reader returns
// JSON text or an error, and never reads outside its input.
//
// Built outside CMake with clang's libFuzzer, from the repository root:
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -U__cpp_concepts \
//     -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc tests/fuzz/geometry_document_fuzz.cpp \
//     src/ql_base/json/*.cpp src/ql_base/parallel/*.cpp src/ql_base/numtext/*.cpp src/ql_base/debug_quote/*.cpp \
//     src/ql_geo/binary_frame/*.cpp src/ql_geo/binary_geometry/*.cpp src/ql_geo/binary_geometry/*/*.cpp \
//     -ltbb -o geometry_document_fuzz
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/binary_frame/encode.hpp"
#include "ql_geo/binary_geometry/diagnostics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bf = ql_geo::binary_frame;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::uint8_t> built;
  std::string_view frame = rest;
  if (data[0] % 2 == 0) {
    const float coordinates[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const std::uint32_t indices[3] = {0, 1, 2};
    const bf::FrameSection sections[2] = {
        {std::string_view(reinterpret_cast<const char*>(coordinates), sizeof coordinates), 9, 1, bf::Dtype::F32},
        {std::string_view(reinterpret_cast<const char*>(indices), sizeof indices), 3, 2, bf::Dtype::U32}};
    const std::uint64_t total = 32 + 64 + ((rest.size() + 7) & ~std::size_t{7}) + 40 + 16;
    auto encoded = bf::encode::encode_after_metadata_check(1, rest, sections, total);
    if (!encoded) std::abort();
    built = std::move(*encoded);
    frame = std::string_view(reinterpret_cast<const char*>(built.data()), built.size());
  }
  auto text = ql_geo::binary_geometry::diagnostics::document_json(frame);
  if (text) {
    // What the reader prints is JSON.
    if (!ql_base::json::parse(*text)) std::abort();
  } else {
    (void)text.error().message();
  }
  return 0;
}
