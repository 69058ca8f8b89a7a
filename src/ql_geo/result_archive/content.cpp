/*
 * Manages the one heap block behind Content. A move hands the block and all other state to the new
 * owner and leaves the source empty. copy_of fills a new block from a byte view, and reserve grows
 * the block through reallocate. The block is released when the content is destroyed or is
 * overwritten by a move.
 */
#include "ql_geo/result_archive/content.hpp"

#include "ql_base/alloc/alloc.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace ql_geo::result_archive {

Content::~Content() { ql_base::alloc::release(data_); }

// The moved-from content is left like a default one: no block, zero sizes, rest_utf8 true and
// nothing skipped.
Content::Content(Content&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      length_(std::exchange(other.length_, 0)),
      rest_utf8_(std::exchange(other.rest_utf8_, true)),
      skipped_(std::exchange(other.skipped_, false)),
      skipped_lines_(std::exchange(other.skipped_lines_, 0)),
      skipped_columns_(std::exchange(other.skipped_columns_, 0)) {}

Content& Content::operator=(Content&& other) noexcept {
  // Without this check, a self-move would release the block and then take it back from itself.
  if (this != &other) {
    ql_base::alloc::release(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    length_ = std::exchange(other.length_, 0);
    rest_utf8_ = std::exchange(other.rest_utf8_, true);
    skipped_ = std::exchange(other.skipped_, false);
    skipped_lines_ = std::exchange(other.skipped_lines_, 0);
    skipped_columns_ = std::exchange(other.skipped_columns_, 0);
  }
  return *this;
}

Content Content::copy_of(std::string_view bytes) {
  Content c;
  c.reserve(bytes.size());
  // For empty bytes, reserve(0) returns at once and data_ stays null, so the copy must be skipped.
  if (!bytes.empty()) std::memcpy(c.data_, bytes.data(), bytes.size());
  c.size_ = bytes.size();
  return c;
}

void Content::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // Grown in place where the allocator can, so growing towards the limit does not hold an old
  // and a new buffer at once more often than needed.
  void* p = ql_base::alloc::reallocate(data_, capacity);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
  capacity_ = capacity;
}

}  // namespace ql_geo::result_archive
