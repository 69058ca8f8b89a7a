// The numeric-grid (family 2) and vector (family 5) result contracts, and the two-section
// splitter the categorical and vector families share. A successful grid check returns a view
// that borrows the frame's bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_result/error.hpp"
#include "ql_geo/binary_result/metadata.hpp"
#include "ql_geo/binary_result/numeric_arrays.hpp"

namespace ql_geo::binary_result {

struct NumericGridView {
  metadata::GridMetadata metadata;
  std::vector<NumericArrayView> arrays;  // one per `arrays` entry, in document order
  binary_frame::FrameSection values;     // role 1
  binary_frame::FrameSection validity;   // role 2
};

namespace decode {

std::expected<NumericGridView, BinaryResultError> decode_numeric_grid_frame(const binary_frame::DecodedFrame& frame,
                                                                            std::uint64_t max_cells);

// The first and second sections of a frame of exactly two sections.
std::expected<std::pair<binary_frame::FrameSection, binary_frame::FrameSection>, BinaryResultError> sections(
    const binary_frame::DecodedFrame& frame);

// The vector contract: nothing, or the first failure.
std::expected<void, BinaryResultError> validate_vector_frame(const binary_frame::DecodedFrame& frame,
                                                             std::uint64_t max_cells);

}  // namespace decode
}  // namespace ql_geo::binary_result
