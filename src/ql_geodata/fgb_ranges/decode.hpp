// Phase 3 of a range read: the fetched feature bodies (phase 2's ranges, concatenated in the
// order given) decoded into one GeoJSON FeatureCollection. The reader is shown a whole-file view
// (`Spliced`): the real header, an index region that reads as zeros and is never held in memory,
// and the bodies. Phase 2 merges ranges across gaps, so the query box is applied again to every
// decoded feature's envelope.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ql_geodata/fgb/error.hpp"
#include "ql_geodata/fgb/feature_json.hpp"

namespace ql_geodata::fgb_ranges::decode {

// A read-and-seek view of length features_offset + bodies: [0, header end) the header bytes,
// [header end, features_offset) zeros on demand, then the bodies. Reads at or past the end give
// no bytes; a seek before the start fails with "seek before start of FlatGeobuf stream".
class Spliced {
 public:
  Spliced(std::span<const std::uint8_t> header, std::uint64_t features_offset, std::span<const std::uint8_t> bodies)
      : header_(header), features_offset_(features_offset), bodies_(bodies) {}

  std::uint64_t size() const noexcept { return features_offset_ + bodies_.size(); }
  std::uint64_t position() const noexcept { return pos_; }
  // Copies up to `n` bytes from the position on; returns how many.
  std::size_t read(std::uint8_t* dst, std::size_t n);
  // The next `n` bytes in place when they lie in one stored region (header or bodies).
  const std::uint8_t* contiguous(std::size_t n) const noexcept;
  std::expected<std::uint64_t, fgb::FgbError> seek_by(std::int64_t delta);
  std::expected<std::uint64_t, fgb::FgbError> seek_to(std::uint64_t pos);

 private:
  std::span<const std::uint8_t> header_;
  std::uint64_t features_offset_;
  std::span<const std::uint8_t> bodies_;
  std::uint64_t pos_ = 0;
};

// The whole phase: the document {"type":"FeatureCollection","features":[...]} as compact text, in
// ordered pieces.
std::expected<std::vector<std::string>, fgb::DecodeError> decode_range_features(std::span<const std::uint8_t> header,
                                                                   std::span<const std::uint8_t> bodies,
                                                                   const std::array<double, 4>& bbox,
                                                                   const fgb::DecodeLimits& limits);

}  // namespace ql_geodata::fgb_ranges::decode
