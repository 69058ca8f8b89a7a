// The PNG writer of the renderer, under fixed settings: signature, IHDR (8-bit RGBA, no
// interlace), the image data as one zlib stream at level 1 cut into IDAT chunks of exactly 4096
// bytes but the last, IEND, and nothing else. Every scanline is filter byte 1 (Sub) followed by
// its pixels. Rows stream in one at a time, so the whole image is never held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "ql_base/deflate/deflater.hpp"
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

  // Writes the signature and IHDR. Refuses a zero width, then a zero height ("Zero width not
  // allowed", "Zero height not allowed"), then a side that a PNG header cannot hold ("Width
  // exceeds 2147483647", "Height exceeds 2147483647").
  static std::expected<PngWriter, EncodeError> start(std::uint64_t width, std::uint64_t height);

  // One row of width × 4 bytes r, g, b, a.
  void write_row(const std::uint8_t* rgba);

  // Ends the image data and writes IEND; the writer is spent afterwards.
  PieceBuffer finish();

 private:
  PngWriter(std::uint64_t width) : width_(width), deflater_(1), filtered_(1 + width * 4) {}
  void write_chunk(const char type[4], const std::uint8_t* data, std::size_t n);
  void feed(std::span<const std::uint8_t> data);
  void flush_idat();

  std::uint64_t width_;
  ql_base::deflate::Deflater deflater_;
  std::vector<std::uint8_t> filtered_;
  std::unique_ptr<std::array<std::uint8_t, kIdatBytes>> idat_ = std::make_unique<std::array<std::uint8_t, kIdatBytes>>();
  std::size_t idat_used_ = 0;
  PieceBuffer out_;
};

}  // namespace ql_raster::encode
