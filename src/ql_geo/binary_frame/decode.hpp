// The strict frame reader. It checks, in a fixed order, every field and length against the
// caller's limits before trusting it, accepts exactly one byte form per frame (no gap, no
// slack, no non-zero padding), and returns views into the caller's bytes without copying.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "ql_geo/binary_frame/types.hpp"

namespace ql_geo::binary_frame::decode {

std::expected<DecodedFrame, FrameError> decode_frame(std::string_view bytes, const FrameLimits& limits);

// The header checks of decode_frame, in its order, for a frame of `length` bytes whose first
// bytes are `first` (the whole header when length allows): what decode_frame answers before
// it reads past the header. A reader that learns the length without holding the frame gets
// the same verdict from it.
std::expected<void, FrameError> check_header(std::string_view first, std::uint64_t length, const FrameLimits& limits);

// The table and payload walk of decode_frame: entries in order from the payload position
// `first_payload_offset`, ending exactly at `total_length` (== bytes.size()).
std::expected<void, FrameError> validate_sections(std::string_view bytes, std::uint64_t total_length,
                                                  std::uint64_t section_count, std::uint64_t first_payload_offset,
                                                  std::uint64_t max_section_elements);

// Yields the sections of a decoded frame in table order.
class SectionIter {
 public:
  explicit SectionIter(const DecodedFrame& frame) noexcept : frame_(frame) {}
  std::optional<FrameSection> next() noexcept;

 private:
  DecodedFrame frame_;
  std::uint64_t index_ = 0;
};

// All sections of a decoded frame, in table order.
std::vector<FrameSection> sections(const DecodedFrame& frame);

}  // namespace ql_geo::binary_frame::decode
