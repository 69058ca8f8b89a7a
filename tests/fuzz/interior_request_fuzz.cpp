// libFuzzer target: interior daylight requests counted per floor. The input is a request as the
// host sends it; it must end in a count document or one refusal, never a crash, and the document
// must be JSON whose total is the sum of its rows. Grid spacings are clamped so that a run never
// stalls on a legitimately huge (but capped) grid.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] interior_request_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_base/json/reader.hpp"
#include "ql_simprep/interior_parts/counts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ip = ql_simprep::interior_parts;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = ip::parse_request(text);
  if (!request) {
    if (request.error().message().empty()) std::abort();
    return 0;
  }
  // A spacing below 5 cm over a fuzzed floor may stand for up to 1e8 raw points: valid, but too
  // slow under the sanitizers. Such requests are counted with the spacing raised.
  for (auto& m : request->as_object())
    if (m.key == "grid-size" && m.value.is_number() && m.value.to_double() < 0.05) m.value = ql_base::json::Value(0.05);
  auto counts = ip::counts::sensor_counts(std::move(*request), true);
  if (!counts) {
    if (counts.error().message().empty()) std::abort();
    return 0;
  }
  std::uint64_t total = 0;
  for (const auto& r : counts->floors) {
    total += r.sensors;
    if (!r.sensors_sha256 || r.sensors_sha256->size() != 64) std::abort();
  }
  if (total != counts->total) std::abort();
  auto doc = ql_base::json::parse(ip::counts::document(*counts));
  if (!doc || !doc->is_object()) std::abort();
  return 0;
}
