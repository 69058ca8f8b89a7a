/*
 * Tests the frame archiver, the frame content digest, frame encoding with and without shape
 * preservation, and decoding of Base64 interior scalars. Frames below 262144 bytes are archived
 * with the "zip-store" encoding and larger ones with "zip-deflate". A caller may hand in its own
 * raw DEFLATE stream, which is accepted only for a deflated frame and only when it inflates to
 * exactly that frame. The fixed 124 bytes of overhead seen in both paths shows the archive is its
 * payload plus constant framing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_base/deflate/deflate.hpp"
#include "ql_base/digest/digest.hpp"
#include "ql_geo/binary_geometry/content_digest.hpp"
#include "ql_simprep/site_artifacts/archive.hpp"
#include "ql_simprep/site_artifacts/encode.hpp"
#include "ql_simprep/site_artifacts/interior.hpp"

namespace {

namespace sa = ql_simprep::site_artifacts;

// Builds a deterministic n-byte frame: byte k is the low 8 bits of (k * 7919) >> 5, so k = 1 gives
// 247. The same n always gives the same bytes, which lets repeated archives be compared.
std::string frame_of(std::size_t n) {
  std::string f(n, '\0');
  for (std::size_t k = 0; k < n; ++k) f[k] = static_cast<char>((k * 7919) >> 5);
  return f;
}

// Copies the raw DEFLATE output into a std::string, the form archive_frame_bytes takes for a
// caller-supplied stream.
std::string deflated(std::string_view data) {
  auto v = ql_base::deflate::deflate_raw(data);
  return std::string(v.begin(), v.end());
}

TEST(FrameArchive, Threshold) {
  // 262143 is one byte below 262144 (2^18), the smallest size that is deflated.
  const std::string small = frame_of(262143);
  auto stored = sa::archive::archive_frame_bytes(small, std::nullopt);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->encoding, "zip-store");
  EXPECT_EQ(stored->archive.size(), 262143u + 124u);
  // A frame small enough to be stored refuses a supplied stream outright, even a correct one.
  EXPECT_EQ(sa::archive::archive_frame_bytes(small, deflated(small)).error(), "raw DEFLATE bytes are not needed");

  const std::string large = frame_of(262144);
  auto ours = sa::archive::archive_frame_bytes(large, std::nullopt);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->encoding, "zip-deflate");
  // The artifact digest covers the archive bytes, while the content digest covers only the frame,
  // so the two digests differ.
  EXPECT_EQ(ours->artifact_digest, ql_base::digest::sha256_hex(ours->archive));
  EXPECT_EQ(ours->content_digest, ql_geo::binary_geometry::geometry_content_digest(large));
  // Two calls, the same bytes.
  EXPECT_EQ(sa::archive::archive_frame_bytes(large, std::nullopt)->archive, ours->archive);
}

TEST(FrameArchive, CallerStreamIsStoredVerbatimOnlyWhenItInflatesToTheFrame) {
  const std::string frame = frame_of(300000);
  const std::string stream = deflated(frame);
  auto r = sa::archive::archive_frame_bytes(frame, stream);
  ASSERT_TRUE(r);
  // The caller's stream is embedded unchanged, with the same 124 bytes of framing that the stored
  // case adds to the frame.
  EXPECT_NE(r->archive.find(stream), std::string::npos);
  EXPECT_EQ(r->archive.size(), stream.size() + 124u);

  std::string other = frame;
  // Flipping one bit mid-frame yields a stream of the right length that inflates to different
  // bytes.
  other[150000] ^= 1;
  // Each of these must be refused: a stream of another frame, a trailing extra byte, a stream cut
  // short by one byte, a stream of the frame minus its first byte, and an empty stream.
  for (const std::string& bad : {deflated(other), stream + "x", stream.substr(0, stream.size() - 1),
                                 deflated(frame.substr(1)), std::string()}) {
    auto refused = sa::archive::archive_frame_bytes(frame, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "raw DEFLATE bytes do not inflate to the frame");
  }
  // A stream of the frame followed by more data than the frame holds.
  EXPECT_FALSE(sa::archive::inflates_to(deflated(frame + "tail"), frame));
  // An empty frame matches the stream of empty input; the empty case is not refused by itself.
  EXPECT_TRUE(sa::archive::inflates_to(deflated(""), ""));
}

TEST(ContentDigest, Preimage) {
  // SHA-256 of the tag, a zero byte, the length as u64 little-endian and the frame.
  std::string preimage = "ql/geometry-document/qlbf/v1";
  preimage.push_back('\0');
  // The explicit length of 8 keeps the embedded zero bytes, which a plain literal would cut off at
  // the first NUL; the value is 3, the length of "abc".
  preimage += std::string("\x03\0\0\0\0\0\0\0", 8);
  preimage += "abc";
  EXPECT_EQ(ql_geo::binary_geometry::geometry_content_digest("abc"), ql_base::digest::sha256_hex(preimage));
}

TEST(EncodeFrame, PreservedShapeKeepsDuplicateVertices) {
  sa::encode::ArtifactInput input;
  sa::encode::MeshIn mesh;
  // Four vertices, where vertex 0 and vertex 2 are both at the origin, so welding can merge them
  // while preserve_shape keeps both.
  mesh.coordinates = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0};
  mesh.indices = {0, 1, 3, 2, 1, 3};
  mesh.id = "m";
  input.groups.emplace_back("geometries", std::vector<sa::encode::MeshIn>{mesh});
  const sa::encode::ArtifactLimits limits{1 << 20, 10, 0, 16384};
  auto welded = sa::encode::encode_frame(input, limits, false);
  input.preserve_shape = true;
  auto kept = sa::encode::encode_frame(input, limits, false);
  ASSERT_TRUE(welded);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->frame.size(), welded->frame.size() + 8);  // one more f32 vertex, padded
  auto artifact = sa::encode::archive_frame(*kept);
  ASSERT_TRUE(artifact);
  // The archived artifact reports the kept frame's length and one mesh, and is small enough to be
  // stored.
  EXPECT_EQ(artifact->frame_byte_length, kept->frame.size());
  EXPECT_EQ(artifact->mesh_count, 1u);
  EXPECT_EQ(artifact->encoding, "zip-store");
}

TEST(InteriorScalars, WholeFourByteValues) {
  // The eight decoded bytes give two scalars, read little-endian, as the leading 1 shows.
  EXPECT_EQ(*sa::interior::scalars("AQAAAP////8="), (std::vector<std::uint32_t>{1, 0xFFFFFFFFu}) );
  // Empty input is refused like a partial scalar, so at least one whole scalar is required.
  EXPECT_EQ(sa::interior::scalars("").error(), "a _bin arm must hold whole four-byte scalars");
  EXPECT_EQ(sa::interior::scalars("AQAA").error(), "a _bin arm must hold whole four-byte scalars");
  EXPECT_FALSE(sa::interior::scalars("AQAAAA=").has_value());
  // Decoded first: a bad symbol is named even when the length decodes to no whole scalar.
  EXPECT_EQ(sa::interior::scalars("AAAA AAA").error(), "Invalid symbol 32, offset 4.");
}

}  // namespace
