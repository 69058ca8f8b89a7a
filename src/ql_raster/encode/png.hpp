// The PNG writer of the renderer, under fixed settings: signature, IHDR (8-bit RGBA, no
// interlace), the image data as one zlib stream at DEFLATE level 1 cut into IDAT chunks of
// exactly 4096 bytes but the last, IEND, and nothing else. Every scanline is filter byte 1 (Sub)
// followed by its pixels.
//
// Rows are made and compressed in blocks of consecutive rows (about 128 KiB of scanlines each),
// several blocks side by side on the shared pool: each block is a raw DEFLATE piece that starts
// from the previous block's scanlines as its dictionary and ends on a byte boundary, so the
// pieces join into one stream, and the Adler-32 of the whole is combined from the blocks'. Block
// boundaries depend on the image's width only, so the bytes never depend on the number of
// workers. Only a few blocks of rows are held at a time, never the whole image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <type_traits>
#include <vector>

#include "ql_raster/encode/encode_error.hpp"

namespace ql_raster::encode {

// Bytes written in pieces of bounded size, so a large output never grows by copying; `copy_to`
// lays them out once where they are delivered.
class PieceBuffer {
 public:
  void append(const std::uint8_t* data, std::size_t n);
  std::size_t size() const noexcept { return size_; }
  void copy_to(std::uint8_t* out) const noexcept;
  std::vector<std::uint8_t> flat() const;

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::vector<std::uint8_t>> pieces_;
  std::size_t size_ = 0;
};

class PngWriter {
 public:
  static constexpr std::size_t kIdatBytes = 4096;
  // Scanline bytes per block (at least one row).
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 17;

  // Writes the signature and IHDR. Refuses a zero width, then a zero height ("Zero width not
  // allowed", "Zero height not allowed"), then a side that a PNG header cannot hold ("Width
  // exceeds 2147483647", "Height exceeds 2147483647").
  static std::expected<PngWriter, EncodeError> start(std::uint64_t width, std::uint64_t height);

  // Makes, filters and compresses every row, then writes IEND and returns the file.
  // fill(row, rgba) writes row `row` (0 at the top) as width × 4 bytes r, g, b, a; it is called
  // once per row, from pool threads, several rows at once.
  template <class F>
  PieceBuffer encode(F&& fill) {
    using Fn = std::remove_reference_t<F>;
    return encode_rows(&fill, [](void* c, std::uint64_t row, std::uint8_t* rgba) { (*static_cast<Fn*>(c))(row, rgba); });
  }

 private:
  using FillFn = void (*)(void*, std::uint64_t, std::uint8_t*);
  PngWriter(std::uint64_t width, std::uint64_t height) : width_(width), height_(height) {}
  PieceBuffer encode_rows(void* ctx, FillFn fill);
  void write_chunk(const char type[4], const std::uint8_t* data, std::size_t n);
  void stream(const std::uint8_t* data, std::size_t n);  // zlib stream bytes into IDAT chunks

  std::uint64_t width_, height_;
  std::vector<std::uint8_t> idat_;
  PieceBuffer out_;
};

}  // namespace ql_raster::encode
