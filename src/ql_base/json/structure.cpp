/*
 * Locates value boundaries by scanning only for quotes and brackets. next_structural and
 * next_quote_or_backslash test sixteen bytes per step with SSE2 where available, then finish the
 * remaining bytes one at a time. string_end hops between quotes and backslashes. container_end
 * skips strings whole through it and counts brackets until the depth returns to zero.
 */
#include "ql_base/json/structure.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ql_base::json::structure {

namespace {

// `[` and `]` differ from `{` and `}` only in the 0x20 bit, so two comparisons find all four.
inline bool structural(char c) noexcept {
  const char folded = static_cast<char>(c | 0x20);
  return c == '"' || folded == '{' || folded == '}';
}

#if defined(__SSE2__)
inline unsigned structural16(const char* p) noexcept {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i folded = _mm_or_si128(b, _mm_set1_epi8(0x20));
  const __m128i m = _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')),
                                 _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                                              _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))));
  // One bit per byte, bit k set when byte k matched, so the lowest set bit marks the first match.
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

inline unsigned quote_or_backslash16(const char* p) noexcept {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i m = _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The first quote or backslash at or after `from`; t.size() when there is none.
std::size_t next_quote_or_backslash(std::string_view t, std::size_t from) noexcept {
  const char* p = t.data();
  const std::size_t n = t.size();
  std::size_t i = from;
#if defined(__SSE2__)
  // Only whole 16-byte blocks inside the text are loaded; the tail loop handles the rest. E.g. a
  // match at byte 3 of a block gives mask 0b1000, ctz 3, and so i + 3.
  for (; i + 16 <= n; i += 16)
    if (const unsigned m = quote_or_backslash16(p + i)) return i + static_cast<std::size_t>(__builtin_ctz(m));
#endif
  for (; i < n; ++i)
    if (p[i] == '"' || p[i] == '\\') return i;
  return n;
}

}  // namespace

std::size_t next_structural(std::string_view t, std::size_t from) noexcept {
  const char* p = t.data();
  const std::size_t n = t.size();
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16)
    if (const unsigned m = structural16(p + i)) return i + static_cast<std::size_t>(__builtin_ctz(m));
#endif
  for (; i < n; ++i)
    if (structural(p[i])) return i;
  return n;
}

std::size_t string_end(std::string_view t, std::size_t i) noexcept {
  // Starts after the opening quote. E.g. for the text "a\"b" at offset 0, the backslash at 2 moves
  // j to 4, and the quote at 5 gives 6.
  std::size_t j = i + 1;
  while (j < t.size()) {
    j = next_quote_or_backslash(t, j);
    if (j >= t.size()) break;
    if (t[j] == '"') return j + 1;
    // A backslash as the last byte moves j past the end; the loop then stops and gives npos.
    j += 2;  // the escaped byte, whatever it is
  }
  return npos;
}

std::size_t container_end(std::string_view t, std::size_t i, int max_depth) noexcept {
  int depth = 0;
  std::size_t pos = i;
  for (;;) {
    pos = next_structural(t, pos);
    if (pos >= t.size()) return npos;
    const char c = t[pos];
    if (c == '"') {
      pos = string_end(t, pos);
      if (pos == npos) return npos;
      continue;
    }
    ++pos;
    // The bracket at i is the first one found and makes depth 1; any opener raises the depth and
    // any closer lowers it, whatever its kind.
    if (c == '[' || c == '{') {
      if (++depth > max_depth) return npos;
    } else if (--depth == 0) {
      return pos;
    }
  }
}

}  // namespace ql_base::json::structure
