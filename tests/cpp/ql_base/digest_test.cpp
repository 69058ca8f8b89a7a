/*
 * Checks the SHA-256 and SHA-1 helpers against known digests, the streaming SHA-256 against the
 * one-shot call, and the hex text.
 */
#include "ql_base/digest/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace ql_base::digest;

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(to_hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Digest, StreamMatchesOneShot) {
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  Sha256Stream s;
  // Updates of 1, 63, none and the rest put a cut on the 64-byte block boundary and include an
  // empty update.
  s.update(std::string_view(data).substr(0, 1));
  s.update(std::string_view(data).substr(1, 63));
  s.update(std::string_view());
  s.update(std::string_view(data).substr(64));
  EXPECT_EQ(s.finish(), sha256(data));
}

TEST(Digest, HexIsLowercaseHighNibbleFirst) {
  // 0x00 and 0x0f check that leading zero nibbles are kept.
  const std::uint8_t b[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(b), "000fa0ff");
}

}  // namespace
