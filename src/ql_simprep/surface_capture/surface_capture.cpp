/*
 * Implements the bounds-checked lookup of a lent document list and the two field-by-field moves
 * between a synthesis's buffers and the capture record, which adds only the terrain flag to what a
 * synthesis gives.
 */
#include "ql_simprep/surface_capture/surface_capture.hpp"

#include <stdexcept>
#include <utility>

namespace ql_simprep::surface_capture {

std::string_view BorrowedDocuments::document(std::size_t index) const {
  // A reader asking past the list is a fault of ours: reported, never an abort.
  if (index >= documents_.size()) throw std::out_of_range("capture document index beyond the list");
  return documents_[index];
}

// Every list and text is moved, so the given buffers are left moved-from; `has_terrain` is the
// only value not taken from them, and the count of culled sensors is a plain copy.
CaptureBuffers CaptureBuffers::from_synthesized(ql_geo::surfgrid::SynthesizedBuffers&& buffers, bool has_terrain) {
  CaptureBuffers out;
  out.points = std::move(buffers.points);
  out.normals = std::move(buffers.normals);
  out.frames = std::move(buffers.frames);
  out.entity_hashes = std::move(buffers.entity_hashes);
  out.sensor_layout_hash = std::move(buffers.sensor_layout_hash);
  out.warnings = std::move(buffers.warnings);
  out.cell_area = std::move(buffers.cell_area);
  out.cell_tris = std::move(buffers.cell_tris);
  out.cell_tris_offsets = std::move(buffers.cell_tris_offsets);
  out.culled_below_terrain = buffers.culled_below_terrain;
  out.has_terrain = has_terrain;
  return out;
}

// Callable only on an rvalue, as Reuse::give_back calls it on spent buffers; the record's lists
// are left moved-from and its terrain flag is dropped.
ql_geo::surfgrid::SynthesizedBuffers CaptureBuffers::into_synthesized() && {
  ql_geo::surfgrid::SynthesizedBuffers out;
  out.points = std::move(points);
  out.normals = std::move(normals);
  out.frames = std::move(frames);
  out.entity_hashes = std::move(entity_hashes);
  out.sensor_layout_hash = std::move(sensor_layout_hash);
  out.warnings = std::move(warnings);
  out.cell_area = std::move(cell_area);
  out.cell_tris = std::move(cell_tris);
  out.cell_tris_offsets = std::move(cell_tris_offsets);
  out.culled_below_terrain = culled_below_terrain;
  return out;
}

}  // namespace ql_simprep::surface_capture
