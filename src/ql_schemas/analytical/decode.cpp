/*
 * Turns a file's bytes into UTF-8 text: a leading UTF-16 byte-order mark sends the rest through
 * from_utf16 in that byte order, otherwise an optional UTF-8 mark is dropped and the remainder
 * must already be valid UTF-8.
 */
#include <cstdint>

#include "ql_base/json/utf8.hpp"
#include "ql_schemas/analytical/model.hpp"

namespace ql_schemas::analytical {

namespace {

std::optional<std::string> from_utf16(std::string_view body, bool big_endian) {
  const std::size_t units = body.size() / 2;  // an odd last byte is not part of the text
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const std::uint32_t a = p[2 * i], b = p[2 * i + 1];
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  std::string out;
  out.reserve(units + units / 2);
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t c = unit(i);
    // A low surrogate with no high one before it fails the whole decode.
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      const std::uint32_t low = unit(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Joins the pair: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and ++i
      // skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    ql_base::json::utf8::push(out, c);
  }
  return out;
}

}  // namespace

std::optional<std::string> decode(std::string_view bytes) {
  if (bytes.size() >= 2) {
    const auto a = static_cast<unsigned char>(bytes[0]), b = static_cast<unsigned char>(bytes[1]);
    // The UTF-16 marks are tested first, so those files never reach the UTF-8 check; a UTF-16 mark
    // alone decodes to empty text.
    if (a == 0xFE && b == 0xFF) return from_utf16(bytes.substr(2), true);
    if (a == 0xFF && b == 0xFE) return from_utf16(bytes.substr(2), false);
  }
  if (bytes.size() > 2 && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!ql_base::json::utf8::valid(bytes)) return std::nullopt;
  return std::string(bytes);
}

}  // namespace ql_schemas::analytical
