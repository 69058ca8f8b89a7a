#include "ql_base/base64/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

namespace b64 = ql_base::base64;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Independent bit-at-a-time encoder: the reference for the table-driven one.
std::string reference_encode(const std::vector<std::uint8_t>& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      out += a[(acc >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

std::expected<std::string, b64::Fault> decode(std::string_view text) {
  auto shape = b64::layout(text);
  if (!shape) return std::unexpected(shape.error());
  std::string out(shape->decoded_size, '\0');
  auto ok = b64::decode_into(text, reinterpret_cast<std::uint8_t*>(out.data()));
  if (!ok) return std::unexpected(ok.error());
  return out;
}

std::string fault_text(std::string_view text) {
  auto r = decode(text);
  return r ? std::string("ok:") + *r : r.error().message();
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : cases) {
    EXPECT_EQ(b64::encode(bytes_of(plain)), text);
    EXPECT_EQ(fault_text(text), std::string("ok:") + plain);
  }
}

TEST(Base64, RoundTripAgainstReferenceAtEveryLengthAndAlignment) {
  // Lengths cover the vector path (24 bytes a step with look-ahead), the 6-byte word path and
  // every tail; the offset start covers unaligned buffers.
  std::mt19937_64 rng(7);
  for (std::size_t n : {1000u, 4099u, 65536u}) {
    std::vector<std::uint8_t> data(n + 3);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (std::size_t off = 0; off < 3; ++off) {
      std::vector<std::uint8_t> part(data.begin() + off, data.begin() + off + n);
      ASSERT_EQ(b64::encode(std::span(data).subspan(off, n)), reference_encode(part));
    }
  }
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string text = b64::encode(data);
    ASSERT_EQ(text, reference_encode(data)) << n;
    ASSERT_EQ(text.size(), b64::encoded_size(n));
    auto back = decode(text);
    ASSERT_TRUE(back) << n;
    ASSERT_EQ(*back, std::string(data.begin(), data.end())) << n;
  }
}

TEST(Base64, FaultTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"AAA", "Invalid input length: 3"},
      {"AAAAA", "Invalid input length: 5"},
      {"AAAAA===", "Invalid padding"},
      {"====", "Invalid padding"},
      {"A===", "Invalid padding"},
      {"!AAA", "Invalid symbol 33, offset 0."},
      {"AAAAAAA\n", "Invalid symbol 10, offset 7."},
      {"AAAA AAA", "Invalid symbol 32, offset 4."},
      {"AA-_", "Invalid symbol 45, offset 2."},          // URL-safe alphabet is not ours
      {std::string("AA\xff" "A"), "Invalid symbol 255, offset 2."},
      {std::string("A\0AA", 4), "Invalid symbol 0, offset 1."},
      {"AA=A", "Invalid symbol 61, offset 2."},           // "=" only as final padding
      {"A=A=", "Invalid symbol 61, offset 1."},
      {"AA==AAAA", "Invalid symbol 61, offset 2."},
      {"AB==", "Invalid last symbol 66, offset 1."},      // unused bits must be zero
      {"AAB=", "Invalid last symbol 66, offset 2."},
      {"AAAAAAB=", "Invalid last symbol 66, offset 6."},
      {"!B==", "Invalid symbol 33, offset 0."},           // first fault by offset wins
      {"AQ==", "ok:\x01"},
      {"AAE=", std::string("ok:\0\x01", 5)},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(fault_text(text), want) << text;
}

TEST(Base64, BadSymbolAtEveryOffsetIsReportedExactly) {
  // Covers the four-quad fast path, the single-quad path and the final quad.
  const std::string good = b64::encode(bytes_of(std::string(96, 'x')));
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string t = good;
    t[at] = '*';
    EXPECT_EQ(fault_text(t), "Invalid symbol 42, offset " + std::to_string(at) + ".");
  }
}

TEST(Base64, EveryByteValueIsClassifiedExactlyAtEveryPositionOfABlock) {
  // A long text exercises the wide paths; each of the 256 byte values is planted at several
  // positions and must be refused exactly when it is not a symbol, at its own offset.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(1);
  std::string good(400, 'A');
  for (auto& c : good) c = alphabet[rng() % 64];
  for (int v = 0; v < 256; ++v) {
    const bool symbol = alphabet.find(static_cast<char>(v)) != std::string::npos;
    for (std::size_t at : {0u, 5u, 31u, 32u, 63u, 100u, 250u, 398u}) {
      std::string t = good;
      t[at] = static_cast<char>(v);
      const std::string got = fault_text(t);
      if (symbol)
        ASSERT_EQ(got.substr(0, 3), "ok:") << v << " at " << at;
      else
        ASSERT_EQ(got, "Invalid symbol " + std::to_string(v) + ", offset " + std::to_string(at) + ".") << at;
    }
  }
  // And decoding agrees with a bit-at-a-time reference on the same long text.
  std::vector<std::uint8_t> bytes(300);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  EXPECT_EQ(fault_text(reference_encode(bytes)), "ok:" + std::string(bytes.begin(), bytes.end()));
}

TEST(Base64, ExactlyTheCanonicalLastSymbolsAreAccepted) {
  // One byte: 4 unused bits, so 4 of 64 symbols; two bytes: 2 unused bits, 16 of 64.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int one = 0, two = 0;
  for (char c : alphabet) {
    one += decode(std::string("A") + c + "==").has_value();
    two += decode(std::string("AA") + c + "=").has_value();
  }
  EXPECT_EQ(one, 4);
  EXPECT_EQ(two, 16);
}

TEST(Base64, LayoutLooksOnlyAtLengthAndPadding) {
  auto l = b64::layout("!!!!AA==");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->decoded_size, 4u);
  EXPECT_EQ(l->padding, 2u);
  EXPECT_EQ(b64::layout("")->decoded_size, 0u);
}

}  // namespace
