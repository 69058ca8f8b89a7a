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

// The whole-file decode budget (sensors, cells, outline and triangle vertices, each one unit)
// when the caller names none.
inline constexpr std::uint64_t kDecodeBudget = 64000000;

// The layout held in an export. `decode_budget` caps the file's budget (which is also at most 8
// units per payload byte): an export of sensors at constant offsets deflates close to 1000 to 1
// (a plain 100 x 80 x 60 m box at 0.25 m: 345 600 sensors in 3.3 KB), so the compressed size
// cannot tell a real export from a hostile one, and only the caller knows what it expects.
std::expected<facade_layout::FacadeLayout, std::string> from_bytes(std::string_view bytes,
                                                                   std::uint64_t decode_budget = kDecodeBudget);

}  // namespace ql_simprep::facade_layout_export
