// libFuzzer target: the writer behind `encode_surface_archive`. An arbitrary document (a surface
// JSON text, or a frame when it starts with the frame magic) is decoded as the binding decodes
// it; a surface result is written as a schema-2 surface frame. The writer refuses with a text or
// writes a frame that the frame route reads back to the same ids, grids, values (bit for bit,
// NaN as NaN), cell areas, states and cell triangles.
//
// Build and run (clang, outside the CMake build):
//   tests/fuzz/run_all.sh [seconds] [work dir] surface_encode_fuzz
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_geo/surface_archive/surface_archive.hpp"
#include "ql_geo/surface_archive_encode/surface_archive_encode.hpp"
#include "ql_geo/surface_archive_json/surface_archive_json.hpp"

namespace sa = ql_geo::surface_archive;
namespace enc = ql_geo::surface_archive_encode;

namespace {

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b;
}

bool same_float(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0 || a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = sa::decode_surface_document(text, ql_geo::surface_archive_json::kUnbounded);
  if (!decoded) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  auto* d = std::get_if<sa::SurfaceJobDecode>(&*decoded);
  if (!d) return 0;

  const std::vector<float> areas = d->cell_area;
  const std::vector<double> values = d->values.values_f64();
  const sa::SurfaceJobDecode original = *d;
  auto frame = enc::encode_surface_frame(std::move(*d));
  if (!frame) {
    if (frame.error().message().empty()) std::abort();
    return 0;
  }

  const std::string_view bytes(reinterpret_cast<const char*>(frame->data()), frame->size());
  auto again = sa::decode_surface_document(bytes, ql_geo::surface_archive_json::kUnbounded);
  if (!again) std::abort();
  const auto* back = std::get_if<sa::SurfaceJobDecode>(&*again);
  if (!back) std::abort();
  if (back->ids != original.ids || back->value_offsets != original.value_offsets ||
      back->cell_area_state != original.cell_area_state || back->cell_tris_state != original.cell_tris_state ||
      back->grids.size() != original.grids.size() || back->triangles.has_value() != original.triangles.has_value())
    std::abort();
  if (original.triangles) {
    const auto &t = *original.triangles, &u = *back->triangles;
    if (t.offsets != u.offsets || t.mask != u.mask || t.values.size() != u.values.size()) std::abort();
    for (std::size_t i = 0; i < t.values.size(); ++i)
      if (!same_double(t.values[i], u.values[i])) std::abort();
  }
  for (std::size_t k = 0; k < original.grids.size(); ++k) {
    const auto &a = original.grids[k], &b = back->grids[k];
    if (a.nu != b.nu || a.nv != b.nv || !same_double(a.grid_size, b.grid_size)) std::abort();
  }
  const std::vector<double> values_back = back->values.values_f64();
  if (values_back.size() != values.size() || back->cell_area.size() != areas.size()) std::abort();
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!same_double(values[i], values_back[i])) std::abort();
  for (std::size_t i = 0; i < areas.size(); ++i)
    if (!same_float(areas[i], back->cell_area[i])) std::abort();
  return 0;
}
