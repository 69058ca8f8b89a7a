// The one byte form of a frame's JSON metadata: keys ordered by their UTF-8 bytes, no
// whitespace, floats always with a fraction or exponent (2.0 stays "2.0"), integers as read.
// Frame bytes and every digest over them depend on it, on every host and on the server.
//
// Not the ECMAScript-ordered writer of json_js: keys, number text and non-finite handling differ.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "ql_base/json/error.hpp"
#include "ql_base/json/value.hpp"
#include "ql_geo/binary_frame/types.hpp"

namespace ql_geo::binary_frame::canonical {

enum class Fault : std::uint8_t {
  NotObject,   // "metadata must be an object"
  Nesting,     // "metadata nesting limit exceeded"
  KeyCount,    // "metadata key count exceeds byte limit"
  NonFinite,   // "nonfinite metadata float"
  ByteLimit,   // "metadata byte limit exceeded"
  Allocation,  // "metadata allocation failed"
};

std::string_view fault_text(Fault f) noexcept;

// Append-only bytes under a byte limit: an append that would pass the limit fails and leaves
// the buffer as it was; reaching the limit exactly is allowed. Capacity doubles (at least 8,
// at least the needed length) and never passes the limit, so an append that fits the capacity
// needs no limit check.
class BoundedBuffer {
 public:
  explicit BoundedBuffer(std::uint64_t limit) noexcept : limit_(limit) {}
  // Writes into `storage` (its size is taken as the capacity, cut to the limit) instead of
  // new memory: for storage kept between writes.
  BoundedBuffer(std::uint64_t limit, std::string storage) noexcept : limit_(limit), storage_(std::move(storage)) {
    if (storage_.size() > limit_) storage_.resize(static_cast<std::size_t>(limit_));
  }

  std::uint64_t limit() const noexcept { return limit_; }
  std::size_t size() const noexcept { return len_; }
  std::string_view view() const noexcept { return {storage_.data(), len_}; }
  // The bytes written; the buffer is left empty.
  std::string take() noexcept;
  // The storage, the bytes written at its start (size() of them) and its size the capacity;
  // the buffer is left empty.
  std::string take_storage() noexcept {
    len_ = 0;
    return std::move(storage_);
  }

  // Room for `n` more bytes under the limit: where to write them. commit(m), m <= n, then
  // counts the bytes written.
  std::expected<char*, Fault> reserve_more(std::size_t n) noexcept {
    if (n <= storage_.size() - len_) return storage_.data() + len_;
    return grow(n);
  }
  void commit(std::size_t n) noexcept { len_ += n; }
  // Sizes the storage once for about `n` bytes (capped at the limit) before writing, so that a
  // writer whose output size is roughly known does not regrow it step by step. Best effort: on
  // failure the buffer simply grows later.
  void presize(std::size_t n) noexcept;

  std::expected<void, Fault> append(std::string_view s) noexcept {
    auto p = reserve_more(s.size());
    if (!p) return std::unexpected(p.error());
    if (!s.empty()) std::memcpy(*p, s.data(), s.size());
    len_ += s.size();
    return {};
  }

 private:
  std::expected<char*, Fault> grow(std::size_t n) noexcept;

  std::uint64_t limit_;
  std::size_t len_ = 0;
  std::string storage_;  // its size is the capacity; the bytes past len_ are not yet written
};

using Value = ql_base::json::Value;

// canonical_metadata with the output storage sized once for about `size_hint` bytes (the text
// the value was read from, for instance); the bytes are the same.
std::expected<std::string, FrameError> canonical_metadata_sized(const Value& value, std::uint32_t max_bytes,
                                                                std::uint16_t max_depth, std::size_t size_hint);

// The canonical metadata bytes of an object, at most max_bytes long; integral floats keep ".0".
// The top-level value is never refused for depth, so max_depth 0 still accepts {}.
std::expected<std::string, FrameError> canonical_metadata(const Value& value, std::uint32_t max_bytes,
                                                          std::uint16_t max_depth);

// The canonical bytes of a text, in storage that goes back to the writing thread's scratch
// when the object goes (kept between calls only while small).
class CanonicalText {
 public:
  CanonicalText(std::string storage, std::size_t size) noexcept : storage_(std::move(storage)), size_(size) {}
  CanonicalText(CanonicalText&& o) noexcept : storage_(std::move(o.storage_)), size_(o.size_) { o.size_ = 0; }
  CanonicalText& operator=(CanonicalText&&) = delete;
  ~CanonicalText();
  std::string_view view() const noexcept { return {storage_.data(), size_}; }

 private:
  std::string storage_;
  std::size_t size_;
};

// A fault of canonical_metadata_text: the text's own syntax fault, or a metadata fault.
using TextFault = std::variant<ql_base::json::Error, FrameError>;

// canonical_metadata of the value a JSON text holds, written without building its value tree:
// the same bytes and the same first fault. A syntax fault anywhere in the text comes first
// (with the reader's exact text), then "metadata must be an object", then the faults met while
// writing in key order. A key given twice keeps its last value, as the reader's tree does, and
// only that value is written. Work and memory are linear in the text whatever it repeats.
std::expected<CanonicalText, TextFault> canonical_metadata_text(std::string_view text, std::uint32_t max_bytes,
                                                                std::uint16_t max_depth);

// The same writer for any value, with max depth 32 and byte limit 2^32 - 1. With
// integral_floats, a whole f64 below 2^53 in magnitude is written as an integer (-0.0 as "0").
// Fails with the bare fault text.
std::expected<std::string, std::string> canonical_value(const Value& value, bool integral_floats);

// The recursive step of both: writes `value`, found at `depth`, into `buffer`.
std::expected<void, Fault> append(const Value& value, BoundedBuffer& buffer, std::uint16_t depth,
                                  std::uint16_t max_depth, bool integral_floats);

}  // namespace ql_geo::binary_frame::canonical
