// libFuzzer target: the JSON route of surface result decoding on arbitrary UTF-8 text. Whatever
// the text, the route returns a result or an error; a result keeps the column invariants. The
// document entry under small limits (taken from the input's length) answers a text exactly as the
// route does: the limits bind frames only.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] surface_json_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "ql_base/json/utf8.hpp"
#include "ql_geo/surface_archive/surface_archive.hpp"
#include "ql_geo/surface_archive_json/surface_archive_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!ql_base::json::utf8::valid(text)) return 0;
  auto r = ql_geo::surface_archive_json::decode(text);
  const std::uint64_t m = size % 64;
  if (!text.starts_with("QLBF\r\n\x1a\n")) {
    auto bounded = ql_geo::surface_archive::decode_surface_document(text, {8 * m, 0, m, 9 * m});
    if (bounded.has_value() != r.has_value()) std::abort();
    if (!bounded && bounded.error().message() != r.error().message()) std::abort();
    if (bounded && bounded->index() != r->index()) std::abort();
    if (bounded) {
      if (auto* d = std::get_if<ql_geo::surface_archive::SurfaceJobDecode>(&*bounded)) {
        const auto& e = std::get<ql_geo::surface_archive::SurfaceJobDecode>(*r);
        if (*d->stored_fields_json != *e.stored_fields_json || d->values.size() != e.values.size()) std::abort();
      }
    }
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
