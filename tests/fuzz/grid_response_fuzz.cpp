// libFuzzer target: JSON grid response decoding. The first byte picks the caller's declared
// kind; the streaming decoder must give exactly what the value-tree decoder gives, and a decoded
// arm holds one value per cell of its shape. The dictionary of the runner repeats the arm keys,
// so documents that give "output" or "values" many times are common.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] grid_response_fuzz
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "ql_geo/decode_grid/decode_grid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dg = ql_geo::decode_grid;
  if (size == 0) return 0;
  std::optional<dg::ValueKind> hint;
  if (data[0] % 3 == 1) hint = dg::ValueKind::Numeric;
  if (data[0] % 3 == 2) hint = dg::ValueKind::Categorical;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto stream = dg::decode_grid_response(text, hint);
  auto tree = dg::decode_grid_response_tree(text, hint);
  if (stream.has_value() != tree.has_value()) std::abort();
  if (!stream) {
    if (stream.error().message() != tree.error().message()) std::abort();
    return 0;
  }
  // Bit patterns, so that NaN cells compare equal.
  if (stream->values.size() != tree->values.size() ||
      (!stream->values.empty() &&
       std::memcmp(stream->values.data(), tree->values.data(), stream->values.size() * sizeof(float)) != 0) ||
      stream->codes != tree->codes || stream->shape != tree->shape || stream->kind != tree->kind)
    std::abort();
  std::uint64_t cells = 1;
  for (auto d : stream->shape) cells *= d;
  const std::size_t held = stream->kind == dg::ValueKind::Numeric ? stream->values.size() : stream->codes.size();
  if (held != cells) std::abort();
  return 0;
}
