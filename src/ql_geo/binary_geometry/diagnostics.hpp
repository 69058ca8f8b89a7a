// Reading any geometry document back for display: the frame is decoded under fixed limits,
// read as schema 1 (two or three sections) or schema 2 (25 sections), checked completely, and
// written as compact JSON in the schema-1 shape.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ql_geo/binary_geometry/metadata.hpp"

namespace ql_geo::binary_geometry::diagnostics {

// The fixed read limits: 1 GiB of frame, 2^30 elements per section, 64 MiB of metadata, 25
// sections, depth 64, no mesh or instance limit.
GeometryLimits read_limits() noexcept;

// {"metadata": …, "sensors": …} of a geometry document, or the first failure.
std::expected<std::string, GeometryFrameError> document_json(std::string_view frame);

// The "metadata" object of the result, appended to `out`.
void write_metadata(std::string& out, const GeometryMetadata& metadata);

}  // namespace ql_geo::binary_geometry::diagnostics
