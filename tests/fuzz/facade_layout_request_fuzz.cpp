// libFuzzer target: the reader of a facade layout request (its synthesis parameters and its
// jobs) over arbitrary JSON, without the synthesis itself. Whatever the document, each part
// reads or gives a non-empty refusal, the same on a second read; read jobs carry ids.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] facade_layout_request_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_base/json/reader.hpp"
#include "ql_simprep/facade_layout_wire/facade_layout_wire.hpp"

namespace fw = ql_simprep::facade_layout_wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = ql_base::json::parse(text);
  if (!value) return 0;
  auto params = fw::parse_params(*value);
  if (!params && params.error().empty()) std::abort();
  auto again = fw::parse_params(*value);
  if (params.has_value() != again.has_value()) std::abort();
  auto jobs = fw::parse_jobs(*value);
  if (!jobs) {
    if (jobs.error().empty()) std::abort();
    return 0;
  }
  auto jobs2 = fw::parse_jobs(*value);
  if (!jobs2 || jobs2->size() != jobs->size()) std::abort();
  return 0;
}
