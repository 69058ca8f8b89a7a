// Reading a site's packed mesh group ("buildings" or "context_geometry") from the site handle's
// arguments, with the interpreter lock held: the ids are taken over, the coordinate `bytes` are
// copied once into owned f64 values, the u32 offsets widened. Nothing else is checked here; the
// site assignment checks the offsets.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/tiling/site_assign/site_assign.hpp"

namespace quenlor_core::site_assign_io {

// A refusal is the text to raise as ValueError ("{name}: the coordinate buffer must be whole
// little-endian f64 values, got {n} bytes").
inline std::expected<ql_geo::tiling::site_assign::PackedGroup, std::string> group(
    std::string_view name, std::vector<std::string> ids, std::string_view coordinate_bytes,
    std::span<const std::uint32_t> offsets) {
  return ql_geo::tiling::site_assign::PackedGroup::from_bytes(name, std::move(ids), coordinate_bytes, offsets);
}

}  // namespace quenlor_core::site_assign_io
