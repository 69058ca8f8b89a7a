// One job of a surface area run, from the host's flat buffers and its metadata text into a
// merge entry. Every buffer is read in place and checked against its offsets before it is
// trusted; every fault is the job's own ('surface "<job>": ...').
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/area_surface_merge/accumulator.hpp"
#include "ql_geo/area_surface_merge/error.hpp"

namespace ql_geo::area_surface_batch {

using area_surface_merge::SurfaceAreaEntry;
using area_surface_merge::SurfaceAreaMergeError;
using area_surface_merge::SurfaceGridRecord;

// The job's cell triangles: coordinates stored once per slot, and per cell the slot it draws.
struct TriangleBuffers {
  std::string_view values;               // f64, little-endian
  std::span<const std::uint32_t> offsets;  // one more than the slots
  std::span<const std::int32_t> cells;     // a negative slot is a masked cell
  std::span<const std::uint32_t> cell_offsets;  // one more than the surfaces
  std::string_view present;              // one byte per surface
};

// The Surface error of the job being pushed.
SurfaceAreaMergeError misaligned(std::string message);

// Exactly count + 1 offsets, from 0, ending at total.
std::expected<void, SurfaceAreaMergeError> bounds(std::span<const std::uint32_t> offsets, std::uint64_t count,
                                                  std::uint64_t total, std::string_view name);

// The f64 values offsets[index] .. offsets[index + 1] of a little-endian buffer, copied.
std::expected<std::vector<double>, SurfaceAreaMergeError> f64_run(std::string_view buffer,
                                                                  std::span<const std::uint32_t> offsets,
                                                                  std::size_t index, std::string_view name);

std::expected<SurfaceAreaEntry, SurfaceAreaMergeError> surface_entry_from_buffers(
    std::string_view entry_id, std::string_view metadata_json, std::string_view ids,
    std::span<const std::uint32_t> id_offsets, std::string_view values, std::span<const std::uint32_t> value_offsets,
    const std::optional<TriangleBuffers>& triangles, double sw_x, double sw_y);

}  // namespace ql_geo::area_surface_batch
