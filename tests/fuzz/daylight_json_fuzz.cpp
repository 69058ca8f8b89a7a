// libFuzzer target: the worker's daylight JSON read into a frame. Whatever the input, the
// reader returns a frame or an error with a text; a frame it returns passes the frame reader,
// and the document written back from it reads into the very same frame.
//
// Built from the repository root like daylight_view_fuzz.cpp, with this file instead and
// src/ql_base/parallel/parallel.cpp added (the encoder works on the shared pool).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ql_geo/binary_result/daylight/json_in.hpp"
#include "ql_geo/binary_result/daylight/json_out.hpp"
#include "ql_geo/binary_result/daylight/view.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace daylight = ql_geo::binary_result::daylight;
  const ql_geo::binary_frame::FrameLimits limits{std::uint64_t{1} << 32, std::uint64_t{1} << 31, 1u << 24, 26, 8};
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto frame = daylight::json_in::daylight_frame_from_json(doc, limits);
  if (!frame) {
    if (frame.error().message().empty()) std::abort();
    return 0;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(frame->data()), frame->size());
  auto view = daylight::view::decode_daylight(bytes, limits);
  if (!view) std::abort();
  const std::string back = daylight::json_out::document(*view);
  auto again = daylight::json_in::daylight_frame_from_json(back, limits);
  if (!again || *again != *frame) std::abort();
  return 0;
}
