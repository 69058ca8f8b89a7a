// The one structural check of a geometry document, schema 1 or the projection of schema 2: the
// coordinate and index sections, the mesh spans that must partition them exactly, the mesh
// groups and ids, the GeoJSON sources and the vegetation instance registry. Sections are read in
// place; names and ids go into hash sets, so the check is linear in the document's size.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "ql_base/json/value.hpp"
#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_geometry/metadata.hpp"

namespace ql_geo::binary_geometry::validate {

using binary_frame::Dtype;
using binary_frame::FrameSection;

// Checks `metadata` against its sections under `limits` (max section elements, max meshes and max
// instances are read). `instances` is null when the document has no instance section.
std::expected<void, GeometryFrameError> validate(const GeometryMetadata& metadata, const FrameSection& coordinates,
                                                 const FrameSection& indices, const FrameSection* instances,
                                                 const GeometryLimits& limits);

// Role, dtype, byte length and element count of one section.
std::expected<void, std::string> check_section(const FrameSection& section, std::uint16_t role, Dtype dtype,
                                               std::uint64_t max_elements);

std::expected<void, std::string> validate_sources(const GeometryMetadata& metadata);

std::expected<void, std::string> validate_instances(const GeometryMetadata& metadata, const FrameSection* instances,
                                                    std::uint64_t max_elements, std::uint64_t max_instances);

// The indices of one mesh span, [start, start + count) of the u32 index section, each below the
// mesh's own vertex count.
std::expected<void, std::string> validate_mesh_indices(const FrameSection& indices, std::uint64_t start,
                                                       std::uint64_t count, std::uint64_t vertex_count);

// A GeoJSON Feature whose geometry is a Point with at least two numeric coordinates; other
// members are allowed anywhere.
bool is_point_feature(const ql_base::json::Value& value);

}  // namespace ql_geo::binary_geometry::validate
