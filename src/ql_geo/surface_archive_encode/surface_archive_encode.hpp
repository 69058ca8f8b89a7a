// One decoded surface result written as a schema-2 surface frame: the values in their column's
// kind, cell areas and triangle coordinates as f64, triangle offsets as u64, the building
// aggregates and warnings of the root as table rows, and the canonical metadata. What is about
// to be written is validated with the surface frame rules first, so every frame this writer
// produces is one the readers accept.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "ql_geo/surface_archive/surface_archive.hpp"
#include "ql_geo/surface_values_view/surface_values_view.hpp"

namespace ql_geo::surface_archive_encode {

std::expected<std::vector<std::uint8_t>, surface_archive::SurfaceArchiveError> encode_surface_frame(
    surface_archive::SurfaceJobDecode decode);

// The cell columns of a frame, borrowed from whoever holds them.
struct SurfaceCells {
  surface_values_view::ValueView values;
  std::span<const float> cell_area;
};

// Called once with the frame's final length; memory of exactly that length, or an empty span
// when none can be had (refused as the output allocation limit).
using FrameMemory = std::function<std::span<std::uint8_t>(std::size_t)>;

// The same frame written straight into the caller's memory: `cells` stands for the record's own
// `values` and `cell_area`, which are not read. Every byte of the memory is written; cells are
// written on the shared pool. After a refusal the memory's contents are undefined.
std::expected<void, surface_archive::SurfaceArchiveError> encode_surface_frame_into(
    const surface_archive::SurfaceJobDecode& decode, const SurfaceCells& cells, const FrameMemory& memory);

}  // namespace ql_geo::surface_archive_encode
