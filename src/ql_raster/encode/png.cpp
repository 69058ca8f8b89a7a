#include "ql_raster/encode/png.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "ql_base/deflate/deflate.hpp"

namespace ql_raster::encode {

void PieceBuffer::append(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
      pieces_.emplace_back();
      pieces_.back().reserve(kPiece);
    }
    auto& piece = pieces_.back();
    const std::size_t take = std::min(n, piece.capacity() - piece.size());
    piece.insert(piece.end(), data, data + take);
    data += take;
    n -= take;
    size_ += take;
  }
}

void PieceBuffer::copy_to(std::uint8_t* out) const noexcept {
  for (const auto& piece : pieces_) {
    if (piece.empty()) continue;
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  }
}

std::vector<std::uint8_t> PieceBuffer::flat() const {
  std::vector<std::uint8_t> v(size_);
  copy_to(v.data());
  return v;
}

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint64_t kMaxSide = 2147483647;

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

void PngWriter::write_chunk(const char type[4], const std::uint8_t* data, std::size_t n) {
  std::uint8_t head[8];
  put_be32(head, static_cast<std::uint32_t>(n));
  std::memcpy(head + 4, type, 4);
  out_.append(head, 8);
  if (n) out_.append(data, n);
  std::uint32_t crc = ql_base::deflate::crc32(std::string_view(type, 4));
  // (an empty span is skipped: the checksum routine reads a null buffer as "start again")
  if (n) crc = ql_base::deflate::crc32(std::string_view(reinterpret_cast<const char*>(data), n), crc);
  std::uint8_t tail[4];
  put_be32(tail, crc);
  out_.append(tail, 4);
}

std::expected<PngWriter, EncodeError> PngWriter::start(std::uint64_t width, std::uint64_t height) {
  if (width == 0) return std::unexpected(EncodeError::png("Zero width not allowed"));
  if (height == 0) return std::unexpected(EncodeError::png("Zero height not allowed"));
  if (width > kMaxSide) return std::unexpected(EncodeError::png("Width exceeds 2147483647"));
  if (height > kMaxSide) return std::unexpected(EncodeError::png("Height exceeds 2147483647"));
  PngWriter w(width);
  w.out_.append(kSignature, 8);
  std::uint8_t ihdr[13];
  put_be32(ihdr, static_cast<std::uint32_t>(width));
  put_be32(ihdr + 4, static_cast<std::uint32_t>(height));
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 6;   // colour type RGBA
  ihdr[10] = 0;  // compression
  ihdr[11] = 0;  // filter method
  ihdr[12] = 0;  // no interlace
  w.write_chunk("IHDR", ihdr, sizeof ihdr);
  return w;
}

void PngWriter::flush_idat() {
  write_chunk("IDAT", idat_->data(), idat_used_);
  idat_used_ = 0;
}

void PngWriter::feed(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto step = deflater_.write(data, std::span(idat_->data() + idat_used_, kIdatBytes - idat_used_));
    data = data.subspan(step.consumed);
    idat_used_ += step.produced;
    if (idat_used_ == kIdatBytes) flush_idat();
  }
}

void PngWriter::write_row(const std::uint8_t* rgba) {
  // Sub: each byte minus the same channel of the pixel to its left (the first pixel as is).
  std::uint8_t* f = filtered_.data();
  const std::size_t n = width_ * 4;
  f[0] = 1;
  std::memcpy(f + 1, rgba, std::min<std::size_t>(n, 4));
  for (std::size_t i = 4; i < n; ++i) f[1 + i] = static_cast<std::uint8_t>(rgba[i] - rgba[i - 4]);
  feed(filtered_);
}

PieceBuffer PngWriter::finish() {
  for (;;) {
    auto step = deflater_.finish(std::span(idat_->data() + idat_used_, kIdatBytes - idat_used_));
    idat_used_ += step.produced;
    if (step.finished) break;
    if (idat_used_ == kIdatBytes) flush_idat();
  }
  if (idat_used_ > 0) flush_idat();
  write_chunk("IEND", nullptr, 0);
  return std::move(out_);
}

}  // namespace ql_raster::encode
