// Wire blobs: packers, unpackers, the raw and deflate decoders and their limits.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ql_base/base64/base64.hpp"
#include "ql_geo/bin_encoding/bin_encoding.hpp"
#include "ql_geo/bin_encoding/bin_encoding_decode.hpp"
#include "ql_geo/frame/recenter.hpp"
#include "ql_geo/packing/packing.hpp"

namespace {

namespace be = ql_geo::bin_encoding;
namespace pk = ql_geo::packing;
using be::Encoding;
using ql_geo::GeoError;

// Shared tail of every coordinate range message; each is prefixed with "coordinate V".
const std::string kNotTileLocal =
    " is not a finite tile-local value (require |coord| < 1e5): recenter via frame::recenter_f32 before packing (rule 5)";

// Works for any expected-like result, so packers, unpackers and decoders share one comparison
// form.
template <class T>
std::string err(const T& r) {
  return r ? std::string("ok") : r.error().message();
}

std::string base64_of(const std::vector<std::uint8_t>& v) { return ql_base::base64::encode(v); }

// compressBound sizes the buffer for the worst case, and compress2 sets size to the real length
// before the trim. The output is a zlib-wrapped stream, which is the form the Deflate decoder
// reads.
std::vector<std::uint8_t> zlib_compress(const std::vector<std::uint8_t>& data, int level = 6) {
  uLongf size = compressBound(data.size());
  std::vector<std::uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), level), Z_OK);
  out.resize(size);
  return out;
}

// Bytes 0 to 6 from a seeded generator: repeatable, and compressible without collapsing to a
// trivial stream.
std::vector<std::uint8_t> noise(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng() % 7);  // compressible, not trivially
  return v;
}

// The bound applies to the f32 value: 99999.996 rounds to 99999.9921875 and passes, while
// 99999.999 rounds to 100000 and fails. 1e300 is printed in full as 1 followed by 300 zeros. Both
// entry points must give the same verdict.
TEST(PackCoordinates, Cases) {
  struct Case {
    std::vector<double> in;
    std::string want;  // "ok" or the message
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {{}, "ok"},
      {{1, 2}, "coordinates length 2 is not a multiple of 3"},
      {{0, 0, 100000}, "coordinate 100000" + kNotTileLocal},
      {{0, 0, -100000}, "coordinate -100000" + kNotTileLocal},
      {{0, 0, 99999.999}, "coordinate 99999.999" + kNotTileLocal},  // its nearest f32 is 100000
      {{0, 0, 99999.99}, "ok"},
      {{0, 0, 99999.996}, "ok"},                            // f32 99999.9921875
      {{0, 0, 1e300}, "coordinate 1" + std::string(300, '0') + kNotTileLocal},  // beyond f32 range
      {{nan, 0, 0}, "coordinate NaN" + kNotTileLocal},
      {{0, -INFINITY, 0}, "coordinate -inf" + kNotTileLocal},
      {{1e-50, 0, 0}, "ok"},                                 // underflows to 0.0f, still finite
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(pk::coordinates_to_bytes(c.in)), c.want);
    EXPECT_EQ(err(pk::pack_coordinates(c.in)), c.want);
  }
  // An empty input packs to empty text rather than failing.
  EXPECT_EQ(*pk::pack_coordinates(std::vector<double>{}), "");
}

// Two bad values lie past the start; the earlier one (2e5 at 2000) is reported even though a NaN
// follows at 2500.
TEST(PackCoordinates, FirstOffendingValueAcrossBlocks) {
  std::vector<double> v(3000, 1.0);
  v[2000] = 2e5;
  v[2500] = std::nan("");
  EXPECT_EQ(err(pk::pack_coordinates(v)), "coordinate 200000" + kNotTileLocal);
}

TEST(PackCoordinates, BytesAreLittleEndianF32AndTextIsTheirBase64) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> d(-99999.0, 99999.0);
  // Every size is a multiple of three, and several sit just below, at and above 768.
  for (std::size_t n : {3u, 6u, 765u, 768u, 771u, 3000u}) {
    std::vector<double> v(n);
    for (auto& x : v) x = d(rng);
    auto bytes = pk::coordinates_to_bytes(v);
    ASSERT_TRUE(bytes);
    for (std::size_t i = 0; i < n; ++i) {
      const float f = static_cast<float>(v[i]);
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      const std::uint8_t* p = bytes->data() + 4 * i;
      // Rebuilds a little-endian u32 from four bytes and compares it with the float's own bits.
      ASSERT_EQ(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24, bits);
    }
    EXPECT_EQ(*pk::pack_coordinates(v), base64_of(*bytes));
    // The Raw decode must give back the f32 values bit for bit, not just equal as floats.
    auto back = pk::unpack_coordinates_enc(*pk::pack_coordinates(v), Encoding::Raw);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(std::bit_cast<std::uint32_t>((*back)[i]), std::bit_cast<std::uint32_t>(static_cast<float>(v[i])));
  }
}

TEST(PackIndices, Cases) {
  // The bound is index < 2^31, so 2147483647 passes. In the last row 4294967295 is reported
  // because it is the first offender.
  const std::pair<std::vector<std::uint32_t>, std::string> cases[] = {
      {{0, 1, 2147483647}, "ok"},
      {{0, 1}, "ok"},  // the count is the caller's business
      {{2147483648u},
       "index 2147483648 is out of the portable packed range (require index < 2^31): the wire dtype is i32, so a "
       "larger value reads as negative in signed decoders (C#, Java) \u2014 see docs/binary-wire-format.md \u00a72.1"},
      {{5, 4294967295u, 2147483648u}, GeoError::portable_index_range(4294967295u).message()},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(err(pk::indices_to_bytes(in)), want);
    EXPECT_EQ(err(pk::pack_indices(in)), want);
  }
  EXPECT_EQ(*pk::pack_indices(std::vector<std::uint32_t>{1}), "AQAAAA==");
  // The unpacker reads u32 lanes without the portable check, so it returns a value the packer
  // would refuse.
  EXPECT_EQ(*pk::unpack_indices_enc("/////w=="), std::vector<std::uint32_t>{4294967295u});  // read unsigned
}

TEST(Unpack, RawCases) {
  // Base64 length and padding are checked first; then the decoded byte count must be a multiple of
  // 4. "AAAA" is 3 bytes and fails, "AAAAAA==" is 4 bytes and passes. A bad symbol is reported
  // before a bad length.
  const std::pair<const char*, std::string> cases[] = {
      {"AAA", "invalid base64 in packed payload: Invalid input length: 3"},
      {"AAAA", "packed payload byte length 3 is not a multiple of 4"},
      {"AAAAAA==", "ok"},
      {"AAAAAAA=", "packed payload byte length 5 is not a multiple of 4"},
      {"AAAAA===", "invalid base64 in packed payload: Invalid padding"},
      {"AA!A", "invalid base64 in packed payload: Invalid symbol 33, offset 2."},  // symbol before length
      {"AAAAAB==", "invalid base64 in packed payload: Invalid last symbol 66, offset 5."},
      {"", "ok"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(err(pk::unpack_coordinates_enc(text, Encoding::Raw)), want) << text;
    EXPECT_EQ(err(pk::unpack_indices_enc(text)), want) << text;
  }
  EXPECT_EQ(*pk::unpack_coordinates_enc("AAAAAA==", Encoding::Raw), std::vector<float>{0.0f});
  EXPECT_EQ(*pk::unpack_coordinates_enc("AACAPw==", Encoding::Raw), std::vector<float>{1.0f});
}

TEST(PackedIndexCount, FromLengthAndPaddingOnly) {
  // The count comes only from length and padding: the invalid symbols in "!!!!AA==" still count as
  // one index. Eight unpadded characters are 6 bytes, not a multiple of 4.
  const std::pair<const char*, std::string> cases[] = {
      {"AAAAAA==", "1"},
      {"!!!!AA==", "1"},
      {"", "0"},
      {"AAAAAAAA", "packed payload byte length 6 is not a multiple of 4"},
      {"AAA", "invalid base64 in packed payload: Invalid input length: 3"},
      {"AAAAA===", "invalid base64 in packed payload: Invalid padding"},
  };
  for (const auto& [text, want] : cases) {
    auto r = pk::packed_index_count(text);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), want) << text;
  }
}

// A text of `length` characters whose only materialised page is the last one: the raw size
// check must refuse (or accept) it from its length and padding without touching the rest.
struct SparseText {
  // MAP_NORESERVE anonymous memory is zero-filled and materialised only where written, so a huge
  // text costs one touched page; only the tail is copied in. If mmap fails, base is left null and
  // the test asserts on it.
  explicit SparseText(std::size_t length, std::string_view tail) : length(length) {
    base = static_cast<char*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (base == MAP_FAILED) base = nullptr;
    if (base) std::memcpy(base + length - tail.size(), tail.data(), tail.size());
  }
  ~SparseText() {
    if (base) munmap(base, length);
  }
  std::string_view view() const { return {base, length}; }
  std::size_t length;
  char* base;
};

// 178956971 quads times 3 is 536870913 bytes, one over the limit. The untouched pages hold zero
// bytes, which are not Base64 symbols, so getting the size message rather than a symbol error
// shows that size is checked before any decoding.
TEST(DecodeBlob, RawSizeLimitIsCheckedBeforeDecoding) {
  // 178956971 quads decode to 536870913 bytes; with one "=" to exactly 536870912.
  const std::size_t length = 178956971ull * 4;
  SparseText over(length, "AAAA");
  SparseText exact(length, "AAA=");
  ASSERT_TRUE(over.base && exact.base);
  EXPECT_EQ(err(be::decode_blob(over.view(), Encoding::Raw)),
            "decoded *_bin blob is 536870913 bytes, above the configured decoded-byte limit of 536870912 bytes");
  EXPECT_EQ(err(pk::unpack_coordinates_enc(over.view(), Encoding::Raw)),
            "decoded *_bin blob is 536870913 bytes, above the configured decoded-byte limit of 536870912 bytes");
  EXPECT_EQ(err(pk::unpack_indices_enc(over.view())),
            "decoded *_bin blob is 536870913 bytes, above the configured decoded-byte limit of 536870912 bytes");
  // With one '=' the size is exactly the limit and is accepted, so the limit is inclusive.
  auto size = be::raw_decoded_size(exact.view(), be::MAX_INFLATED_BYTES);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 536870912u);
  EXPECT_EQ(be::MAX_INFLATED_BYTES, 536870912u);
}

TEST(DecodeBlob, DeflateRoundTripAcrossChunksAndSteps) {
  // The sizes run from empty to well past 8192 and straddle it; each size also seeds its own
  // noise.
  for (std::size_t n : {0u, 1u, 3072u, 8192u, 8193u, 100000u}) {
    const auto data = noise(n, static_cast<unsigned>(n));
    const std::string text = base64_of(zlib_compress(data));
    auto out = be::decode_blob(text, Encoding::Deflate);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, data);
  }
  // Incompressible data: many 4096-character chunks, each inflating to less than a step.
  std::vector<std::uint8_t> random(50000);
  std::mt19937 rng(5);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  EXPECT_EQ(*be::decode_blob(base64_of(zlib_compress(random)), Encoding::Deflate), random);
  // A deflate-encoded coordinate blob unpacks to its lanes.
  const std::vector<float> lanes = {1.0f, -2.5f, 3.25f};
  std::vector<std::uint8_t> raw(12);
  std::memcpy(raw.data(), lanes.data(), 12);
  EXPECT_EQ(*pk::unpack_coordinates_enc(base64_of(zlib_compress(raw)), Encoding::Deflate), lanes);
}

// A limit equal to the output size succeeds and one byte less fails; for n = 1 that is a limit of
// zero.
TEST(DecodeBlob, DeflateLimitIsInclusive) {
  // The limit logic at small sizes: the same code path as the 512 MiB cap.
  for (std::size_t n : {1u, 100u, 8191u, 8192u, 8193u, 16384u, 50001u}) {
    const auto data = noise(n, 9);
    const std::string text = base64_of(zlib_compress(data));
    auto at = be::decode_blob(text, Encoding::Deflate, n);
    ASSERT_TRUE(at) << n << ": " << at.error().message();
    EXPECT_EQ(*at, data);
    EXPECT_EQ(err(be::decode_blob(text, Encoding::Deflate, n - 1)),
              "failed to inflate a deflate-encoded *_bin blob: decoded output exceeds the configured " +
                  std::to_string(n - 1) + "-byte limit");
  }
}

TEST(DecodeBlob, DeflateAtTheRealLimit) {
  // Exactly 512 MiB of zeros inflate; one byte more fails. The compressed text is small.
  auto text_for = [](std::size_t n) {
    z_stream zs{};
    deflateInit(&zs, 9);
    std::vector<std::uint8_t> zeros(1 << 20), out;
    std::vector<std::uint8_t> buf(1 << 16);
    std::size_t left = n;
    int flush = Z_NO_FLUSH;
    do {
      const std::size_t take = std::min(left, zeros.size());
      zs.next_in = zeros.data();
      zs.avail_in = static_cast<uInt>(take);
      left -= take;
      // FINISH is chosen after the input is taken, so the last input carries it; for n = 0 the
      // first pass finishes at once.
      flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
      do {
        zs.next_out = buf.data();
        zs.avail_out = static_cast<uInt>(buf.size());
        deflate(&zs, flush);
        out.insert(out.end(), buf.data(), buf.data() + (buf.size() - zs.avail_out));
      } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&zs);
    return ql_base::base64::encode(out);
  };
  auto exact = be::decode_blob(text_for(be::MAX_INFLATED_BYTES), Encoding::Deflate);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), be::MAX_INFLATED_BYTES);
  // Capacity equal to size shows the decoder sized its buffer to the limit instead of growing it
  // past.
  EXPECT_EQ(exact->capacity(), be::MAX_INFLATED_BYTES);  // never grown past the limit
  // Frees the 512 MiB before building the second stream.
  exact = {};
  EXPECT_EQ(err(be::decode_blob(text_for(be::MAX_INFLATED_BYTES + 1), Encoding::Deflate)),
            "failed to inflate a deflate-encoded *_bin blob: decoded output exceeds the configured 536870912-byte limit");
}

TEST(DecodeBlob, DeflateFaults) {
  // Data whose compressed form is a whole number of quads, so text can follow it unpadded.
  std::vector<std::uint8_t> data, z;
  // Grows n until the compressed size is a multiple of 3, so its Base64 has no padding and more
  // text can follow it.
  for (std::size_t n = 20000;; ++n) {
    data = noise(n, 4);
    z = zlib_compress(data);
    if (z.size() % 3 == 0) break;
  }
  const std::string good = base64_of(z);
  ASSERT_EQ(good.back() == '=', false);

  auto bad_adler = z;
  // Flips bits in the last byte, which lies in the stream's trailing checksum.
  bad_adler[z.size() - 1] ^= 0x55;
  auto truncated = z;
  // Cuts off the last 8 bytes, so the stream ends before it is complete.
  truncated.resize(z.size() - 8);
  std::string mid_eq = good;
  mid_eq[100] = '=';
  // Two 4096-character chunks of valid 'A' follow the stream, and a '#' is placed 10 characters
  // into the second one.
  std::string bad_late_symbol = good + std::string(4096 * 2, 'A');
  bad_late_symbol[good.size() + 4096 + 10] = '#';
  // FDICT set: 78 BB is a valid header asking for a preset dictionary.
  const std::vector<std::uint8_t> dict = {0x78, 0xBB, 0, 0, 0, 1, 3, 0};

  // Some faults are in the Base64 layer and some in the stream; each kind has its own message
  // prefix.
  const std::pair<std::string, std::string> cases[] = {
      // A corrupt stream is named by the decoder's short error name, never zlib's message.
      {base64_of(bad_adler), "failed to inflate a deflate-encoded *_bin blob: Data"},
      {base64_of({0x79, 0x9c, 3, 0}), "failed to inflate a deflate-encoded *_bin blob: Data"},
      {base64_of({0x78, 0x9c, 0x07, 0}), "failed to inflate a deflate-encoded *_bin blob: Data"},
      {base64_of(truncated), "failed to inflate a deflate-encoded *_bin blob: stream decoder made no progress at end of input"},
      {"", "failed to inflate a deflate-encoded *_bin blob: stream decoder made no progress at end of input"},
      {base64_of(dict), "failed to inflate a deflate-encoded *_bin blob: zlib stream requires an unsupported preset dictionary"},
      {mid_eq, "invalid base64 in packed payload: Invalid symbol 61, offset 100."},
      {"AAA", "invalid base64 in packed payload: Invalid input length: 3"},
      {"AAAAA===", "invalid base64 in packed payload: Invalid padding"},
      // Offsets of a symbol fault count within its 4096-character chunk, even after the stream ended.
      {bad_late_symbol, "invalid base64 in packed payload: Invalid symbol 35, offset " +
                            std::to_string((good.size() + 4096 + 10) % 4096) + "."},
  };
  // Each fault must be reported, not just the first kind met.
  for (const auto& [text, want] : cases) EXPECT_EQ(err(be::decode_blob(text, Encoding::Deflate)), want);

  // Valid Base64 after the end of the stream is read and ignored.
  auto trailing = be::decode_blob(good + "AAAAAAAAAAAA", Encoding::Deflate);
  ASSERT_TRUE(trailing);
  EXPECT_EQ(*trailing, data);
}

// Growing to exactly the limit is allowed; one byte more is refused and leaves out unchanged; an
// empty append at the limit still succeeds.
TEST(AppendBounded, RefusesOnlyPastTheLimit) {
  std::vector<std::uint8_t> out(5, 1);
  const std::vector<std::uint8_t> three(3, 2);
  EXPECT_TRUE(be::bin_encoding_decode::append_bounded(out, three, 8));
  EXPECT_EQ(out.size(), 8u);
  EXPECT_EQ(err(be::bin_encoding_decode::append_bounded(out, std::vector<std::uint8_t>(1), 8)),
            "failed to inflate a deflate-encoded *_bin blob: decoded output exceeds the configured 8-byte limit");
  EXPECT_EQ(out.size(), 8u);
  EXPECT_TRUE(be::bin_encoding_decode::append_bounded(out, {}, 8));
}

// The centroid is the mean of the whole vertices, and local is each value minus it in f32. In
// {1,2,3,9} the trailing 9 is not a whole vertex and is ignored. In the 5e6 row subtracting in
// double keeps the quarters exact. An empty input gives a zero centroid.
TEST(Recenter, Cases) {
  struct Case {
    std::vector<double> in;
    std::array<double, 3> centroid;
    std::vector<float> local;
  };
  const Case cases[] = {
      {{1, 2, 3, 3, 4, 5}, {2, 3, 4}, {-1, -1, -1, 1, 1, 1}},
      {{1, 2, 3, 9}, {1, 2, 3}, {0, 0, 0}},
      {{}, {0, 0, 0}, {}},
      {{5e6 + 0.25, -3e6, 7, 5e6 + 0.75, -3e6, 9}, {5e6 + 0.5, -3e6, 8}, {-0.25f, 0, -1, 0.25f, 0, 1}},
  };
  for (const auto& c : cases) {
    auto r = ql_geo::frame::recenter_f32(c.in);
    EXPECT_EQ(r.centroid, c.centroid);
    EXPECT_EQ(r.local, c.local);
  }
  // NaN spreads into the centroid and the local values; this is not reported as an error.
  auto n = ql_geo::frame::recenter_f32(std::vector<double>{NAN, 0, 0});
  EXPECT_TRUE(std::isnan(n.centroid[0]) && std::isnan(n.local[0]));
}

}  // namespace
