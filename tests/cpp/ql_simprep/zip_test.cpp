/*
 * Checks the single-entry ZIP writer byte by byte. The tests cover the CRC-32 helper, the header,
 * directory and end-record layout of zip_payload_json, stored and empty entries, and refusal of
 * names and sizes too wide for the 16- and 32-bit fields. The result archive reader must get the
 * payload back. Compressed bytes are checked with zlib's own raw inflater, and write_deflated is
 * compared with write_archive given a separately deflated stream.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "ql_base/deflate/deflate.hpp"
#include "ql_geo/result_archive/inflate_archive.hpp"
#include "ql_simprep/site_artifacts/zip.hpp"

namespace {

namespace zip = ql_simprep::site_artifacts::zip;

// Little-endian reads, the byte order of ZIP fields; there is no bounds check, so each offset must
// lie inside the archive.
std::uint32_t u16(const std::string& a, std::size_t at) {
  return static_cast<std::uint8_t>(a[at]) | (static_cast<std::uint8_t>(a[at + 1]) << 8);
}
std::uint32_t u32(const std::string& a, std::size_t at) { return u16(a, at) | (u16(a, at + 2) << 16); }

// Inflates a raw DEFLATE stream with zlib directly, an oracle independent of the system's
// own inflater.
std::string zlib_inflate(const char* p, std::size_t n) {
  z_stream s{};
  // Window bits of -15 select raw DEFLATE with no zlib header, the form a ZIP entry stores.
  EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
  std::string out(1 << 20, '\0');
  std::string all;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
  s.avail_in = static_cast<uInt>(n);
  int rc;
  // Output is drained in 1 MiB chunks until inflate stops returning Z_OK; any other end than
  // Z_STREAM_END means the stream was truncated or corrupt.
  do {
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&s, Z_NO_FLUSH);
    all.append(out.data(), out.size() - s.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&s);
  return all;
}

TEST(ZipWriter, CrcMatchesTheStandardCheckValue) {
  EXPECT_EQ(ql_base::deflate::crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(ql_base::deflate::crc32(""), 0u);
  // Passing the CRC of "12345" as the seed continues it, so the chained value equals the CRC of
  // the whole string.
  EXPECT_EQ(ql_base::deflate::crc32("6789", ql_base::deflate::crc32("12345")), 0xCBF43926u);
}

TEST(ZipWriter, PayloadArchiveLayout) {
  std::string payload;
  for (int i = 0; i < 2000; ++i) payload += R"({"id":)" + std::to_string(i) + R"(,"v":[1.5,2.5]},)";
  auto a = ql_simprep::site_artifacts::zip_payload_json(payload);
  ASSERT_TRUE(a);
  const auto& z = *a;
  // The compressed size at offset 18 places everything after the data: a 30-byte header plus the
  // 12-byte name puts the data at 42, then the 58-byte directory entry and the 22-byte end record
  // follow.
  const std::size_t c = u32(z, 18);
  ASSERT_EQ(z.size(), 122 + c);  // 98 + 2·12 + C
  // Local header.
  EXPECT_EQ(u32(z, 0), 0x04034B50u);
  // Version 20, no flags, method 8 (deflate), then a fixed time of 0 and date of 33, so repeated
  // runs give identical bytes.
  EXPECT_EQ(u16(z, 4), 20u);
  EXPECT_EQ(u16(z, 6), 0u);
  EXPECT_EQ(u16(z, 8), 8u);
  EXPECT_EQ(u16(z, 10), 0u);
  EXPECT_EQ(u16(z, 12), 33u);
  EXPECT_EQ(u32(z, 14), crc32(0, reinterpret_cast<const Bytef*>(payload.data()), payload.size()));
  EXPECT_EQ(u32(z, 22), payload.size());
  EXPECT_EQ(u16(z, 26), 12u);
  EXPECT_EQ(u16(z, 28), 0u);
  EXPECT_EQ(std::string(z.begin() + 30, z.begin() + 42), "payload.json");
  EXPECT_EQ(zlib_inflate(z.data() + 42, c), payload);
  // Central directory at 42 + C.
  const std::size_t d = 42 + c;
  EXPECT_EQ(u32(z, d), 0x02014B50u);
  // Each pair is an offset and an expected 16-bit value in the directory entry: the two versions,
  // flags, method, time, date and name length, then zero extra, comment, disk and
  // internal-attribute fields.
  const std::vector<std::pair<std::size_t, std::uint32_t>> dir16 = {
      {4, 20}, {6, 20}, {8, 0}, {10, 8}, {12, 0}, {14, 33}, {28, 12}, {30, 0}, {32, 0}, {34, 0}, {36, 0}};
  for (auto [off, v] : dir16) EXPECT_EQ(u16(z, d + off), v) << off;
  EXPECT_EQ(u32(z, d + 16), u32(z, 14));
  EXPECT_EQ(u32(z, d + 20), c);
  EXPECT_EQ(u32(z, d + 24), payload.size());
  EXPECT_EQ(u32(z, d + 38), 0u);
  EXPECT_EQ(u32(z, d + 42), 0u);
  EXPECT_EQ(std::string(z.begin() + d + 46, z.begin() + d + 58), "payload.json");
  // End record at 100 + C.
  const std::size_t e = 100 + c;
  EXPECT_EQ(u32(z, e), 0x06054B50u);
  EXPECT_EQ(u16(z, e + 4), 0u);
  EXPECT_EQ(u16(z, e + 6), 0u);
  EXPECT_EQ(u16(z, e + 8), 1u);
  EXPECT_EQ(u16(z, e + 10), 1u);
  // One entry on this disk and in total; the directory is 46 + 12 = 58 bytes and starts at d.
  EXPECT_EQ(u32(z, e + 12), 58u);
  EXPECT_EQ(u32(z, e + 16), d);
  EXPECT_EQ(u16(z, e + 20), 0u);
  // Deterministic.
  EXPECT_EQ(*ql_simprep::site_artifacts::zip_payload_json(payload), z);
}

TEST(ZipWriter, StoredEntryAndEmptyPayload) {
  auto stored = zip::write_archive("geometry.qlbf", "frame-bytes", zip::kMethodStored, "frame-bytes");
  ASSERT_TRUE(stored);
  // The 13-byte name appears twice and the 11 bytes are stored as they are: 98 + 26 + 11 = 135.
  ASSERT_EQ(stored->size(), 98 + 2 * 13 + 11u);
  EXPECT_EQ(u16(*stored, 8), 0u);
  EXPECT_EQ(u32(*stored, 18), 11u);
  EXPECT_EQ(u32(*stored, 22), 11u);

  auto empty = ql_simprep::site_artifacts::zip_payload_json("");
  ASSERT_TRUE(empty);
  const std::size_t c = u32(*empty, 18);
  EXPECT_EQ(empty->size(), 122 + c);
  EXPECT_EQ(u32(*empty, 14), 0u);
  EXPECT_EQ(u32(*empty, 22), 0u);
  EXPECT_EQ(zlib_inflate(empty->data() + 42, c), "");
}

TEST(ZipWriter, EntriesBeyondTheFieldWidthsAreRefused) {
  struct Case {
    std::uint64_t name, data, stored;
    const char* message;  // "" when the entry fits
  };
  // 4 GiB, one past the largest value a 32-bit field holds.
  const std::uint64_t k4g = std::uint64_t{1} << 32;
  const std::vector<Case> cases = {
      {65535, 0, 0, ""},
      {65536, 0, 0, "ZIP entry name of 65536 bytes is longer than the 65535 bytes a ZIP name length field can hold"},
      {12, k4g - 1, 100, ""},
      {12, k4g, 100,
       "ZIP entry of 4294967296 bytes does not fit the 32-bit size and offset fields of a ZIP archive (at most "
       "4294967295)"},
      {12, 100, k4g,
       "ZIP entry of 4294967296 bytes does not fit the 32-bit size and offset fields of a ZIP archive (at most "
       "4294967295)"},
      // The central directory offset 30 + N + C must fit as well.
      {12, 100, k4g - 43, ""},
      {12, 100, k4g - 42,
       "ZIP entry of 4294967296 bytes does not fit the 32-bit size and offset fields of a ZIP archive (at most "
       "4294967295)"},
      // Stored bytes at the field's maximum: the figure is the entry's, never the maximum itself.
      {12, 100, k4g - 1,
       "ZIP entry of 4294967337 bytes does not fit the 32-bit size and offset fields of a ZIP archive (at most "
       "4294967295)"},
  };
  // A fitting entry maps to an empty message. For stored size k4g-1, the directory offset 30 + 12
  // + (k4g-1) = 4294967337 is the figure reported.
  for (const auto& c : cases) {
    auto r = zip::check_entry_fits(c.name, c.data, c.stored);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.message) << c.name << " " << c.data << " " << c.stored;
  }
  // write_archive applies the same name limit before writing and reports it as the NameTooLong
  // kind.
  const std::string long_name(65536, 'n');
  auto r = zip::write_archive(long_name, "x", zip::kMethodStored, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, zip::ZipError::Kind::NameTooLong);
}

}  // namespace

namespace {

TEST(ZipWriter, ResultArchiveReaderGetsThePayloadBack) {
  const std::string payload = R"({"job":"x","meshes":[1,2,3]})";
  // A deflated payload, an empty one and a stored entry: each must read back as the payload, or as
  // empty for the empty archive.
  for (const auto& archive :
       {*ql_simprep::site_artifacts::zip_payload_json(payload), *ql_simprep::site_artifacts::zip_payload_json(""),
        *zip::write_archive("geometry.qlbf", payload, zip::kMethodStored, payload)}) {
    auto r = ql_geo::result_archive::inflate_archive(archive);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->view() == payload || r->view().empty());
  }
}

}  // namespace

namespace {

// The deflating writer gives exactly the archive of the separately compressed stream, whether its
// checksum and side work run on the pool (large inputs) or in turn (small ones), and runs the side
// work once.
TEST(ZipWriter, DeflatingWriterMatchesTheStoredStreamForm) {
  std::string big;
  std::uint32_t x = 12345;
  // A linear congruential sequence makes about 3 MiB of number text that is the same on every run.
  while (big.size() < (std::size_t{3} << 20)) {
    x = x * 1103515245u + 12345u;
    big += std::to_string(x >> 12) + (x & 0x100 ? "," : ",0.5,");
  }
  for (const std::string& data : {std::string(), std::string("abcabcabc"), big}) {
    const auto stream = ql_base::deflate::deflate_raw(data);
    const auto expected = zip::write_archive(
        "geometry.qlbf", data, zip::kMethodDeflate,
        std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size()));
    ASSERT_TRUE(expected.has_value());
    int calls = 0;
    const auto got = zip::write_deflated("geometry.qlbf", data, [&] { ++calls; });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *expected) << data.size();
    EXPECT_EQ(calls, 1);
    // Without a callback, the overload must produce the same bytes.
    EXPECT_EQ(zip::write_deflated("geometry.qlbf", data).value(), *expected);
  }
  // A 70000-byte name exceeds the 65535-byte limit, so write_deflated refuses it just as
  // write_archive does.
  EXPECT_EQ(zip::write_deflated(std::string(70000, 'n'), "x").error().kind, zip::ZipError::Kind::NameTooLong);
}

}  // namespace
