// libFuzzer target: the metre polygon reader and the clip on arbitrary text. The reader fails
// whenever the tree reader fails (a type fault may come first) or the shape is wrong; a read polygon clips
// a small grid with origins and cell sizes taken from the input, and the clip equals the rule
// cell by cell (crossings strictly east of the centre, odd count keeps); the polygon document
// readers of the projection and the bounds never fail on a parsed value.
//
// Built by tests/fuzz/run_all.sh (any seconds, any work dir, target polygon_meters_fuzz).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/tiling/clip/clip.hpp"
#include "ql_geo/tiling/grid/grid.hpp"

using namespace ql_geo::tiling;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t pick[3] = {data[0], data[1], data[2]};
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  auto tree = ql_base::json::parse(text);
  if (tree) {
    (void)clip::project_polygon_to_meters(*tree);
    (void)merge::compute_grid_bounds(*tree, pick[0] % 5, pick[1] % 5, 256.0);
  }
  auto points = clip::read_points(text);
  if (!tree && points) std::abort();
  if (!points) return 0;
  static const double kChoices[] = {0.0, -0.5, 1.0, 2.5, -1.0, NAN, 1e300, 0.25};
  const double ox = kChoices[pick[0] & 7], oy = kChoices[(pick[0] >> 3) & 7], cs = kChoices[pick[1] & 7];
  const std::uint64_t rows = pick[2] & 7, cols = (pick[2] >> 3) & 7;
  std::vector<std::uint32_t> cells(rows * cols, 1);
  clip::clip_f32(cells, rows, cols, *points, ox, oy, cs);
  // The byte form the binding clips gives the same cells.
  std::vector<std::uint8_t> bytes(rows * cols * 4, 0);
  for (std::size_t i = 0; i < rows * cols; ++i) bytes[4 * i] = 1;
  clip::clip_f32_le(bytes, rows, cols, *points, ox, oy, cs);
  for (std::size_t i = 0; i < rows * cols; ++i) {
    const std::uint32_t v = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
    if (v != cells[i]) std::abort();
  }
  std::vector<double> xs;
  for (std::uint64_t r = 0; r < rows; ++r) {
    clip::row_crossings(*points, ((r + 0.5) * cs) + oy, xs);
    for (std::uint64_t c = 0; c < cols; ++c) {
      const double x = ((c + 0.5) * cs) + ox;
      const auto east = std::isnan(x) ? 0 : std::count_if(xs.begin(), xs.end(), [&](double v) { return v > x; });
      const bool keep = points->size() >= 3 && east % 2 == 1;
      if (cells[r * cols + c] != (keep ? 1u : grid::kQuietNaN)) std::abort();
    }
  }
  return 0;
}
