// libFuzzer target: JSON grid response decoding. The first byte picks the caller's declared
// kind (and the size of the pieces a two-dimensional arm is cut into for reading in parallel);
// the streaming decoder, cut or not, must give exactly what the value-tree decoder gives, and a
// decoded arm holds one value per cell of its shape. The dictionary of the runner repeats the arm keys,
// so documents that give "output" or "values" many times are common.
//
// Build and run: tests/fuzz/run_all.sh [seconds] [work dir] grid_response_fuzz
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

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
  // Cut into pieces, the column written into storage handed out by the caller.
  struct Store final : dg::ColumnStore {
    std::vector<std::unique_ptr<float[]>> given;
    float* column(std::size_t cells) override {
      given.push_back(std::make_unique<float[]>(cells));
      return given.back().get();
    }
  } store;
  auto cut = dg::decode_grid_response(text, hint, {0, std::size_t{1} + data[0] / 3 % 32, 256}, &store);
  if (cut && cut->stored) {
    std::size_t cells = 1;
    for (auto d : cut->shape) cells *= d;
    cut->values.assign(cut->stored, cut->stored + cells);
    cut->stored = nullptr;
  }
  auto same = [](const auto& a, const auto& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return a.error().message() == b.error().message();
    // Bit patterns, so that NaN cells compare equal.
    return a->values.size() == b->values.size() &&
           (a->values.empty() || std::memcmp(a->values.data(), b->values.data(), a->values.size() * sizeof(float)) == 0) &&
           a->codes == b->codes && a->shape == b->shape && a->kind == b->kind;
  };
  if (!same(stream, tree) || !same(cut, tree)) std::abort();
  if (!stream) return 0;
  std::uint64_t cells = 1;
  for (auto d : stream->shape) cells *= d;
  const std::size_t held = stream->kind == dg::ValueKind::Numeric ? stream->values.size() : stream->codes.size();
  if (held != cells) std::abort();
  return 0;
}
