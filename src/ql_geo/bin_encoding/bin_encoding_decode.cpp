/*
 * Appends inflated bytes to the result only while the total stays within the limit, and grows
 * capacity itself so that growth never reserves past the limit.
 */
#include "ql_geo/bin_encoding/bin_encoding_decode.hpp"

#include <algorithm>
#include <string>

namespace ql_geo::bin_encoding::bin_encoding_decode {

std::expected<void, GeoError> append_bounded(std::vector<std::uint8_t>& output, std::span<const std::uint8_t> chunk,
                                             std::uint64_t limit) {
  // The first test guards the subtraction in the second, so neither comparison can wrap.
  if (chunk.size() > limit || output.size() > limit - chunk.size())
    return std::unexpected(
        GeoError::inflate_failed("decoded output exceeds the configured " + std::to_string(limit) + "-byte limit"));
  // An empty chunk passes even when the output is already at the limit.
  if (chunk.empty()) return {};
  const std::size_t need = output.size() + chunk.size();
  if (need > output.capacity()) {
    // Doubling, but never past the limit: a result at the limit holds no spare capacity.
    const std::uint64_t doubled = std::max<std::uint64_t>(2 * output.capacity(), need);
    // Example: output 250, capacity 256, chunk 100, limit 380. The need is 350, doubling gives
    // 512, and the cap brings it to 380.
    output.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(doubled, std::max<std::uint64_t>(limit, need))));
  }
  output.insert(output.end(), chunk.begin(), chunk.end());
  return {};
}

}  // namespace ql_geo::bin_encoding::bin_encoding_decode
