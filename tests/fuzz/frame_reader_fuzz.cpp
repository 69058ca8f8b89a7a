// libFuzzer target: the strict frame reader on arbitrary bytes. Whatever the input, the reader
// returns a frame or an error, never reads outside the input, and a frame it accepts yields
// sections that lie inside the input and re-encode to the same bytes.
//
// Build and run (with every other target): tests/fuzz/run_all.sh [seconds] [work dir] frame_reader_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_frame/encode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bf = ql_geo::binary_frame;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Generous limits so that the walk and the metadata check are reached; the depth varies with
  // the input so that the nesting rule is exercised too.
  const bf::FrameLimits limits{1u << 20, 1u << 20, 1u << 16, 64, size > 0 ? data[size - 1] % 8u : 0u};
  auto frame = bf::decode::decode_frame(bytes, limits);
  if (!frame) {
    (void)frame.error().message();
    return 0;
  }
  auto sections = bf::decode::sections(*frame);
  if (sections.size() != frame->section_count) std::abort();
  for (const auto& s : sections) {
    if (s.payload.data() < bytes.data() || s.payload.data() + s.payload.size() > bytes.data() + bytes.size())
      std::abort();
  }
  auto again = bf::encode::encode_after_metadata_check(frame->family, frame->metadata, sections, frame->total_length);
  if (!again || std::string_view(reinterpret_cast<const char*>(again->data()), again->size()) != bytes) std::abort();
  return 0;
}
