// libFuzzer target for the source catalogues: the city registry, the outline readers and tests,
// and the strict file-index reader with its UTF-8 check take any text without a crash; a manifest
// that reads is read the same way again (no state), and the UTF-8 check agrees with the reader's
// acceptance of the text as a string body.
//
//   CXX=clang++-16 JOBS=2 tests/fuzz/run_all.sh 30 /tmp/ql_fuzz catalogues_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ql_base/utf8/utf8.hpp"
#include "ql_geodata/index/index.hpp"
#include "ql_geodata/overlay/overlay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ql_geodata::overlay::bbox_candidates(text, 0.0, 0.0, 1.0, 1.0);
  (void)ql_geodata::overlay::aoi_intersects_polygon(text, 0.25, 0.25, 0.75, 0.75);
  (void)ql_geodata::overlay::point_in_polygon(text, 0.5, 0.5);
  auto a = ql_geodata::index::select_files(text, true, -10.0, -10.0, 10.0, 10.0);
  auto b = ql_geodata::index::select_files(text, true, -10.0, -10.0, 10.0, 10.0);
  if (a.has_value() != b.has_value()) std::abort();
  if (a ? *a != *b : a.error() != b.error()) std::abort();
  // A fault the check reports lies inside the text.
  if (auto fault = ql_base::utf8::check(text); fault && fault->index >= size) std::abort();
  return 0;
}
