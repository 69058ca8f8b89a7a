// A streaming DEFLATE encoder for outputs written piece by piece, such as image rows: the caller
// hands input and an output window of its choosing and gets back how much of each was used, so
// compressed bytes land straight in the caller's buffer. Either a whole zlib stream (RFC 1950
// header, DEFLATE, Adler-32), or raw DEFLATE pieces that the caller joins into one stream: a
// piece starts from the previous piece's last 32 KiB as its dictionary and ends on a byte
// boundary (a sync flush), so pieces compressed side by side concatenate into one valid stream.
// zlib does the work; its headers stay in this unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ql_base::deflate {

class Deflater {
 public:
  enum class Format { Zlib, Raw };

  // A stream at `level` (0..9). A zlib stream at level 1 starts with the bytes 78 01.
  explicit Deflater(int level, Format format = Format::Zlib);
  ~Deflater();
  Deflater(Deflater&& other) noexcept;
  Deflater& operator=(Deflater&& other) noexcept;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  struct Step {
    std::size_t consumed = 0;  // input bytes taken
    std::size_t produced = 0;  // output bytes written
    bool finished = false;     // finish: the stream's end is written; sync: every pending byte is out
  };

  // The history that the next input may refer back to (at most the last 32 KiB count); call
  // before the first write of a raw stream.
  void set_dictionary(std::span<const std::uint8_t> history);

  // Compresses without flushing: returns when every input byte is taken or the window is full.
  // Output may lag the input (the encoder keeps a window of history).
  Step write(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

  // Ends the stream (final block; for zlib, the Adler-32 trailer): returns when the window is
  // full or the stream is finished; call again with a fresh window until `finished`.
  Step finish(std::span<std::uint8_t> output);

  // Writes every pending byte and aligns the stream to a byte boundary without ending it: call
  // again with a fresh window until `finished`.
  Step sync(std::span<std::uint8_t> output);

 private:
  struct Impl;
  Impl* impl_;
};

// Adler-32 of `data`, continuing from `adler` (1 to start).
std::uint32_t adler32(std::span<const std::uint8_t> data, std::uint32_t adler = 1) noexcept;
// The Adler-32 of a followed by b, from their checksums and b's length.
std::uint32_t adler32_combine(std::uint32_t a, std::uint32_t b, std::uint64_t b_length) noexcept;

}  // namespace ql_base::deflate
