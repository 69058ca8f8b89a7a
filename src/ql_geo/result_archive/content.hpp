// The bytes an archive yields: one heap block that grows in place where the allocator can
// (large blocks are remapped rather than copied), so inflating towards the 512 MiB limit never
// holds an old and a new buffer side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ql_geo::result_archive {

class Content {
 public:
  Content() = default;
  ~Content();
  Content(Content&& other) noexcept;
  Content& operator=(Content&& other) noexcept;
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

  // A copy of `bytes`. Throws std::bad_alloc when the memory cannot be had.
  static Content copy_of(std::string_view bytes);

  const std::uint8_t* data() const noexcept { return data_; }
  std::uint8_t* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

  // A cut content holds only the first bytes of a longer one (inflate_archive with a need):
  // length() is the whole content's length, and rest_utf8() whether the bytes after the kept
  // ones are valid UTF-8 on their own (checked only for content that is not a frame).
  bool cut() const noexcept { return length_ > size_; }
  std::uint64_t length() const noexcept { return length_ > size_ ? length_ : size_; }
  bool rest_utf8() const noexcept { return rest_utf8_; }
  void set_cut(std::uint64_t length, bool rest_utf8) noexcept {
    length_ = length;
    rest_utf8_ = rest_utf8;
  }
  // Leading white space of a text that was not kept: its line feeds and the bytes after the last
  // of them. The kept bytes then begin with a stand-in for it (a line feed when it had any, then
  // a space when bytes followed the last one), which reads the same to a JSON reader but for
  // the positions in its messages (see shift_json_position).
  bool skipped() const noexcept { return skipped_; }
  std::uint64_t skipped_lines() const noexcept { return skipped_lines_; }
  std::uint64_t skipped_columns() const noexcept { return skipped_columns_; }
  void set_skipped(std::uint64_t lines, std::uint64_t columns) noexcept {
    skipped_ = true;
    skipped_lines_ = lines;
    skipped_columns_ = columns;
  }

  // Forgets the bytes and all that is known of them, keeping the block: a caller that opens many
  // archives hands the same content back to the inflater, which then writes into memory that is
  // already mapped instead of a fresh block whose every page faults on its first write.
  void clear() noexcept {
    size_ = 0;
    length_ = 0;
    rest_utf8_ = true;
    skipped_ = false;
    skipped_lines_ = skipped_columns_ = 0;
  }

  // For the inflater: reserve grows the block to `capacity` bytes (contents kept, new bytes
  // not initialised; throws std::bad_alloc on failure), set_size sets the used length.
  void reserve(std::size_t capacity);
  void set_size(std::size_t size) noexcept { size_ = size; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::uint64_t length_ = 0;
  bool rest_utf8_ = true;
  bool skipped_ = false;
  std::uint64_t skipped_lines_ = 0, skipped_columns_ = 0;
};

}  // namespace ql_geo::result_archive
