// The checks every surface frame of either schema applies to its value, cell-area and triangle
// sections. Each makes one pass over the cells, reading elements in place: the validity bit is
// tested before the element is read, and every product and sum of counts is checked before any
// data is.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/binary_result/error.hpp"

namespace ql_geo::binary_result::surface_checks {

using binary_frame::FrameSection;

// One frame's (schema 1) or surface's (schema 2) range of cells.
struct FrameSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  bool has_cell_area = false;
  bool has_cell_tris = false;
};

// A values section and its validity bitmap: `cells` elements of f32, f64 (and, when
// allow_narrow, i16 or f16), the divisor present exactly for i16 (1..=1000000), a bitmap of
// exactly ceil(cells/8) bytes with zero unused bits, every present value finite and every
// missing one all-zero bytes.
std::expected<void, BinaryResultError> validate_numeric(const FrameSection& values, const FrameSection& validity,
                                                        std::uint64_t cells, std::optional<std::uint32_t> divisor,
                                                        bool allow_narrow);

// Every cell of a span without cell areas is missing: bit clear and zero bytes.
std::expected<void, BinaryResultError> enforce_disabled_frames(std::span<const FrameSpan> spans,
                                                               const FrameSection& values,
                                                               std::string_view validity_bytes);

// Triangle offsets (u64, cells + 1, from 0 to the coordinate count, spans of multiples of 9),
// coordinates (f32 or f64, at most max_triangle_values, all finite) and the mask bitmap, with
// the per-span rules on empty lists and mask bits.
std::expected<void, BinaryResultError> validate_triangles(std::span<const FrameSpan> spans,
                                                          const FrameSection& offsets, const FrameSection& values,
                                                          const FrameSection& mask, std::uint64_t cells,
                                                          std::uint64_t max_triangle_values);

}  // namespace ql_geo::binary_result::surface_checks
