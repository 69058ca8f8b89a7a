// One present cell's data on import: the quantised point, the kind byte and what it announces.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ql_simprep/facade_layout_export/facade_layout_export_io.hpp"

namespace ql_simprep::facade_layout_export::facade_layout_export_cell {

using facade_layout_export_io::Vec3;

// What the reader keeps of a frame between its two passes over a job.
struct FrameHeader {
  std::string key;
  Vec3 origin{}, u_axis{}, v_axis{}, reference_normal{};
  double grid_size = 0.0;
  std::uint32_t nu = 0, nv = 0;
  double scale = 0.0;
  std::string_view presence;
  std::vector<float> outline;
};

// The job's columns as cells are read.
struct Columns {
  std::vector<double> points, normals;
  std::vector<float> cell_area, cell_tris;
  std::vector<std::uint32_t> offsets;
  bool area_complete = false;
  bool tris_complete = false;
};

std::expected<void, std::string> read_cell(facade_layout_export_io::Cursor& cur,
                                           facade_layout_export_io::DecodeBudget& budget, const FrameHeader& frame,
                                           std::uint64_t k, Columns& out);

}  // namespace ql_simprep::facade_layout_export::facade_layout_export_cell
