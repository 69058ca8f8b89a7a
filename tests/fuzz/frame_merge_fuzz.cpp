// libFuzzer target: the floors-tier join of part frames. The input is cut at every "\xff\xfe"
// into worker daylight documents; each that converts into a frame becomes one part, planned
// for the floors its frame answers (a chunk frame with its own range, or, when the first input
// byte is odd, one sensor later). Every refusal is a merge message; every joined frame decodes.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] frame_merge_fuzz
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/binary_result/daylight/json_in.hpp"
#include "ql_geo/binary_result/daylight/limits.hpp"
#include "ql_geo/binary_result/daylight/view.hpp"
#include "ql_simprep/interior_parts/merge_binary.hpp"

namespace dl = ql_geo::binary_result::daylight;
namespace ip = ql_simprep::interior_parts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool shift = data[0] & 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> docs;
  for (;;) {
    const auto at = in.find("\xff\xfe");
    if (at == std::string_view::npos) break;
    docs.push_back(in.substr(0, at));
    in.remove_prefix(at + 2);
  }
  docs.push_back(in);
  if (docs.size() < 2 || docs.size() > 6) return 0;
  std::deque<std::string> frames;
  std::vector<dl::view::DaylightView> views;
  ip::PartsPlan plan;
  for (std::string_view d : docs) {
    auto f = dl::json_in::daylight_frame_from_json(d, dl::kDaylightLimits);
    if (!f) return 0;
    frames.emplace_back(f->begin(), f->end());
    auto v = dl::view::decode_daylight(frames.back(), dl::kDaylightLimits);
    if (!v) std::abort();  // the converter's frames always decode
    ip::Part p;
    p.key = "part" + std::to_string(plan.parts.size());
    p.floor_keys = ip::merge_binary::keys(*v, v->group_keys.size());
    p.floors = std::vector<ql_base::json::Value>(p.floor_keys.size());
    if (v->metadata.chunk) p.range = std::pair{v->metadata.chunk->start + shift, v->metadata.chunk->end};
    plan.parts.push_back(std::move(p));
    views.push_back(std::move(*v));
  }
  auto r = ip::merge_binary::merge_floors(plan, views, views.front().metadata.legend);
  if (!r) {
    if (r.error().message().empty()) std::abort();
    return 0;
  }
  const std::string_view out(reinterpret_cast<const char*>(r->data()), r->size());
  auto back = dl::view::decode_daylight(out, dl::kDaylightLimits);
  if (!back || back->is_chunk()) std::abort();
  return 0;
}
