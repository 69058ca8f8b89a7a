// The extra arrays of a numeric grid: each entry's path into the attribute tree, its shape
// under the running cell bound, its data section at the next role and its optional bitmap.
// Linear in the number of arrays and the size of the attribute tree, whatever the paths share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_result/error.hpp"
#include "ql_geo/binary_result/metadata.hpp"

namespace ql_geo::binary_result {

struct NumericArrayView {
  std::size_t index = 0;  // the entry's position in the metadata's `arrays`
  binary_frame::FrameSection data;
  std::optional<binary_frame::FrameSection> validity;
};

namespace numeric_arrays {

// `sections` in table order (roles strictly ascending); `cells` the grid's cell count, which
// starts the running total held under `max_cells`.
std::expected<std::vector<NumericArrayView>, BinaryResultError> check_arrays(
    const metadata::GridMetadata& metadata, std::span<const binary_frame::FrameSection> sections, std::uint64_t cells,
    std::uint64_t max_cells);

}  // namespace numeric_arrays
}  // namespace ql_geo::binary_result
