// The frame route of surface result decoding: a QLBF frame of the surfaces family, schema 1 or
// 2, decoded strictly under the caller's limits and validated, then read into the same columns
// as the JSON route. The frame is read in place; only the output columns are allocated.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ql_geo/binary_frame/types.hpp"
#include "ql_geo/surface_archive/surface_archive.hpp"

namespace ql_geo::surface_archive_qlbf {

using binary_frame::FrameSection;

// Element i of a numeric section as f64 (f32 and f16 widened, i16 without a divisor, f64 as it
// is; NaN for any other dtype). i must lie inside the section.
double scalar(const FrameSection& section, std::uint64_t i) noexcept;

// `count` f32: NaN (0x7FC00000) where the bitmap's bit is clear, else the element (f32 copied
// bit for bit, other kinds rounded from `scalar`).
std::vector<float> cell_f32(const FrameSection& section, const FrameSection& bitmap, std::uint64_t count);
// The same into `out` (`count` floats), large counts in chunks on the shared pool.
void cell_f32_into(const FrameSection& section, const FrameSection& bitmap, std::uint64_t count, float* out);

// The cells of a decoded frame, still in the frame: what `decode` turns into the value and
// cell-area columns, for a caller that writes them into memory of its own (a host's result
// buffers) instead of a column that is copied once more. Views into the frame's bytes.
struct FrameCells {
  FrameSection values, validity;
  std::optional<FrameSection> cell_area, cell_area_validity;
  std::optional<std::uint32_t> divisor;
  std::uint64_t count = 0;

  // The kind of the value column `decode` builds, and its bytes (element_size × count).
  surface_values::Kind kind() const noexcept;
  std::size_t value_bytes() const noexcept { return surface_values::element_size(kind()) * count; }
  // The value column's little-endian bytes; for the i16 kind also its bitmap
  // (bitmap_bytes(count) bytes into `valid`, which other kinds leave unread).
  void write_values(std::uint8_t* out, std::uint8_t* valid) const;
  // `count` cell areas (NaN everywhere when the frame has none).
  void write_cell_area(float* out) const;
};

// The triangle columns from roles 5 to 7 of a validated frame: cells of surfaces whose cell-tris
// state is 2 and whose mask bit is set take their span (an offset above 4294967295 is refused),
// every other cell an empty span and mask 0.
std::expected<surface_archive::DecodedTriangles, surface_archive::SurfaceArchiveError> triangles(
    const FrameSection& offsets, const FrameSection& values, const FrameSection& mask,
    std::span<const std::uint32_t> value_offsets, std::span<const std::uint8_t> cell_tris_state);

std::expected<surface_archive::SurfaceArchiveOutcome, surface_archive::SurfaceArchiveError> decode(
    std::string_view bytes, const surface_archive::SurfaceDecodeLimits& limits);

// The frame limits the route reads a frame under: the total byte limit also bounds the elements
// of a section; at most 64 sections and metadata nested 32 deep.
binary_frame::FrameLimits frame_limits(const surface_archive::SurfaceDecodeLimits& limits) noexcept;

// `decode` with the value and cell-area columns left empty: `cells` describes them instead, and
// `decode` itself is this followed by writing them. Same refusals.
std::expected<surface_archive::SurfaceArchiveOutcome, surface_archive::SurfaceArchiveError> decode_rows(
    std::string_view bytes, const surface_archive::SurfaceDecodeLimits& limits, FrameCells& cells);

}  // namespace ql_geo::surface_archive_qlbf
