// The buffer route of facade ownership: meshes as one flat f64 buffer cut by element offsets, so
// a host holding its meshes in memory need not write them out as JSON. Same centres and the
// same decision as the JSON route for meshes with numeric coordinates.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "ql_geo/tiling/facade_ownership/facade_ownership.hpp"

namespace ql_geo::tiling::facade_ownership_buffers {

// The extent checks, then the offsets (count, first, last, order), then every mesh in order; the
// first failure is the answer. "packed" stays empty.
std::expected<facade_ownership::FacadePartition, std::string> partition_f64(
    std::span<const std::string> ids, std::span<const double> coordinates, std::span<const std::uint32_t> offsets,
    facade_ownership::CoreExtent core, facade_ownership::CoreExtent nominal);

}  // namespace ql_geo::tiling::facade_ownership_buffers
