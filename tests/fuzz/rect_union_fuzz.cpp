// libFuzzer target for the rectangle-union decomposition and the bounding-box row test, fed raw
// doubles (NaN, infinities and signed zeros included). Besides "no crash": pieces come four
// numbers each with positive width and height, slabs run west to east, and the row test gives
// one 0/1 byte per whole row.
//
// Build and run: tests/fuzz/run_all.sh 60 /tmp/ql_fuzz rect_union_fuzz
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ql_geo/bbox_rows/bbox_rows.hpp"
#include "ql_geo/rect_union/rect_union.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 32 || size > 32 * 512) return 0;
  std::array<double, 4> clip;
  std::memcpy(clip.data(), data, 32);
  std::vector<double> rects((size - 32) / 8);
  if (!rects.empty()) std::memcpy(rects.data(), data + 32, rects.size() * 8);
  auto tol = ql_geo::rect_union::slab_tolerance(rects);
  auto out = ql_geo::rect_union::decompose(clip, rects);
  check(tol.has_value() == (rects.size() % 4 == 0) && out.has_value() == tol.has_value());
  if (out) {
    check(out->size() % 4 == 0);
    for (std::size_t k = 0; k < out->size(); k += 4) {
      const double* p = out->data() + k;
      check(p[2] > p[0] && p[3] > p[1]);
      if (k >= 4) check(!(p[0] < p[-4]));  // slabs west to east
    }
  }
  std::vector<std::uint8_t> answer(rects.size() / 4, 7);
  ql_geo::bbox_rows::meets_rows(data + 32, answer.size(), clip, answer.data());
  for (std::uint8_t b : answer) check(b <= 1);
  return 0;
}
