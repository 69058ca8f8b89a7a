// libFuzzer target: the daylight-points reader on frames laid out from the input. Whatever the
// metadata and the 26 sections hold, decode_daylight returns a view or an error with a text; a
// view's groups, rooms and dfs can all be read without leaving the frame.
//
// Input: the metadata text up to the first NUL, then for roles 1 to 26 in turn a count byte and
// that many elements of the role's dtype (fewer when the input ends).
//
// Built from the repository root like result_contracts_fuzz.cpp, with daylight_view_fuzz.cpp and
// src/ql_geo/binary_result/daylight/*.cpp added to its sources.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ql_geo/binary_frame/encode.hpp"
#include "ql_geo/binary_result/daylight/view.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bf = ql_geo::binary_frame;
  namespace view = ql_geo::binary_result::daylight::view;
  std::size_t at = 0;
  while (at < size && data[at] != 0) ++at;
  const std::string_view metadata(reinterpret_cast<const char*>(data), at);
  ++at;
  std::vector<bf::FrameSection> sections;
  std::uint64_t total = 32 + 32 * view::kSections + (metadata.size() + 7) / 8 * 8;
  for (std::uint16_t role = 1; role <= view::kSections; ++role) {
    const bf::Dtype dtype = view::kRoleDtypes[role - 1];
    const std::uint64_t width = bf::types::dtype_size(dtype);
    std::uint64_t count = at < size ? data[at++] : 0;
    const std::uint64_t left = at < size ? size - at : 0;
    if (left / width < count) count = left / width;
    const std::string_view payload(reinterpret_cast<const char*>(data + (at < size ? at : size)), count * width);
    at += count * width;
    sections.push_back({payload, count, role, dtype});
    total += (payload.size() + 7) / 8 * 8;
  }
  auto bytes = bf::encode::encode_after_metadata_check(7, metadata, sections, total);
  if (!bytes) return 0;
  const std::string_view frame(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto v = view::decode_daylight(frame, {1u << 20, 1u << 20, 1u << 16, 26, 32});
  if (!v) {
    if (v.error().message().empty()) std::abort();
    return 0;
  }
  double sink = 0;
  for (std::uint64_t i = 0; i < v->metadata.group_count; ++i) sink += static_cast<double>(v->group(i).sensors.end);
  for (std::uint64_t j = 0; j < v->metadata.room_count; ++j) sink += v->room(j).statistics[0];
  for (std::uint64_t k = 0; k < v->metadata.sensor_count; ++k) sink += v->df(k).value_or(0.0);
  if (sink == 0.5) return 1;
  return 0;
}
