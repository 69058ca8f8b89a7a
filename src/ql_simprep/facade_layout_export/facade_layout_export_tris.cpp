/*
 * Holds the grid arithmetic for cells: a quantization scale per frame from its grid size and
 * offset, the centre of a cell from its row-major index, and the two triangles of a cell's full
 * square with single-precision corners.
 */
#include "ql_simprep/facade_layout_export/facade_layout_export_tris.hpp"

#include <cmath>

#include "ql_base/numtext/numtext.hpp"

namespace ql_simprep::facade_layout_export::facade_layout_export_tris {

std::expected<double, std::string> cell_quant_scale(double grid_size, double offset) {
  // Example: grid_size 1 and offset −0.5 give a bound of 1.35 and a scale of about 24272 steps per
  // metre. A NaN or infinite input, or a bound at or below 0, is refused.
  const double bound = (std::fabs(offset) + 0.75 * grid_size) + 0.1;
  if (!(std::isfinite(bound) && bound > 0.0))
    return std::unexpected("facade layout export: a frame's quantization bound (" + ql_base::numtext::plain_decimal(bound) +
                           ") is not a usable positive number (grid_size=" + ql_base::numtext::plain_decimal(grid_size) +
                           ", offset=" + ql_base::numtext::plain_decimal(offset) + ")");
  return 32767.0 / bound;
}

Vec3 cell_centre(const Vec3& o, const Vec3& u, const Vec3& v, double g, std::uint32_t nu, std::uint64_t k) {
  // k runs row by row with nu cells per row, so nu must be non-zero; with nu = 4, k = 9 is column
  // 1 of row 2. The origin o is the centre of cell 0.
  const double col = static_cast<double>(k % nu);
  const double row = static_cast<double>(k / nu);
  Vec3 c;
  for (int i = 0; i < 3; ++i) {
    const double along_u = (col * g) * u[i] + o[i];
    c[i] = (row * g) * v[i] + along_u;
  }
  return c;
}

std::array<float, 18> full_square(const Vec3& c, const Vec3& u, const Vec3& v, double g) {
  const double h = 0.5 * g;
  std::array<std::array<float, 3>, 4> corner;
  for (int i = 0; i < 3; ++i) {
    const double hu = h * u[i], hv = h * v[i];
    corner[0][i] = static_cast<float>((c[i] - hu) - hv);
    corner[1][i] = static_cast<float>((c[i] + hu) - hv);
    corner[2][i] = static_cast<float>((c[i] + hu) + hv);
    corner[3][i] = static_cast<float>((c[i] - hu) + hv);
  }
  std::array<float, 18> out;
  // The corners run A (−u −v), B (+u −v), C (+u +v), D (−u +v), so triangles A B C and A C D share
  // one winding.
  const int order[6] = {0, 1, 2, 0, 2, 3};
  for (int t = 0; t < 6; ++t)
    for (int i = 0; i < 3; ++i) out[3 * t + i] = corner[order[t]][i];
  return out;
}

}  // namespace ql_simprep::facade_layout_export::facade_layout_export_tris
