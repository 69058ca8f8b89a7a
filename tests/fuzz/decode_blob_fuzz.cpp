// libFuzzer target: blob decoding, raw and deflate. The first input byte picks the encoding and
// the rest is the blob text; a small decoded-byte limit keeps each run short while exercising
// the same limit logic as the real one. Successful results must respect the limit, and a raw
// result must encode back to the text.
//
// Built outside CMake with clang's libFuzzer (libstdc++ 12 shows std::expected only to compilers
// announcing full C++20 concepts, hence the macro), from the repository root:
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -U__cpp_concepts \
//     -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc \
//     tests/fuzz/decode_blob_fuzz.cpp src/ql_base/base64/base64.cpp src/ql_base/deflate/inflate.cpp \
//     src/ql_geo/bin_encoding/*.cpp src/ql_geo/geo_error.cpp src/ql_base/numtext/numtext.cpp \
//     src/ql_base/debug_quote/quote.cpp -lz -o decode_blob_fuzz
//
// Build and run (with every other target): tests/fuzz/run_all.sh [seconds] [work dir] decode_blob_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_base/base64/base64.hpp"
#include "ql_geo/bin_encoding/bin_encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace be = ql_geo::bin_encoding;
  if (size == 0) return 0;
  const auto encoding = data[0] & 1 ? be::Encoding::Deflate : be::Encoding::Raw;
  const std::uint64_t limit = 1 + (data[0] >> 1) * 257;  // 1 .. 32640 bytes
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto out = be::decode_blob(text, encoding, limit);
  if (!out) {
    if (out.error().message().empty()) std::abort();
    return 0;
  }
  if (out->size() > limit) std::abort();
  if (encoding == be::Encoding::Raw && ql_base::base64::encode(*out) != text) std::abort();
  return 0;
}
