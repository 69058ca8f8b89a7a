// libFuzzer target: the JSON route of surface result decoding on arbitrary UTF-8 text. Whatever
// the text, the route returns a result or an error; a result keeps the column invariants. Under
// small limits (taken from the input's length) the route either refuses with the bound text, or
// answers as it does without limits with a result inside them.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] surface_json_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "ql_base/json/utf8.hpp"
#include "ql_geo/surface_archive_json/surface_archive_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!ql_base::json::utf8::valid(text)) return 0;
  auto r = ql_geo::surface_archive_json::decode(text);
  const std::uint64_t m = size % 64;
  auto bounded = ql_geo::surface_archive_json::decode(text, {8 * m, 0, m, 9 * m});
  if (bounded) {
    if (!r || r->index() != bounded->index()) std::abort();
    if (auto* d = std::get_if<ql_geo::surface_archive::SurfaceJobDecode>(&*bounded)) {
      if (d->values.size() > m || (d->triangles && d->triangles->values.size() > 9 * m)) std::abort();
      if (*d->stored_fields_json != *std::get<ql_geo::surface_archive::SurfaceJobDecode>(*r).stored_fields_json)
        std::abort();
    }
  } else if (bounded.error().message() != ql_geo::surface_archive_json::kOverLimits &&
             (r || r.error() != bounded.error())) {
    std::abort();
  }
  if (!r) {
    (void)r.error().message();
    return 0;
  }
  if (auto* d = std::get_if<ql_geo::surface_archive::SurfaceJobDecode>(&*r)) {
    const std::size_t w = d->ids.size();
    if (d->value_offsets.size() != w + 1 || d->grids.size() != w || d->extra.size() != w) std::abort();
    const std::size_t c = d->value_offsets.back();
    if (d->values.size() != c || d->cell_area.size() != c) std::abort();
    if (d->triangles && (d->triangles->offsets.size() != c + 1 || d->triangles->mask.size() != c ||
                         d->triangles->offsets.back() != d->triangles->values.size()))
      std::abort();
    if (!ql_base::json::utf8::valid(d->fields_json()) || !ql_base::json::utf8::valid(d->root_json)) std::abort();
  }
  return 0;
}
