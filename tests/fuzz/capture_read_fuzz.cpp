// libFuzzer target: reading a captured facade batch back from arbitrary bytes. Whatever the
// bytes, the read gives a capture or a text; a capture's ground is an object's source text and
// a failure's text is never empty.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] capture_read_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_simprep/surface_capture_read/surface_capture_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = ql_simprep::surface_capture_read::read_capture_bytes(bytes);
  if (!r) {
    if (r.error().empty()) std::abort();
    return 0;
  }
  if (r->ground && (r->ground->empty() || r->ground->front() != '{')) std::abort();
  return 0;
}
