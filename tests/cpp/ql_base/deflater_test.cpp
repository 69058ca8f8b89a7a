/*
 * Checks the Deflater against zlib's own inflater. One test streams zlib-format output through a
 * small window. The other compresses raw pieces apart and joins them into one zlib stream, with
 * the header written by hand and an Adler-32 trailer combined piece by piece.
 */
#include "ql_base/deflate/deflater.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace {

using ql_base::deflate::Deflater;

// Deterministic, compressible bytes: a linear congruential step gives three random bits (x >> 29
// is 0 to 7), XORed with i / 97, which changes only every 97 bytes.
std::vector<std::uint8_t> sample(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 7;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    v[i] = static_cast<std::uint8_t>((i / 97) ^ (x >> 29));
  }
  return v;
}

std::vector<std::uint8_t> inflate(const std::vector<std::uint8_t>& z, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  uLongf len = n;
  EXPECT_EQ(uncompress(out.data(), &len, z.data(), z.size()), Z_OK);
  EXPECT_EQ(len, n);
  return out;
}

// A zlib stream written through small output windows, as a PNG writer buffers it.
TEST(Deflater, ZlibStreamInSmallWindows) {
  const auto data = sample(200000);
  Deflater d(1);
  std::vector<std::uint8_t> z;
  std::uint8_t window[100];
  std::span<const std::uint8_t> in(data);
  while (!in.empty()) {
    // Input goes in slices of at most 3000 bytes and only the consumed part is dropped, so when
    // the 100-byte window fills before a slice is used up, the call just repeats.
    auto s = d.write(in.first(std::min<std::size_t>(in.size(), 3000)), window);
    z.insert(z.end(), window, window + s.produced);
    in = in.subspan(s.consumed);
  }
  // finish may need several 100-byte windows before it reports the end, so it is called until
  // finished is set.
  for (bool done = false; !done;) {
    auto s = d.finish(window);
    z.insert(z.end(), window, window + s.produced);
    done = s.finished;
  }
  ASSERT_GE(z.size(), 2u);
  EXPECT_EQ(z[0], 0x78);
  EXPECT_EQ(z[1], 0x01);
  EXPECT_EQ(inflate(z, data.size()), data);
}

// Raw pieces compressed apart (each from the data before it as dictionary, ended by a sync flush,
// the last finished) joined under one header and a combined Adler-32 make one zlib stream.
TEST(Deflater, RawPiecesJoinIntoOneStream) {
  const auto data = sample(300000);
  const std::size_t cuts[] = {0, 1000, 90000, 220000, data.size()};
  std::vector<std::uint8_t> z = {0x78, 0x01};
  std::uint32_t adler = 1;
  for (std::size_t p = 0; p + 1 < std::size(cuts); ++p) {
    std::span<const std::uint8_t> piece(data.data() + cuts[p], cuts[p + 1] - cuts[p]);
    Deflater d(1, Deflater::Format::Raw);
    // Each piece's dictionary is all the data before it, so matches can reach back across the cut;
    // the first piece (cuts[0] is 0) gets an empty one.
    d.set_dictionary(std::span<const std::uint8_t>(data.data(), cuts[p]));
    std::vector<std::uint8_t> out(piece.size() * 2 + 64);
    auto w = d.write(piece, out);
    ASSERT_EQ(w.consumed, piece.size());
    const bool last = p + 2 == std::size(cuts);
    // Pieces before the last end with a sync flush, so the next piece's blocks start on a byte
    // boundary; only the fourth (p is 3, p + 2 == 5) is finished with a final block.
    auto f = last ? d.finish(std::span(out).subspan(w.produced)) : d.sync(std::span(out).subspan(w.produced));
    ASSERT_TRUE(f.finished);
    z.insert(z.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(w.produced + f.produced));
    adler = ql_base::deflate::adler32_combine(adler, ql_base::deflate::adler32(piece), piece.size());
  }
  EXPECT_EQ(adler, ql_base::deflate::adler32(data));
  // The trailer is the combined checksum, high byte first; it started at 1, the Adler-32 of no
  // bytes.
  for (int k = 3; k >= 0; --k) z.push_back(static_cast<std::uint8_t>(adler >> (8 * k)));
  EXPECT_EQ(inflate(z, data.size()), data);
}

}  // namespace
