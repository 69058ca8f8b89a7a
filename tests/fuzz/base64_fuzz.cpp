// libFuzzer target: the strict Base64 decoder. Every input is either refused with a fault whose
// position lies inside the text, or decodes to bytes that encode back to exactly the same text
// (one spelling per byte string).
//
// Built outside CMake with clang's libFuzzer (libstdc++ 12 shows std::expected only to compilers
// announcing full C++20 concepts, hence the macro), from the repository root:
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -U__cpp_concepts \
//     -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc \
//     tests/fuzz/base64_fuzz.cpp src/ql_base/base64/base64.cpp -o base64_fuzz
//
// Build and run (with every other target): tests/fuzz/run_all.sh [seconds] [work dir] base64_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ql_base/base64/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace b64 = ql_base::base64;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto shape = b64::layout(text);
  if (!shape) return 0;
  std::vector<std::uint8_t> out(shape->decoded_size);
  const auto ok = b64::decode_into(text, out.data());
  if (!ok) {
    const auto& f = ok.error();
    if ((f.kind == b64::Fault::Kind::InvalidSymbol || f.kind == b64::Fault::Kind::InvalidLastSymbol) &&
        (f.offset >= size || data[f.offset] != f.symbol))
      std::abort();
    return 0;
  }
  if (b64::encode(out) != text) std::abort();
  return 0;
}
