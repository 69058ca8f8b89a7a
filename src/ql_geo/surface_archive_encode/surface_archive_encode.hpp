// One decoded surface result written as a schema-2 surface frame: the values in their column's
// kind, cell areas and triangle coordinates as f64, triangle offsets as u64, the building
// aggregates and warnings of the root as table rows, and the canonical metadata. What is about
// to be written is validated with the surface frame rules first, so every frame this writer
// produces is one the readers accept.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "ql_geo/surface_archive/surface_archive.hpp"

namespace ql_geo::surface_archive_encode {

std::expected<std::vector<std::uint8_t>, surface_archive::SurfaceArchiveError> encode_surface_frame(
    surface_archive::SurfaceJobDecode decode);

}  // namespace ql_geo::surface_archive_encode
