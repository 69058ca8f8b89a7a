/*
 * Rebuilds one present cell of a frame during import and appends it to the job's columns. The
 * point is restored relative to the grid cell centre. A kind byte then decides what follows: bit 1
 * an explicit normal (else the frame's reference normal), bit 2 an explicit area (else 1.0), and
 * bit 4 explicit triangle vertices (else the cell's full square). Area and triangles are read only
 * when the job declared those columns complete, which matches the writer: it sets bits 2 and 4
 * only then.
 */
#include "ql_simprep/facade_layout_export/facade_layout_export_cell.hpp"

#include <stdexcept>

#include "ql_simprep/facade_layout_export/facade_layout_export_tris.hpp"

namespace ql_simprep::facade_layout_export::facade_layout_export_cell {

namespace io = facade_layout_export_io;
namespace tris = facade_layout_export_tris;

std::expected<void, std::string> read_cell(io::Cursor& cur, io::DecodeBudget& budget, const FrameHeader& f,
                                           std::uint64_t k, Columns& out) {
  // The centre comes from the header values and cell index k alone, so it equals the centre the
  // writer quantised against.
  const Vec3 c = tris::cell_centre(f.origin, f.u_axis, f.v_axis, f.grid_size, f.nu, k);
  auto p = cur.read_quantized_3(c, f.scale);
  if (!p) return std::unexpected(std::move(p.error()));
  out.points.insert(out.points.end(), p->begin(), p->end());
  auto kind = cur.read_u8();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind & 1) {
    auto n = cur.read_f64_3();
    if (!n) return std::unexpected(std::move(n.error()));
    out.normals.insert(out.normals.end(), n->begin(), n->end());
  } else {
    out.normals.insert(out.normals.end(), f.reference_normal.begin(), f.reference_normal.end());
  }
  if (out.area_complete) {
    float area = 1.0f;
    if (*kind & 2) {
      auto a = cur.read<float>();
      if (!a) return std::unexpected(std::move(a.error()));
      area = *a;
    }
    out.cell_area.push_back(area);
  }
  if (out.tris_complete) {
    if (*kind & 4) {
      // Each stored vertex takes 6 bytes, so a count above the remaining bytes / 6 is refused
      // before the budget is charged or anything is appended.
      auto count = cur.read_count(6);
      if (!count) return std::unexpected(std::move(count.error()));
      if (auto s = budget.spend(*count, "triangle vertices"); !s) return std::unexpected(std::move(s.error()));
      for (std::uint32_t j = 0; j < *count; ++j) {
        auto vtx = cur.read_quantized_3(c, f.scale);
        if (!vtx) return std::unexpected(std::move(vtx.error()));
        for (double x : *vtx) out.cell_tris.push_back(static_cast<float>(x));
      }
    } else {
      const auto square = tris::full_square(c, f.u_axis, f.v_axis, f.grid_size);
      out.cell_tris.insert(out.cell_tris.end(), square.begin(), square.end());
    }
    if (out.cell_tris.size() > 0xFFFFFFFFull) throw std::length_error("cell triangle list beyond u32 offsets");
    // Offsets are cumulative: each entry is the end of this cell's floats, so with the leading 0
    // the job reader puts first, cell i spans offsets[i] to offsets[i + 1].
    out.offsets.push_back(static_cast<std::uint32_t>(out.cell_tris.size()));
  }
  return {};
}

}  // namespace ql_simprep::facade_layout_export::facade_layout_export_cell
