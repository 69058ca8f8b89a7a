// libFuzzer target: the byte-scanning rejoin of a divided floor. The input's first two bytes
// give the planned ranges (0..a, a..a+b); the rest is cut at the first "\xff\xfe" into two chunk
// texts. Every refusal is a floor message; a rejoined floor starts and ends as the worker's does.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] range_merge_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_simprep/interior_parts/range_merge.hpp"

namespace rm = ql_simprep::interior_parts::range_merge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t a = data[0], b = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto cut = rest.find("\xff\xfe");
  std::vector<std::string_view> chunks;
  if (cut == std::string_view::npos) {
    chunks = {rest, rest};
  } else {
    chunks = {rest.substr(0, cut), rest.substr(cut + 2)};
  }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> planned{{0, a}, {a, a + b}};
  auto r = rm::merge_floor_fast("F", chunks, planned);
  if (!r) {
    if (r.error().message().rfind("floor F: ", 0) != 0) std::abort();
    return 0;
  }
  const std::string& t = r->text;
  if (t.rfind(R"({"output":[)", 0) != 0 || t.back() != '}') std::abort();
  if (r->warnings.rooms_with_sensors.size() > r->warnings.rooms.size()) std::abort();
  return 0;
}
