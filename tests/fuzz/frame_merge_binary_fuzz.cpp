// libFuzzer target: the binary-route join of part results. The input is cut at every "\xff\xfe";
// the first piece is the parts plan (when it does not read, a floors plan of one whole-floor part
// per result, named by the floors each result answers), the others are the part results, as
// worker JSON or as frames. Every refusal is a merge message; every joined frame decodes.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] frame_merge_binary_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ql_geo/binary_result/daylight/limits.hpp"
#include "ql_geo/binary_result/daylight/view.hpp"
#include "ql_simprep/interior_parts/merge_binary.hpp"
#include "ql_simprep/interior_parts/plan.hpp"

namespace dl = ql_geo::binary_result::daylight;
namespace ip = ql_simprep::interior_parts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = in.find("\xff\xfe");
    if (at == std::string_view::npos) break;
    pieces.push_back(in.substr(0, at));
    in.remove_prefix(at + 2);
  }
  pieces.push_back(in);
  if (pieces.size() > 8) return 0;
  const std::vector<std::string_view> parts(pieces.begin() + 1, pieces.end());
  ip::PartsPlan plan;
  if (auto p = ip::plan::read_plan(pieces[0])) {
    plan = std::move(*p);
  } else {
    plan.tier = "floors";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      ip::Part part;
      part.key = "part" + std::to_string(i);
      part.floors = std::vector<ql_base::json::Value>{};
      plan.parts.push_back(std::move(part));
    }
  }
  auto r = ip::merge_binary::join(plan, parts);
  if (!r) {
    if (r.error().message().empty()) std::abort();
    return 0;
  }
  auto back = dl::view::decode_daylight(r->bytes(), dl::kDaylightLimits);
  if (!back || back->is_chunk()) std::abort();
  return 0;
}
