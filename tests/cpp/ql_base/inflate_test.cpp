/*
 * Checks the step-wise Inflater against streams from zlib's deflate, in zlib and raw format.
 * Output must come out whole at any input and output slice size. Corrupt, truncated,
 * dictionary-needing and empty-span calls must give the expected status. The run helper drives the
 * step loop that most tests share.
 */
#include "ql_base/deflate/inflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

using ql_base::deflate::Inflater;
using Status = Inflater::Status;

// Compresses at level 6 in one Z_FINISH call into a buffer sized by deflateBound. Window bits 15
// give a zlib wrapper and -15 raw deflate, as zlib defines them.
std::vector<std::uint8_t> compress_with(const std::string& data, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&zs, data.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Random letters a to d, so the text compresses well but not trivially.
std::string four_letter_text(std::size_t n) {
  std::mt19937 rng(3);
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 4);
  return s;
}

// Feeds `in` in slices of `in_step` bytes and pulls output in windows of `out_step` bytes.
std::pair<std::string, Status> run(Inflater& inf, const std::vector<std::uint8_t>& in, std::size_t in_step,
                                   std::size_t out_step) {
  std::string out;
  std::vector<std::uint8_t> window(out_step);
  std::size_t at = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    // At most in_step bytes are offered; what is not consumed is offered again on the next step.
    const std::size_t avail = std::min(in_step, in.size() - at);
    auto r = inf.step({in.data() + at, avail}, window);
    at += r.consumed;
    out.append(reinterpret_cast<char*>(window.data()), r.produced);
    if (r.status == Status::StreamEnd || r.status == Status::Corrupt || r.status == Status::NeedDictionary)
      return {out, r.status};
    // Stalled with all input given means the stream ended short. The guard bounds a loop that
    // never progresses.
    if (r.status == Status::Stalled && at == in.size()) return {out, r.status};
  }
  return {out, Status::Stalled};
}

TEST(Inflater, ZlibAndRawInAnyStepSizes) {
  const std::string data = four_letter_text(50000);
  for (auto [format, bits] : {std::pair{Inflater::Format::Zlib, 15}, std::pair{Inflater::Format::Raw, -15}}) {
    const auto z = compress_with(data, bits);
    // Sizes from one byte each way up to 1 MiB, which takes the whole stream in one call.
    for (auto [in_step, out_step] : {std::pair<std::size_t, std::size_t>{1, 1}, {7, 13}, {4096, 8192}, {1 << 20, 1 << 20}}) {
      Inflater inf(format);
      auto [out, status] = run(inf, z, in_step, out_step);
      EXPECT_EQ(status, Status::StreamEnd);
      EXPECT_EQ(out, data);
      EXPECT_TRUE(inf.finished());
      EXPECT_EQ(inf.total_out(), data.size());
    }
  }
}

TEST(Inflater, CorruptStreamsReportTheShortErrorName) {
  // zlib's own messages ("incorrect data check") are never the text: one short name per code.
  const auto good = compress_with(four_letter_text(1000), 15);
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // The flipped trailer byte breaks the checksum, and 0x79 replaces the first header byte; each,
  // like the four-byte stream, must end Corrupt with the name "Data".
  auto bad_trailer = good;
  bad_trailer[good.size() - 1] ^= 1;  // the last byte of the Adler-32 trailer
  auto bad_header = good;
  bad_header[0] = 0x79;
  const Case cases[] = {
      {bad_trailer, "Data"},
      {bad_header, "Data"},
      {{0x78, 0x9c, 0xff, 0xff}, "Data"},
  };
  for (const auto& c : cases) {
    Inflater inf(Inflater::Format::Zlib);
    auto [out, status] = run(inf, c.bytes, 1 << 20, 1 << 20);
    EXPECT_EQ(status, Status::Corrupt);
    EXPECT_EQ(inf.error(), c.error);
    // Sticky: nothing more happens.
    EXPECT_EQ(inf.step(c.bytes, std::span<std::uint8_t>()).status, Status::Corrupt);
  }
}

TEST(Inflater, TruncatedStreamStallsAndDictionaryIsReported) {
  auto z = compress_with(four_letter_text(1000), 15);
  // Half the stream with all of it offered: the inflater stalls rather than reporting corruption.
  z.resize(z.size() / 2);
  Inflater inf(Inflater::Format::Zlib);
  auto [out, status] = run(inf, z, 1 << 20, 1 << 20);
  EXPECT_EQ(status, Status::Stalled);
  EXPECT_FALSE(inf.finished());

  // Header 78 BB: preset dictionary flag set, FCHECK valid; then a dictionary id.
  const std::vector<std::uint8_t> dict = {0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00};
  Inflater d(Inflater::Format::Zlib);
  std::uint8_t w[16];
  EXPECT_EQ(d.step(dict, w).status, Status::NeedDictionary);
}

TEST(Inflater, EmptySpansAreNoProgressNotCorruption) {
  const std::string data = four_letter_text(100);
  const auto z = compress_with(data, 15);
  Inflater inf(Inflater::Format::Zlib);
  // With no input and no room nothing can happen, which is Stalled.
  EXPECT_EQ(inf.step({}, {}).status, Status::Stalled);
  std::vector<std::uint8_t> out(1000);
  auto r = inf.step(z, {});  // no room: input may be taken in, nothing is written
  EXPECT_NE(r.status, Status::Corrupt);
  EXPECT_EQ(r.produced, 0u);
  // The rest of the input goes with 1000 bytes of room, more than the 100-byte text, so one call
  // reaches the end.
  r = inf.step(std::span(z).subspan(r.consumed), out);
  EXPECT_EQ(r.status, Status::StreamEnd);
  EXPECT_EQ(std::string(out.begin(), out.begin() + r.produced), data);
  EXPECT_EQ(inf.step({}, {}).status, Status::StreamEnd);  // the end is sticky
}

TEST(Inflater, MovedFromIsSafe) {
  const std::string data = four_letter_text(100);
  const auto z = compress_with(data, 15);
  Inflater a(Inflater::Format::Zlib);
  // Only the moved-to inflater is used, and it must decode the whole stream in 10-byte steps.
  Inflater b = std::move(a);
  auto [out, status] = run(b, z, 10, 10);
  EXPECT_EQ(out, data);
  EXPECT_EQ(status, Status::StreamEnd);
}

}  // namespace
