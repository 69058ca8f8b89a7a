/*
 * Builds a PNG file in a PieceBuffer. `start` writes the signature and IHDR. `encode_rows` then
 * makes the rows block by block on the pool and compresses each block as a raw DEFLATE piece
 * primed with earlier scanlines. It passes the pieces through a 4096-byte IDAT staging buffer,
 * then writes the Adler-32 trailer and IEND. `idat_` and `out_` are shared writer state, so
 * `stream` and `write_chunk` run in file order on the calling thread; only row filling and
 * compression run in parallel.
 */
#include "ql_raster/encode/png.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "ql_base/deflate/deflate.hpp"
#include "ql_base/deflate/deflater.hpp"
#include "ql_base/parallel/parallel.hpp"

namespace ql_raster::encode {

// Fills the last piece up to the capacity reserved for it before opening another, so bytes already
// written are never moved; appending 1.5 MiB to an empty buffer leaves a 1 MiB piece and a 0.5 MiB
// piece.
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

// `out` must hold size() bytes; the pieces are laid out in the order they were appended.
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

// PNG lengths, header fields and checksums are big-endian: 4096 becomes 00 00 10 00.
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

// Frames a chunk as its length, type, data and a CRC-32 over type and data only; callers pass at
// most 4096 data bytes, so the 32-bit length never truncates.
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
  PngWriter w(width, height);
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

// Cuts chunks at exactly kIdatBytes and keeps any remainder in `idat_`: 10000 bytes give two full
// chunks and leave 1808 waiting for the final flush in encode_rows.
void PngWriter::stream(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const std::size_t take = std::min(n, kIdatBytes - idat_.size());
    idat_.insert(idat_.end(), data, data + take);
    data += take;
    n -= take;
    if (idat_.size() == kIdatBytes) {
      write_chunk("IDAT", idat_.data(), idat_.size());
      idat_.clear();
    }
  }
}

namespace {

// One slot per block of a wave, reused from wave to wave, so its vectors keep their capacity.
struct Block {
  std::uint64_t first_row = 0, rows = 0;
  std::vector<std::uint8_t> raw;  // the block's scanlines, filtered
  std::vector<std::uint8_t> rgba;  // one row before filtering
  std::vector<std::uint8_t> out;  // the block's raw DEFLATE piece
  std::uint32_t adler = 1;
};

// Scanline: filter byte 1 (Sub), then each byte minus the same channel of the pixel to its left
// (the first pixel as is).
void sub_filter(const std::uint8_t* rgba, std::size_t n, std::uint8_t* line) {
  // `line` must hold n + 1 bytes; the subtraction wraps modulo 256, so a channel going from 10 to
  // 5 is stored as 251.
  line[0] = 1;
  std::memcpy(line + 1, rgba, std::min<std::size_t>(n, 4));
  for (std::size_t i = 4; i < n; ++i) line[1 + i] = static_cast<std::uint8_t>(rgba[i] - rgba[i - 4]);
}

// A level-1 raw deflater primed with `history`, so matches may reach back into the scanlines
// before the block. Only the image's last block is finished; the others end with a sync so the
// next piece can continue the stream. The Adler-32 covers this block's scanlines alone and is
// combined later.
void compress(Block& b, std::span<const std::uint8_t> history, bool last) {
  ql_base::deflate::Deflater d(1, ql_base::deflate::Deflater::Format::Raw);
  d.set_dictionary(history);
  b.out.resize(b.raw.size() + b.raw.size() / 8 + 1024);
  std::size_t used = 0;
  std::span<const std::uint8_t> in(b.raw);
  for (;;) {
    // The output buffer is doubled whenever it is full, so a block that does not shrink still gets
    // room.
    if (used == b.out.size()) b.out.resize(b.out.size() * 2);
    auto step = d.write(in, std::span(b.out.data() + used, b.out.size() - used));
    used += step.produced;
    in = in.subspan(step.consumed);
    if (in.empty()) break;
  }
  for (;;) {
    if (used == b.out.size()) b.out.resize(b.out.size() * 2);
    auto step = last ? d.finish(std::span(b.out.data() + used, b.out.size() - used))
                     : d.sync(std::span(b.out.data() + used, b.out.size() - used));
    used += step.produced;
    if (step.finished) break;
  }
  b.out.resize(used);
  b.adler = ql_base::deflate::adler32(b.raw);
}

}  // namespace

// For width 1000 a scanline is 4001 bytes, so 131072 / 4001 = 32 rows per block, and a height of
// 100 gives 4 blocks. A wave holds at most twice the pool's concurrency in blocks.
PieceBuffer PngWriter::encode_rows(void* ctx, FillFn fill) {
  const std::size_t pixels_bytes = static_cast<std::size_t>(width_) * 4;
  const std::size_t line = 1 + pixels_bytes;
  const std::uint64_t rows_per_block = std::max<std::uint64_t>(1, kBlockBytes / line);
  const std::uint64_t blocks = (height_ + rows_per_block - 1) / rows_per_block;
  const std::uint64_t wave = std::min<std::uint64_t>(blocks, 2 * ql_base::parallel::concurrency());
  std::vector<Block> live(static_cast<std::size_t>(wave));
  std::vector<std::uint8_t> history;  // the scanlines just before the current wave (32 KiB at most)

  static constexpr std::uint8_t kZlibHead[2] = {0x78, 0x01};  // DEFLATE, 32 KiB window, level 1
  stream(kZlibHead, 2);
  // 1 is the Adler-32 of empty input, the start value for combining.
  std::uint32_t adler = 1;
  for (std::uint64_t first = 0; first < blocks; first += wave) {
    const std::size_t n = static_cast<std::size_t>(std::min(wave, blocks - first));
    // Rows made and filtered, block by block.
    ql_base::parallel::for_each_index(n, [&](std::size_t k) {
      Block& b = live[k];
      b.first_row = (first + k) * rows_per_block;
      b.rows = std::min(rows_per_block, height_ - b.first_row);
      b.raw.resize(static_cast<std::size_t>(b.rows) * line);
      b.rgba.resize(pixels_bytes);
      for (std::uint64_t r = 0; r < b.rows; ++r) {
        fill(ctx, b.first_row + r, b.rgba.data());
        sub_filter(b.rgba.data(), pixels_bytes, b.raw.data() + static_cast<std::size_t>(r) * line);
      }
    });
    // Each block compressed from the scanlines before it.
    ql_base::parallel::for_each_index(n, [&](std::size_t k) {
      std::span<const std::uint8_t> before = k == 0 ? std::span<const std::uint8_t>(history)
                                                    : std::span<const std::uint8_t>(live[k - 1].raw);
      compress(live[k], before, first + k + 1 == blocks);
    });
    // Pieces are emitted in block order and each checksum is combined with its block's byte
    // length.
    for (std::size_t k = 0; k < n; ++k) {
      stream(live[k].out.data(), live[k].out.size());
      adler = ql_base::deflate::adler32_combine(adler, live[k].adler, live[k].raw.size());
    }
    const auto& tail = live[n - 1].raw;
    // The DEFLATE window is 32 KiB, so only the last 32 KiB of the wave's final block is kept as
    // the next wave's dictionary.
    const std::size_t keep = std::min<std::size_t>(tail.size(), 32768);
    history.assign(tail.end() - static_cast<std::ptrdiff_t>(keep), tail.end());
  }
  std::uint8_t trailer[4];
  put_be32(trailer, adler);
  stream(trailer, 4);
  // The trailer leaves a partial chunk behind; it becomes the one shorter IDAT before the empty
  // IEND.
  if (!idat_.empty()) write_chunk("IDAT", idat_.data(), idat_.size());
  idat_.clear();
  write_chunk("IEND", nullptr, 0);
  // The finished file is moved out of the writer.
  return std::move(out_);
}

}  // namespace ql_raster::encode
