// The buffer route of facade ownership: meshes as one flat little-endian f64 buffer cut by
// element offsets, so a host holding its meshes in memory need not write them out as JSON. Same
// centres and the same decision as the JSON route for meshes with numeric coordinates.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/tiling/facade_ownership/facade_ownership.hpp"

namespace ql_geo::tiling::facade_ownership_buffers {

// The partition as positions into the id list, each list ascending.
struct IndexPartition {
  std::vector<std::uint32_t> core;
  std::vector<std::uint32_t> context;
  std::vector<std::uint32_t> shrink_band;
};

// `coordinate_bytes` holds whole little-endian f64 values (the caller checked the length) and
// is read in place. The extent checks, then the offsets (count, first, last, order), then every
// mesh in order; the first failure is the answer.
std::expected<IndexPartition, std::string> partition_f64(std::span<const std::string> ids,
                                                         std::string_view coordinate_bytes,
                                                         std::span<const std::uint32_t> offsets,
                                                         facade_ownership::CoreExtent core,
                                                         facade_ownership::CoreExtent nominal);

// The partition document of the ids named ("packed" empty), written once into a buffer sized
// beforehand.
std::string document(std::span<const std::string> ids, const IndexPartition& partition);

}  // namespace ql_geo::tiling::facade_ownership_buffers
