/*
 * Validates UTF-8 in one forward pass and reports the first ill-formed sequence as a Fault, which
 * message() renders as error text. Per-lead bounds on the second byte rule out overlong forms,
 * surrogates and code points above U+10FFFF.
 */
#include "ql_base/utf8/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace ql_base::utf8 {

std::string Fault::message() const {
  if (length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(index);
  return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(index);
}

std::optional<Fault> check(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy reads eight bytes with no alignment requirement; any set high bit hands the scan to
      // the byte-by-byte path.
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      // E0 with a second byte below A0 is overlong, and ED with one above 9F would encode a
      // surrogate; F0 below 90 is overlong, and F4 above 8F exceeds U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return Fault{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      // For example, E2 82 at the end of the input gives Fault{0, 0}.
      if (i + k >= n) return Fault{i, 0};
      const std::uint8_t c = p[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      // k counts the lead and the valid bytes after it: E0 80 fails at k 1, so the length is 1.
      if (!ok) return Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace ql_base::utf8
