// The compact export of a held facade layout ("FLX2", format version 3): a 9-byte header and one
// zlib stream of the payload, sensors stored per grid cell, and its reader, which rebuilds the
// layout from the bytes alone within a decode budget charged before every allocation.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ql_simprep/facade_layout/facade_layout.hpp"

namespace ql_simprep::facade_layout_export {

inline constexpr std::uint32_t kMaxPayload = 536870912;

// The export's bytes; `parallel_from` is the frame count from which a job's frames are written
// on the pool (tests compare both paths).
std::expected<std::string, std::string> to_bytes(const facade_layout::FacadeLayout& layout,
                                                 std::size_t parallel_from = 64);

std::expected<facade_layout::FacadeLayout, std::string> from_bytes(std::string_view bytes);

}  // namespace ql_simprep::facade_layout_export
