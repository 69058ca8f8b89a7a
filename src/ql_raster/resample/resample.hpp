// The long-axis cap of a rendered image: a nearest-neighbour plan that samples a large grid down
// to at most `cap` pixels on its long side, keeping the aspect ratio (the short side rounded to
// nearest, ties upward, never 0). Each output pixel takes the source cell under its centre.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ql_raster::resample {

struct CapPlan {
  std::vector<std::uint64_t> columns;  // source column of each output column; empty when 1:1
  std::uint64_t source_width = 0, source_height = 0;
  std::uint64_t width = 0, height = 0;  // the image's size in pixels

  // 1:1 when a side is 0, when the cap is absent or 0, or when the long side fits the cap.
  static CapPlan make(std::uint64_t width, std::uint64_t height, std::optional<std::uint32_t> cap);

  bool one_to_one() const noexcept { return columns.empty(); }

  // The source row that output row r (counted before any flip) samples.
  std::uint64_t source_row(std::uint64_t r) const noexcept;
};

}  // namespace ql_raster::resample
