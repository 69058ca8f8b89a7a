// The frame writers. encode_frame checks the caller's limits and the metadata, computes the
// exact total length and writes a surfaces frame (family 4); encode_after_metadata_check is
// the raw writer for callers that did those checks themselves. Either fills one buffer of the
// final size, and what encode_frame writes passes decode_frame under the same limits.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "ql_geo/binary_frame/types.hpp"

namespace ql_geo::binary_frame::encode {

std::expected<std::vector<std::uint8_t>, FrameError> encode_frame(std::string_view metadata,
                                                                  std::span<const FrameSection> sections,
                                                                  const FrameLimits& limits);
// The same for any family code.
std::expected<std::vector<std::uint8_t>, FrameError> encode_frame(std::uint16_t family, std::string_view metadata,
                                                                  std::span<const FrameSection> sections,
                                                                  const FrameLimits& limits);

// What a writer that fills its sections in place declares of each one.
struct SectionShape {
  std::uint16_t role = 0;
  Dtype dtype = Dtype::U8;
  std::uint64_t element_count = 0;
};

// A frame allocated once at its final length, zero-filled, with header, section table and
// metadata written; `offsets[i]` is where section i's payload begins (its byte length is the
// element count times the dtype size).
struct FrameLayout {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> offsets;
};

// encode_frame's checks, in its order, on the section shapes; then the layout.
std::expected<FrameLayout, FrameError> layout_frame(std::uint16_t family, std::string_view metadata,
                                                    std::span<const SectionShape> sections, const FrameLimits& limits);

// The same checks without the allocation, for writers that place the frame in memory of their
// own: the final length and where each section's payload begins.
struct FramePlan {
  std::uint64_t total = 0;
  std::vector<std::uint64_t> offsets;
};
std::expected<FramePlan, FrameError> plan_frame(std::uint16_t family, std::string_view metadata,
                                                std::span<const SectionShape> sections, const FrameLimits& limits);

// Writes every byte of a planned frame except the payloads: header, section table, metadata and
// all padding (zero). `out` holds exactly `plan.total` bytes; the payloads are the caller's.
void write_frame_head(std::span<std::uint8_t> out, const FramePlan& plan, std::uint16_t family,
                      std::string_view metadata, std::span<const SectionShape> sections);

// `total_length` must be 32 + 32·n + align8(metadata) + Σ align8(payload); a value that does
// not match the layout of the sections is refused as a total-length mismatch rather than
// written past.
std::expected<std::vector<std::uint8_t>, FrameError> encode_after_metadata_check(
    std::uint16_t family, std::string_view metadata, std::span<const FrameSection> sections,
    std::uint64_t total_length);

}  // namespace ql_geo::binary_frame::encode
