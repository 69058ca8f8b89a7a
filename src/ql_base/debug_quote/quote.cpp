#include "ql_base/debug_quote/quote.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace ql_base::debug_quote {

namespace {

#include "ql_base/debug_quote/escape_table.inc"

// Decodes one UTF-8 character at `i`, advancing `i`; malformed input yields U+FFFD and one byte.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) { ++i; return c0; }
  int len = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC0 ? 2 : 0;
  if (len == 0 || c0 > 0xF4 || i + len > s.size()) { ++i; return 0xFFFD; }
  // Keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  char32_t cp = c0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char ck = b(i + k);
    if ((ck & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    cp = (cp << 6) | (ck & 0x3F);
  }
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, such as C0 80 decoding to 0, below the two-byte minimum 0x80, and
  // rejects surrogates.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
  i += len;
  return cp;
}

void append_hex(std::string& out, std::uint32_t v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v);
  while (n) out.push_back(buf[--n]);
}

}  // namespace

bool needs_escape(char32_t cp) noexcept {
  // Finds the last range starting at or below cp; upper_bound needs the ranges sorted by start and
  // disjoint.
  auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
                             [](char32_t v, const std::uint32_t(&r)[2]) { return v < r[0]; });
  if (it == std::begin(kEscapedRanges)) return false;
  --it;
  return cp <= (*it)[1];
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t cp = next_char(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (needs_escape(cp)) {
      out += "\\u{";
      append_hex(out, static_cast<std::uint32_t>(cp));
      out.push_back('}');
    } else if (cp == 0xFFFD && (i - start) == 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace ql_base::debug_quote
