#include "ql_geo/surfgrid/collector/collector.hpp"

#include <algorithm>

namespace ql_geo::surfgrid::collector {

Block SpareBlocks::take(std::size_t bytes, bool largest) {
  std::lock_guard lock(mutex_);
  if (blocks_.empty() || blocks_.back().size < bytes) return {};
  const auto fits = largest ? blocks_.end() - 1 : std::find_if(blocks_.begin(), blocks_.end(), [&](const Block& b) {
    return b.size >= bytes;
  });
  Block b = std::move(*fits);
  blocks_.erase(fits);
  bytes_ -= b.size;
  return b;
}

void SpareBlocks::give(std::vector<Block>& blocks) {
  std::lock_guard lock(mutex_);
  blocks_.reserve(blocks_.size() + blocks.size());
  for (auto& b : blocks) {
    bytes_ += b.size;
    blocks_.insert(std::upper_bound(blocks_.begin(), blocks_.end(), b.size,
                                    [](std::size_t size, const Block& x) { return size < x.size; }),
                   std::move(b));
  }
  blocks.clear();
}

void SpareBlocks::clear() noexcept {
  std::lock_guard lock(mutex_);
  blocks_.clear();
  bytes_ = 0;
}

std::size_t SpareBlocks::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

const Block& Blocks::block_of(std::size_t bytes, std::size_t size, bool largest) {
  Block b = spares_ ? spares_->take(bytes, largest) : Block{};
  if (!b.bytes) b = Block{std::make_unique_for_overwrite<std::byte[]>(size), size};
  reserved_ += b.size;
  blocks_.push_back(std::move(b));
  return blocks_.back();
}

std::byte* Blocks::room(std::size_t bytes) {
  const std::size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
  if (rounded > next_) {
    // A list larger than a block gets a block of its own; the current one stays open.
    return block_of(rounded, rounded, false).bytes.get();
  }
  if (rounded > left_) {
    // The largest spare: the spares are refilled whichever worker asks, so the blocks only grow
    // to what one call needs, and few lists are left over at the ends of blocks.
    const Block& b = block_of(rounded, next_, true);
    at_ = b.bytes.get();
    left_ = b.size;
    next_ = std::min(next_ * 2, kLargestBlock);
  }
  std::byte* p = at_;
  at_ += rounded;
  left_ -= rounded;
  return p;
}

void Blocks::rewind() {
  if (spares_) spares_->give(blocks_);
  blocks_.clear();
  at_ = nullptr;
  left_ = 0;
  next_ = kFirstBlock;
  reserved_ = 0;
}

}  // namespace ql_geo::surfgrid::collector
