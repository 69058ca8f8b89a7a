// libFuzzer target: the borrowed value column behind surface_values_f64. The first bytes pick the
// kind tag (the four and two that are none), the divisor, whether a validity bitmap is given and
// how long; the rest is split into the value bytes and the bitmap. Whatever the input: a refusal
// has a message; an accepted i16 column has a bitmap that covers every cell (its bits past the
// last cell never matter), and a float kind reads the same with or without a bitmap; every cell
// reads the same alone, in the whole column and in any range; an i16 cell is NaN exactly when its
// bit is clear, else its stored value over the divisor; an f64 cell is its own bits.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] surface_values_fuzz
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "ql_geo/surface_values/surface_values.hpp"

namespace sv = ql_geo::surface_values;

namespace {

bool same(double a, double b) { return std::memcmp(&a, &b, 8) == 0 || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  static const char* const kTags[] = {"f16", "f32", "i16", "f64", "f8", ""};
  const std::string_view tag = kTags[data[0] % 6];
  const std::uint32_t divisor = data[1] % 4 == 0 ? 0u : 1u + data[1] * 37u;
  const bool with_bitmap = data[2] & 1;
  const std::size_t bitmap_len = data[3];
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::optional<std::string_view> valid;
  if (with_bitmap) {
    const std::size_t n = std::min(bitmap_len, rest.size());
    valid = rest.substr(0, n);
    rest = rest.substr(n);
  }
  auto col = sv::ValueBytes::make(tag, rest, divisor, valid);
  if (!col) {
    if (col.error().empty()) std::abort();
    return 0;
  }
  const std::size_t cells = col->size();
  std::vector<double> whole(cells);
  col->write_f64(0, cells, whole.data());
  if (col->kind() != sv::Kind::I16) {
    // A float kind's bitmap is kept and never read.
    auto bare = sv::ValueBytes::make(tag, rest, divisor, std::nullopt);
    if (!bare || bare->size() != cells) std::abort();
    std::vector<double> plain(cells);
    bare->write_f64(0, cells, plain.data());
    if (cells && std::memcmp(plain.data(), whole.data(), 8 * cells) != 0) std::abort();
  } else if (!valid || valid->size() * 8 < cells) {
    std::abort();
  }
  for (std::size_t i = 0; i < cells; ++i) {
    if (!same(col->get_f64(i), whole[i])) std::abort();
    if (col->kind() == sv::Kind::I16) {
      const bool bit = (static_cast<std::uint8_t>((*valid)[i / 8]) >> (i % 8)) & 1;
      std::int16_t stored;
      std::memcpy(&stored, rest.data() + 2 * i, 2);
      if (bit != !std::isnan(whole[i])) std::abort();
      if (bit && whole[i] != static_cast<double>(stored) / static_cast<double>(divisor)) std::abort();
    } else if (col->kind() == sv::Kind::F64) {
      double stored;
      std::memcpy(&stored, rest.data() + 8 * i, 8);
      if (std::memcmp(&stored, &whole[i], 8) != 0) std::abort();
    }
  }
  if (cells > 0) {
    const std::size_t a = data[2] % (cells + 1), b = a + (data[3] % (cells - a + 1));
    std::vector<double> part(b - a);
    col->write_f64(a, b, part.data());
    for (std::size_t i = a; i < b; ++i)
      if (!same(part[i - a], whole[i])) std::abort();
  }
  return 0;
}
