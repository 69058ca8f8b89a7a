// libFuzzer target: the numeric-grid, vector and categorical-grid result contracts on frames
// laid out from the input. Whatever the metadata text and the sections, each contract returns
// its view or an error with a non-empty text, and never reads outside the frame.
//
// Input: byte 0 picks the family (2, 3 or 5), then the metadata text up to the first NUL, then
// sections as (dtype byte, length byte, payload) at roles 1, 2, 3, ...
//
// Built from the repository root like the other targets, with oneTBB for the shared pool:
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -U__cpp_concepts \
//     -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc tests/fuzz/result_contracts_fuzz.cpp \
//     src/ql_geo/binary_result/*.cpp src/ql_geo/binary_frame/*.cpp src/ql_base/json/*.cpp \
//     src/ql_base/numtext/numtext.cpp src/ql_base/debug_quote/quote.cpp \
//     src/ql_base/parallel/parallel.cpp -ltbb -o result_contracts_fuzz
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/binary_frame/decode.hpp"
#include "ql_geo/binary_frame/encode.hpp"
#include "ql_geo/binary_result/decode.hpp"
#include "ql_geo/binary_result/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bf = ql_geo::binary_frame;
  namespace br = ql_geo::binary_result;
  if (size < 2) return 0;
  static constexpr std::uint16_t kFamilies[3] = {2, 3, 5};
  const std::uint16_t family = kFamilies[data[0] % 3];
  std::size_t at = 1;
  while (at < size && data[at] != 0) ++at;
  const std::string_view metadata(reinterpret_cast<const char*>(data + 1), at - 1);
  ++at;
  std::vector<bf::FrameSection> sections;
  std::uint64_t total = 32 + (metadata.size() + 7) / 8 * 8;
  while (at + 2 <= size && sections.size() < 40) {
    const auto dtype = static_cast<bf::Dtype>(data[at] % 9 + 1);
    const std::uint64_t width = bf::types::dtype_size(dtype);
    std::uint64_t count = data[at + 1];
    at += 2;
    if ((size - at) / width < count) count = (size - at) / width;
    const std::string_view payload(reinterpret_cast<const char*>(data + at), count * width);
    at += count * width;
    sections.push_back({payload, count, static_cast<std::uint16_t>(sections.size() + 1), dtype});
    total += 32 + (payload.size() + 7) / 8 * 8;
  }
  auto bytes = bf::encode::encode_after_metadata_check(family, metadata, sections, total);
  if (!bytes) return 0;
  const std::string_view frame_bytes(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto frame = bf::decode::decode_frame(frame_bytes, {1u << 20, 1u << 20, 1u << 16, 64, 32});
  if (!frame) return 0;
  const std::uint64_t max_cells = data[0] < 128 ? 4096 : ~std::uint64_t{0};
  if (auto view = br::decode::decode_numeric_grid_frame(*frame, max_cells); view) {
    if (view->values.payload.data() < frame_bytes.data() ||
        view->values.payload.data() + view->values.payload.size() > frame_bytes.data() + frame_bytes.size())
      std::abort();
  } else if (view.error().message().empty()) {
    std::abort();
  }
  if (auto v = br::decode::validate_vector_frame(*frame, max_cells); !v && v.error().message().empty()) std::abort();
  if (auto pair = br::decode::sections(*frame)) {
    auto c = br::validate::validate_categorical(frame->metadata, *pair, max_cells);
    if (!c && c.error().message().empty()) std::abort();
  }
  return 0;
}
