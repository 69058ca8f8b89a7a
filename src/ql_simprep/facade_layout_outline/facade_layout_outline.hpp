// The outline triangles of a list of surfaces, named by frame key, gathered from a held layout
// in the order asked: one flat (u, v) list and one triangle offset per surface.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ql_simprep/facade_layout/facade_layout.hpp"

namespace ql_simprep::facade_layout_outline {

struct Outline {
  std::vector<float> outline;           // six values per triangle
  std::vector<std::uint32_t> offsets;   // ids + 1 entries from 0, in triangles
};

// The 6 x 2^32 value ceiling is a parameter only so tests can reach it.
std::expected<Outline, std::string> layout_outline(std::span<const facade_layout::FacadeLayoutJob> jobs,
                                                   std::span<const std::string> ids,
                                                   std::uint64_t value_ceiling = 6ull << 32);

}  // namespace ql_simprep::facade_layout_outline
