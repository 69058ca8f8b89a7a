/*
 * Wraps one zlib deflate stream per Deflater, kept behind the Impl pointer, and drives it through
 * run(). write, finish and sync differ only in the flush mode they pass to run(). run() slices
 * spans into pieces zlib can count and returns a Step with the bytes consumed and produced. A raw
 * stream's dictionary has to be set before its first write. adler32 slices the same way, and
 * adler32_combine merges two checksums without rereading the data.
 */
#include "ql_base/deflate/deflater.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>
#include <utility>

namespace ql_base::deflate {

struct Deflater::Impl {
  // Zero-initialised, so zalloc and zfree are null and zlib uses its default allocator.
  z_stream z{};
};

Deflater::Deflater(int level, Format format) : impl_(new Impl) {
  // Negative window bits select raw DEFLATE with a 32 KiB window. Positive bits add the zlib
  // header and Adler-32 trailer.
  const int window_bits = format == Format::Raw ? -15 : 15;
  if (deflateInit2(&impl_->z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete impl_;
    throw std::bad_alloc();  // the only failure with a valid level is memory
  }
}

Deflater::~Deflater() {
  if (impl_) {
    deflateEnd(&impl_->z);
    delete impl_;
  }
}

// The moved-from object holds null, which the destructor skips.
Deflater::Deflater(Deflater&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

Deflater& Deflater::operator=(Deflater&& other) noexcept {
  // Swapping hands the old stream to `other`, whose destructor ends it.
  std::swap(impl_, other.impl_);
  return *this;
}

namespace {

// zlib counts in `unsigned int`: larger spans are handed over in slices.
constexpr std::size_t kSlice = UINT_MAX;

Deflater::Step run(z_stream& z, std::span<const std::uint8_t> input, std::span<std::uint8_t> output, int flush) {
  Deflater::Step step;
  for (;;) {
    // A 5 GiB input goes over in two calls: UINT_MAX bytes first, then the remainder.
    const std::size_t in_now = std::min(input.size() - step.consumed, kSlice);
    const std::size_t out_now = std::min(output.size() - step.produced, kSlice);
    if (out_now == 0) return step;
    // With no input and no flush requested, a call could do no work.
    if (in_now == 0 && flush == Z_NO_FLUSH) return step;
    z.next_in = const_cast<Bytef*>(input.data() + step.consumed);
    z.avail_in = static_cast<uInt>(in_now);
    z.next_out = output.data() + step.produced;
    z.avail_out = static_cast<uInt>(out_now);
    // With the last slice of input the finishing call may end the stream.
    const bool last_in = input.size() - step.consumed == in_now;
    const int rc = ::deflate(&z, last_in ? flush : Z_NO_FLUSH);
    step.consumed += in_now - z.avail_in;
    step.produced += out_now - z.avail_out;
    if (rc == Z_STREAM_END) {
      step.finished = true;
      return step;
    }
    // A sync flush is complete once it left room in the window: nothing is pending.
    if (flush == Z_SYNC_FLUSH && last_in && z.avail_out != 0) {
      step.finished = true;
      return step;
    }
    // A flush with nothing pending has nothing to do.
    if (rc == Z_BUF_ERROR && flush == Z_SYNC_FLUSH && in_now == 0) {
      step.finished = true;
      return step;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::logic_error("zlib deflate refused a valid stream state");
    // Output is full and no input is left, so the caller must supply a fresh window.
    if (rc == Z_BUF_ERROR && in_now == 0) return step;  // no progress possible without room
  }
}

}  // namespace

Deflater::Step Deflater::write(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  return run(impl_->z, input, output, Z_NO_FLUSH);
}

Deflater::Step Deflater::finish(std::span<std::uint8_t> output) { return run(impl_->z, {}, output, Z_FINISH); }

Deflater::Step Deflater::sync(std::span<std::uint8_t> output) { return run(impl_->z, {}, output, Z_SYNC_FLUSH); }

void Deflater::set_dictionary(std::span<const std::uint8_t> history) {
  // Only the last 32768 bytes fit the window. A 40000-byte history keeps bytes 7232 to 39999.
  if (history.size() > 32768) history = history.subspan(history.size() - 32768);
  if (history.empty()) return;
  if (deflateSetDictionary(&impl_->z, history.data(), static_cast<uInt>(history.size())) != Z_OK)
    throw std::logic_error("zlib refused a dictionary before the first input");
}

std::uint32_t adler32(std::span<const std::uint8_t> data, std::uint32_t adler) noexcept {
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kSlice);
    adler = static_cast<std::uint32_t>(::adler32(adler, data.data(), static_cast<uInt>(n)));
    data = data.subspan(n);
  }
  return adler;
}

std::uint32_t adler32_combine(std::uint32_t a, std::uint32_t b, std::uint64_t b_length) noexcept {
  // zlib takes the second part's length as a signed 64-bit offset.
  return static_cast<std::uint32_t>(::adler32_combine64(a, b, static_cast<z_off64_t>(b_length)));
}

}  // namespace ql_base::deflate
