/*
 * Decodes UTF-8 one code point at a time and answers property questions by binary search over
 * sorted generated tables, which the trimming, word-splitting and lower-casing routines build on.
 * Forward scans step by decode_at's length, and backward scans find a character's start with
 * start_before, so multi-byte characters are handled as units in both directions. A byte that
 * starts no well-formed sequence counts as a one-byte U+FFFD. Lower-casing checks U+03A3 first,
 * then the multi-character table, then the one-to-one table, and copies any other character's
 * bytes unchanged.
 */
#include "ql_base/unicode/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "ql_base/json/utf8.hpp"

namespace ql_base::unicode {
namespace {

#include "ql_base/unicode/white_space.inc"

// One entry of a one-to-one lower-case table; the lower_bound search in append_lower needs entries
// sorted by from.
struct CasePair {
  char32_t from;
  char32_t to;
};
// A mapping to several code points, of which only the first count slots of to are written.
struct CaseSpecial {
  char32_t from;
  std::uint8_t count;
  char32_t to[3];
};
// An inclusive code point range; in_ranges needs the ranges sorted and non-overlapping.
struct CaseRange {
  char32_t lo;
  char32_t hi;
};

#include "ql_base/unicode/lower_case.inc"

template <std::size_t N>
bool in_ranges(const CaseRange (&table)[N], char32_t cp) noexcept {
  // The first range whose upper end is not below cp.
  const auto* it = std::lower_bound(std::begin(table), std::end(table), cp,
                                    [](const CaseRange& r, char32_t c) { return r.hi < c; });
  // The range found may start above cp: with ranges {0x41,0x5A} and {0x61,0x7A}, cp 0x5F picks the
  // second, whose lo 0x61 exceeds it, so the result is false.
  return it != std::end(table) && it->lo <= cp;
}


// The start of the character that ends just before s[end].
std::size_t start_before(std::string_view s, std::size_t end) noexcept {
  // A well-formed character is at most four bytes: step back over at most three continuation
  // bytes and accept the lead only when it spans exactly to `end`.
  std::size_t i = end - 1;
  // Requires end > 0; the i > 0 test keeps the walk from stepping before the text.
  for (std::size_t k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) --i;
  // Example: for CE A3 with end 2, i steps back from 1 to 0, the lead CE decodes with length 2,
  // and 0 + 2 == 2 returns 0.
  if (i + decode_at(s, i).len == end) return i;
  // A stray continuation byte, or a lead whose sequence does not end exactly at end, counts as a
  // one-byte character of its own.
  return end - 1;
}

// The final-sigma context of the U+03A3 spanning [at, at + 2).
bool final_sigma(std::string_view s, std::size_t at) noexcept {
  bool before = false;
  // Walks back over case-ignorable characters; the sigma can be final only if a cased character
  // comes before that run.
  for (std::size_t j = at; j > 0;) {
    j = start_before(s, j);
    const char32_t c = decode_at(s, j).cp;
    if (is_cased(c)) {
      before = true;
      break;
    }
    if (!is_case_ignorable(c)) break;
  }
  if (!before) return false;
  // U+03A3 is encoded as CE A3, so the forward scan starts two bytes on; a cased character after
  // the case-ignorable run means the sigma is inside a word.
  for (std::size_t j = at + 2; j < s.size();) {
    const Decoded d = decode_at(s, j);
    if (is_cased(d.cp)) return false;
    if (!is_case_ignorable(d.cp)) break;
    j += d.len;
  }
  return true;
}

}  // namespace

// Requires i < s.size(). Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 with length 2.
Decoded decode_at(std::string_view s, std::size_t i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const unsigned c = p[0];
  if (c < 0x80) return {c, 1};
  const auto cont = [&](std::size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
  // Leads C0 and C1 are left out because they could only encode code points below 0x80.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {((c & 0x1Fu) << 6) | (p[1] & 0x3Fu), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    const char32_t cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    // Rejects three-byte overlong forms below U+0800 and the surrogates.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
  } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const char32_t cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
  }
  // Truncated sequences, stray continuation bytes and leads F5 to FF all land here with length 1,
  // so callers advance one byte.
  return {kIllFormed, 1};
}

bool is_white_space(char32_t cp) noexcept {
  // Needs kWhiteSpace sorted in ascending order.
  return std::binary_search(std::begin(kWhiteSpace), std::end(kWhiteSpace), cp);
}

bool is_cased(char32_t cp) noexcept { return in_ranges(kCased, cp); }
bool is_case_ignorable(char32_t cp) noexcept { return in_ranges(kCaseIgnorable, cp); }

std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t lo = 0, hi = s.size();
  while (lo < hi) {
    const Decoded d = decode_at(s, lo);
    if (!is_white_space(d.cp)) break;
    lo += d.len;
  }
  // Steps back by whole characters, so a multi-byte space such as U+3000 is removed as a unit.
  while (hi > lo) {
    const std::size_t b = start_before(s, hi);
    const Decoded d = decode_at(s, b);
    if (!is_white_space(d.cp)) break;
    hi = b;
  }
  return s.substr(lo, hi - lo);
}

namespace {

// The next run of non-White_Space characters at or after `from`: [start, end), start == size
// when there is none.
std::pair<std::size_t, std::size_t> next_word(std::string_view s, std::size_t from) noexcept {
  std::size_t i = from;
  while (i < s.size()) {
    const Decoded d = decode_at(s, i);
    if (!is_white_space(d.cp)) break;
    i += d.len;
  }
  const std::size_t start = i;
  while (i < s.size()) {
    const Decoded d = decode_at(s, i);
    if (is_white_space(d.cp)) break;
    i += d.len;
  }
  return {start, i};
}

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0;;) {
    const auto [a, b] = next_word(s, i);
    // A found word spans at least one byte, so i always advances and the loop ends.
    if (a == s.size()) break;
    out.push_back(s.substr(a, b - a));
    i = b;
  }
  return out;
}

std::string_view first_word(std::string_view s) noexcept {
  const auto [a, b] = next_word(s, 0);
  // For blank text a and b both equal s.size(), which gives an empty view.
  return s.substr(a, b - a);
}

void append_lower(std::string& out, std::string_view s) {
  // Only a hint: some mappings grow, e.g. U+0130 (two bytes) becomes "i" plus U+0307 (three
  // bytes).
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    const Decoded d = decode_at(s, i);
    if (d.len == 1) {  // an ill-formed byte, copied through
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const char32_t cp = d.cp;
    // Checked before the tables, so the context rule decides U+03A3 whatever they hold.
    if (cp == 0x03A3) {
      ql_base::json::utf8::push(out, final_sigma(s, i) ? char32_t{0x03C2} : char32_t{0x03C3});
    } else if (const auto* sp = std::lower_bound(std::begin(kLowerSpecial), std::end(kLowerSpecial), cp,
                                                 [](const CaseSpecial& e, char32_t v) { return e.from < v; });
               sp != std::end(kLowerSpecial) && sp->from == cp) {
      for (std::uint8_t k = 0; k < sp->count; ++k) ql_base::json::utf8::push(out, sp->to[k]);
    } else if (const auto* sm = std::lower_bound(std::begin(kLowerSimple), std::end(kLowerSimple), cp,
                                                 [](const CasePair& e, char32_t v) { return e.from < v; });
               sm != std::end(kLowerSimple) && sm->from == cp) {
      ql_base::json::utf8::push(out, sm->to);
    } else {
      // A character with no mapping keeps its original bytes.
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
}

std::string to_lower(std::string_view s) {
  std::string out;
  append_lower(out, s);
  return out;
}

}  // namespace ql_base::unicode
