// The cell grid arithmetic the export and its reader share, each operation in one fixed order so
// that a full-square cell recognised on export is regenerated bit for bit on import.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "ql_geo/surfgrid/surfgrid.hpp"

namespace ql_simprep::facade_layout_export::facade_layout_export_tris {

using Vec3 = std::array<double, 3>;

// Steps per metre for a frame: 32767 / ((|offset| + 0.75 g) + 0.1), or the bound text.
std::expected<double, std::string> cell_quant_scale(double grid_size, double offset);

// The centre of cell k: (row g) v + ((col g) u + o), per component.
Vec3 cell_centre(const Vec3& origin, const Vec3& u, const Vec3& v, double g, std::uint32_t nu, std::uint64_t k);

// The 18 floats of the triangles A B C and A C D of the cell's full square.
std::array<float, 18> full_square(const Vec3& centre, const Vec3& u, const Vec3& v, double g);

}  // namespace ql_simprep::facade_layout_export::facade_layout_export_tris
