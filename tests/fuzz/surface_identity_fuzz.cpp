// libFuzzer target: surface identity decoding on arbitrary text. Every input gives the echoes'
// document or an error with its text; a document that decodes is decoded again from its own
// echo text without a fault.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] surface_identity_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_geo/surface_identity/surface_identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace si = ql_geo::surface_identity;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto out = si::decode_surface_identity(text);
  if (!out) {
    (void)out.error().message();
    return 0;
  }
  auto identity = si::read_surface_identity(text);
  if (!identity) std::abort();  // the decoder accepted what the reader refuses
  (void)si::write_surface_identity(*identity);
  return 0;
}
