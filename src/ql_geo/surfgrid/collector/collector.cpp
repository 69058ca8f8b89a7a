#include "ql_geo/surfgrid/collector/collector.hpp"

#include <algorithm>

namespace ql_geo::surfgrid::collector {

std::byte* Blocks::room(std::size_t bytes) {
  const std::size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
  if (rounded > next_) {
    // A list larger than a block gets a block of its own; the current one stays open.
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(rounded));
    reserved_ += rounded;
    return blocks_.back().get();
  }
  if (rounded > left_) {
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(next_));
    at_ = blocks_.back().get();
    left_ = next_;
    reserved_ += next_;
    next_ = std::min(next_ * 2, kLargestBlock);
  }
  std::byte* p = at_;
  at_ += rounded;
  left_ -= rounded;
  return p;
}

}  // namespace ql_geo::surfgrid::collector
