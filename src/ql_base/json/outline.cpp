#include "ql_base/json/outline.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include "ql_base/parallel/parallel.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ql_base::json {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Byte classes of the scan: what ends a scalar, what opens or closes a container, quotes.
enum : unsigned char { kOther = 0, kSpace = 1, kQuote = 2, kOpen = 3, kClose = 4, kDelim = 5 };

constexpr std::array<unsigned char, 256> classes() {
  std::array<unsigned char, 256> t{};
  t[' '] = t['\t'] = t['\n'] = t['\r'] = kSpace;
  t['"'] = kQuote;
  t['{'] = t['['] = kOpen;
  t['}'] = t[']'] = kClose;
  t[','] = t[':'] = kDelim;
  return t;
}
constexpr auto kClass = classes();

std::size_t skip_space(std::string_view s, std::size_t i) noexcept {
  while (i < s.size() && kClass[static_cast<unsigned char>(s[i])] == kSpace) ++i;
  return i;
}

// Just past the closing quote of the string opening at i; kNone when the text ends first.
// Each byte is looked at a bounded number of times, however many escapes the string holds.
std::size_t string_end(std::string_view s, std::size_t i) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  ++i;
  std::size_t quote = i;  // the next quote at or after i once searched; searched again when passed
  for (;;) {
    if (quote <= i) {
      const void* q = i < n ? std::memchr(p + i, '"', n - i) : nullptr;
      if (!q) return kNone;
      quote = static_cast<std::size_t>(static_cast<const char*>(q) - p);
    }
    // A backslash before that quote escapes the byte after it (perhaps that quote); everything
    // else inside a string is the reader's to check when the span is read.
    const void* b = std::memchr(p + i, '\\', quote - i);
    if (!b) return quote + 1;
    i = static_cast<std::size_t>(static_cast<const char*>(b) - p) + 2;
    if (i > n) return kNone;
  }
}

// Just past the value starting at i (which is not whitespace); kNone when it cannot be placed.
std::size_t value_end(std::string_view s, std::size_t i) noexcept {
  const std::size_t n = s.size();
  const unsigned char c = kClass[static_cast<unsigned char>(s[i])];
  if (c == kQuote) return string_end(s, i);
  if (c != kOpen) {
    // A scalar runs to the next separator, bracket, quote or blank.
    if (c != kOther) return kNone;
    while (i < n && kClass[static_cast<unsigned char>(s[i])] == kOther) ++i;
    return i;
  }
  int depth = 0;
  while (i < n) {
    switch (kClass[static_cast<unsigned char>(s[i])]) {
      case kQuote:
        i = string_end(s, i);
        if (i == kNone) return kNone;
        continue;
      case kOpen:
        if (++depth > kMaxOutlineNesting) return kNone;
        break;
      case kClose:
        if (--depth == 0) return i + 1;
        break;
      default: break;
    }
    ++i;
  }
  return kNone;
}

}  // namespace

std::optional<std::vector<MemberSpan>> object_outline(std::string_view doc) {
  std::vector<MemberSpan> out;
  std::size_t i = skip_space(doc, 0);
  if (i >= doc.size() || doc[i] != '{') return std::nullopt;
  i = skip_space(doc, i + 1);
  if (i < doc.size() && doc[i] == '}') return skip_space(doc, i + 1) == doc.size() ? std::optional(out) : std::nullopt;
  for (;;) {
    if (i >= doc.size() || doc[i] != '"') return std::nullopt;
    MemberSpan m{};
    m.key_begin = i;
    m.key_end = string_end(doc, i);
    if (m.key_end == kNone) return std::nullopt;
    i = skip_space(doc, m.key_end);
    if (i >= doc.size() || doc[i] != ':') return std::nullopt;
    i = skip_space(doc, i + 1);
    if (i >= doc.size()) return std::nullopt;
    m.value_begin = i;
    m.value_end = value_end(doc, i);
    if (m.value_end == kNone) return std::nullopt;
    out.push_back(m);
    i = skip_space(doc, m.value_end);
    if (i >= doc.size()) return std::nullopt;
    if (doc[i] == '}') break;
    if (doc[i] != ',') return std::nullopt;
    i = skip_space(doc, i + 1);
  }
  if (skip_space(doc, i + 1) != doc.size()) return std::nullopt;
  return out;
}

namespace {

// How an element walk ended.
enum class Walk { Closed, Reached, Declined };

// The element walk of an array outline from element start `i`: each element placed, then a comma
// or the closing bracket. Stops at the closing bracket (checking nothing but blanks follow), or at
// the first comma at or past `stop`: Reached when that comma is at `stop` itself.
Walk walk_elements(std::string_view doc, std::size_t i, std::size_t stop, std::vector<ElementSpan>& out) {
  for (;;) {
    if (i >= doc.size()) return Walk::Declined;
    ElementSpan e{i, value_end(doc, i)};
    if (e.end == kNone) return Walk::Declined;
    out.push_back(e);
    i = skip_space(doc, e.end);
    if (i >= doc.size()) return Walk::Declined;
    if (doc[i] == ']') return skip_space(doc, i + 1) == doc.size() ? Walk::Closed : Walk::Declined;
    if (doc[i] != ',') return Walk::Declined;
    if (i >= stop) return i == stop ? Walk::Reached : Walk::Declined;
    i = skip_space(doc, i + 1);
  }
}

// The serial outline: the opening bracket, then one walk to the end.
std::optional<std::vector<ElementSpan>> array_outline_serial(std::string_view doc) {
  std::vector<ElementSpan> out;
  std::size_t i = skip_space(doc, 0);
  if (i >= doc.size() || doc[i] != '[') return std::nullopt;
  i = skip_space(doc, i + 1);
  if (i < doc.size() && doc[i] == ']') return skip_space(doc, i + 1) == doc.size() ? std::optional(out) : std::nullopt;
  if (walk_elements(doc, i, kNone, out) != Walk::Closed) return std::nullopt;
  return out;
}

// A piece's quotes and brackets, read without knowing whether the piece starts inside a string:
// the brackets outside strings if it starts outside one (`outside`), and if it starts inside one
// (`inside`), and whether it ends in the other state than it began. A backslash hides the byte
// after it wherever it stands, which is the reading of a valid document; anything else only makes
// the guess below wrong, and a wrong guess is caught by the walks.
struct PieceBrackets {
  long outside = 0, inside = 0;
  bool flips = false;
};

#if defined(__SSE2__)
// Bit i set where byte i of the 64 at p equals c.
inline std::uint64_t equal64(const char* p, char c) noexcept {
  const __m128i k = _mm_set1_epi8(c);
  std::uint64_t m = 0;
  for (int j = 0; j < 4; ++j) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
    m |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, k)))) << (16 * j);
  }
  return m;
}
#endif

PieceBrackets piece_brackets(std::string_view doc, std::size_t begin, std::size_t end) {
  PieceBrackets b;
  bool other = false;  // in the other state than at the piece's start
  std::size_t i = begin;
#if defined(__SSE2__)
  // Sixty-four bytes at a time while no backslash is in sight: the state at each byte is the
  // parity of the quotes before it (a prefix xor of the quote bits).
  const char* p = doc.data();
  while (i + 64 <= end) {
    if (equal64(p + i, '\\')) break;
    const std::uint64_t quotes = equal64(p + i, '"');
    const std::uint64_t opens = equal64(p + i, '[') | equal64(p + i, '{');
    const std::uint64_t closes = equal64(p + i, ']') | equal64(p + i, '}');
    std::uint64_t flipped = quotes;
    for (int shift = 1; shift < 64; shift *= 2) flipped ^= flipped << shift;
    if (other) flipped = ~flipped;
    b.outside += std::popcount(opens & ~flipped) - std::popcount(closes & ~flipped);
    b.inside += std::popcount(opens & flipped) - std::popcount(closes & flipped);
    other = other != (std::popcount(quotes) % 2 == 1);
    i += 64;
  }
#endif
  for (; i < end; ++i) {
    switch (doc[i]) {
      case '"': other = !other; break;
      case '\\': ++i; break;
      case '[':
      case '{': ++(other ? b.inside : b.outside); break;
      case ']':
      case '}': --(other ? b.inside : b.outside); break;
      default: break;
    }
  }
  b.flips = other;
  return b;
}

// The first comma of [begin, end) that stands outside strings at depth `1` (the array's own
// elements' separators), given the depth and string state at `begin`; kNone when there is none.
std::size_t first_separator(std::string_view doc, std::size_t begin, std::size_t end, long depth, bool in_string) {
  for (std::size_t i = begin; i < end; ++i) {
    const char c = doc[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '\\': ++i; break;
      case '[':
      case '{': ++depth; break;
      case ']':
      case '}': --depth; break;
      case ',':
        if (depth == 1) return i;
        break;
      default: break;
    }
  }
  return kNone;
}

// Large documents are placed on the pool, in three steps over pieces of the text: each piece's
// brackets are counted (not knowing its string state), the counts chained to guess where the
// pieces' first separators stand, and the walk run from each guessed separator to the next. A
// walk that lands exactly on the next guessed separator continued the walk before it, so by
// induction from the document's start the joined walks are the serial outline's; any walk that
// does not land sends the document to the serial outline. Every step reads each byte a bounded
// number of times.
constexpr std::size_t kParallelOutline = std::size_t{1} << 20;
constexpr std::size_t kOutlinePiece = std::size_t{1} << 18;

std::optional<std::vector<ElementSpan>> array_outline_parallel(std::string_view doc, std::size_t piece) {
  std::size_t i = skip_space(doc, 0);
  if (i >= doc.size() || doc[i] != '[') return std::nullopt;
  const std::size_t first = skip_space(doc, i + 1);
  // Pieces start on a byte no backslash precedes, so none starts on an escaped byte.
  std::vector<std::size_t> starts{first};
  for (std::size_t at = first + piece; at < doc.size(); at += piece) {
    while (at < doc.size() && doc[at - 1] == '\\') ++at;
    if (at < doc.size() && at > starts.back()) starts.push_back(at);
  }
  const std::size_t pieces = starts.size();
  starts.push_back(doc.size());
  std::vector<PieceBrackets> counts(pieces);
  parallel::for_each_index(pieces, [&](std::size_t k) { counts[k] = piece_brackets(doc, starts[k], starts[k + 1]); });
  std::vector<long> depth(pieces);
  std::vector<char> in_string(pieces);
  depth[0] = 1;
  for (std::size_t k = 0; k + 1 < pieces; ++k) {
    depth[k + 1] = depth[k] + (in_string[k] ? counts[k].inside : counts[k].outside);
    in_string[k + 1] = static_cast<char>(static_cast<bool>(in_string[k]) != counts[k].flips);
  }
  // Each piece's first separator; the walks run between consecutive ones.
  std::vector<std::size_t> separators(pieces, kNone);
  parallel::for_each_index(pieces, [&](std::size_t k) {
    if (k) separators[k] = first_separator(doc, starts[k], starts[k + 1], depth[k], in_string[k]);
  });
  std::vector<std::size_t> from{first};  // walk j starts at from[j] and ends on the comma from[j + 1] - 1
  for (std::size_t k = 1; k < pieces; ++k)
    if (separators[k] != kNone) from.push_back(separators[k] + 1);
  const std::size_t walks = from.size();
  std::vector<std::vector<ElementSpan>> parts(walks);
  std::atomic<bool> off{false};
  parallel::for_each_index(walks, [&](std::size_t j) {
    if (off.load(std::memory_order_relaxed)) return;
    const bool last = j + 1 == walks;
    const std::size_t stop = last ? kNone : from[j + 1] - 1;
    // A walk sees the text only up to its separator: one that would run past it cannot land, and
    // no walk reads another's piece, so a document that declines costs one reading more at most.
    const std::string_view upto = last ? doc : doc.substr(0, stop + 1);
    if (walk_elements(upto, skip_space(upto, from[j]), stop, parts[j]) != (last ? Walk::Closed : Walk::Reached))
      off = true;
  });
  if (off) return array_outline_serial(doc);
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<ElementSpan> out;
  out.reserve(total);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

std::optional<std::vector<ElementSpan>> array_outline(std::string_view doc) {
  if (doc.size() >= kParallelOutline && parallel::concurrency() > 1) return array_outline_parallel(doc, kOutlinePiece);
  return array_outline_serial(doc);
}

std::optional<std::vector<ElementSpan>> detail::array_outline_in_pieces(std::string_view doc, std::size_t piece) {
  return array_outline_parallel(doc, std::max<std::size_t>(piece, 1));
}

}  // namespace ql_base::json
