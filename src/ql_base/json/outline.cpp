#include "ql_base/json/outline.hpp"

#include <array>
#include <cstring>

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

std::optional<std::vector<ElementSpan>> array_outline(std::string_view doc) {
  std::vector<ElementSpan> out;
  std::size_t i = skip_space(doc, 0);
  if (i >= doc.size() || doc[i] != '[') return std::nullopt;
  i = skip_space(doc, i + 1);
  if (i < doc.size() && doc[i] == ']') return skip_space(doc, i + 1) == doc.size() ? std::optional(out) : std::nullopt;
  for (;;) {
    if (i >= doc.size()) return std::nullopt;
    ElementSpan e{i, value_end(doc, i)};
    if (e.end == kNone) return std::nullopt;
    out.push_back(e);
    i = skip_space(doc, e.end);
    if (i >= doc.size()) return std::nullopt;
    if (doc[i] == ']') break;
    if (doc[i] != ',') return std::nullopt;
    i = skip_space(doc, i + 1);
  }
  if (skip_space(doc, i + 1) != doc.size()) return std::nullopt;
  return out;
}

}  // namespace ql_base::json
