// A streaming zlib encoder (RFC 1950 header, DEFLATE, Adler-32) for outputs written piece by
// piece, such as image rows: the caller hands input and an output window of its choosing and
// gets back how much of each was used, so compressed bytes land straight in the caller's
// buffer. zlib does the work; its headers stay in this unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ql_base::deflate {

class Deflater {
 public:
  // A zlib stream at `level` (0..9). Level 1 writes the header bytes 78 01.
  explicit Deflater(int level);
  ~Deflater();
  Deflater(Deflater&& other) noexcept;
  Deflater& operator=(Deflater&& other) noexcept;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  struct Step {
    std::size_t consumed = 0;  // input bytes taken
    std::size_t produced = 0;  // output bytes written
    bool finished = false;     // the stream's end (Adler-32 trailer) is written
  };

  // Compresses without flushing: returns when every input byte is taken or the window is full.
  // Output may lag the input (the encoder keeps a window of history).
  Step write(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

  // Ends the stream: returns when the window is full or the stream is finished; call again with
  // a fresh window until `finished`.
  Step finish(std::span<std::uint8_t> output);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace ql_base::deflate
