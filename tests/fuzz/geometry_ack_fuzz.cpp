// libFuzzer target: the verdict on an accept response body. The first input byte picks the
// expected groups (a subset of four registry names and one unknown name, in an order and with
// repeats the byte decides); the rest is the body text. Whatever the body, the verdict is one of
// the three, acknowledged exactly when its reason is empty, the same for any order or repetition
// of the expected names, and acknowledged only when an acknowledgement read alone names exactly
// the expected set.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] geometry_ack_fuzz
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/geometry_ack/geometry_ack.hpp"

namespace ga = ql_geo::geometry_ack;
using Status = ql_schemas::geometry_ack::AckVerdict::Status;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kNames[] = {"geometries", "context-geometry", "ground-geometry", "vegetation", "no-such"};
  std::vector<std::string> expected;
  for (int b = 0; b < 5; ++b)
    if ((data[0] >> b) & 1) expected.emplace_back(kNames[b]);
  if (data[0] & 0x20) expected.emplace_back(kNames[0]);  // a repeat
  if (data[0] & 0x40) std::reverse(expected.begin(), expected.end());
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto body = ql_base::json::parse(text);
  if (!body) return 0;

  const auto verdict = ga::verify_geometry_ack(*body, expected);
  if ((verdict.status == Status::Acknowledged) != verdict.reason.empty()) std::abort();
  (void)verdict.to_json();
  // Order and repetition do not matter once every name is known (an unknown name is reported
  // as the first met, so its text follows the order).
  if (std::all_of(expected.begin(), expected.end(), [](const std::string& n) { return ga::known_group(n); })) {
    std::vector<std::string> shuffled(expected.rbegin(), expected.rend());
    if (!expected.empty()) shuffled.push_back(expected.front());
    const auto again = ga::verify_geometry_ack(*body, shuffled);
    if (again.status != verdict.status || again.reason != verdict.reason) std::abort();
  }

  if (verdict.status == Status::Acknowledged) {
    std::vector<std::string> set = expected;
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    for (const char* key : {"geometryRef", "geometry-ref"}) {
      const auto* member = body->find(key);
      if (!member) continue;
      auto ack = ga::parse_ack(*member);
      if (!ack || !ack->resolved || ack->groups != set) std::abort();
    }
  }
  return 0;
}
