/*
 * Implements the scanner members that need more than a line: the quoted message form of a text,
 * refusals that name a byte offset, integer and double readers over a number span, and span
 * walkers for strings and objects. Each reader moves pos past what it took, and a failing reader
 * can leave pos moved.
 */
#include "ql_simprep/interior_parts/byte_scan.hpp"

#include "ql_base/json/utf8.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_simprep/interior_parts/range_merge.hpp"
#include "ql_simprep/interior_parts/range_merge_scan.hpp"

namespace ql_simprep::interior_parts::byte_scan {

// Only double quotes and backslashes get a backslash; every other byte, control bytes included, is
// copied as it is. For example, a"b becomes "a\"b".
std::string debug_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The byte offset is appended to the reason, and the text is then passed to range_merge::bad
// together with the floor key.
PartsError Scan::fail(std::string_view reason, std::size_t at) const {
  std::string text(reason);
  text += " (byte ";
  ql_base::numtext::push_u64(text, at);
  text += ')';
  return range_merge::bad(floor_key, text);
}

// number_span accepts any run of number bytes, so this checks that only digits remain. "+7" gives
// 7, while "+" alone, "-1", "1.0" and "1e3" are refused. 18446744073709551616 is refused by the
// overflow checks.
std::expected<std::uint64_t, PartsError> Scan::number_usize() {
  auto span = number_span();
  if (!span) return std::unexpected(std::move(span.error()));
  std::string_view s = *span;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t v = 0;
  bool ok = !s.empty();
  for (char c : s) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(v, 10, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      ok = false;
      break;
    }
  }
  // The offset reported is pos, which already lies just past the span.
  if (!ok) return std::unexpected(fail(debug_form(*span) + " is not an integer", pos));
  return v;
}

std::expected<double, PartsError> Scan::number_f64() {
  auto span = number_span();
  if (!span) return std::unexpected(std::move(span.error()));
  const auto v = range_merge_scan::read_f64(*span);
  if (!v) return std::unexpected(fail(debug_form(*span) + " is not a number", pos));
  return *v;
}

// Returns the literal with both quotes. A backslash makes the byte after it be skipped, so an
// escaped quote never ends the string.
std::expected<std::string_view, PartsError> Scan::string_span() {
  if (at_end() || bytes[pos] != '"') return std::unexpected(fail("expected a string", pos));
  const std::size_t begin = pos;
  std::size_t i = pos + 1;
  // The next quote is searched once and kept until an escape steps over it, so every byte is
  // looked at a bounded number of times however many backslashes the string holds.
  std::size_t quote = std::string_view::npos;
  for (;;) {
    // i passes the end when a backslash is the last byte, because the step over its escaped byte
    // goes one past the text.
    if (i > bytes.size()) {
      pos = bytes.size();
      return std::unexpected(fail("unterminated string", pos));
    }
    // The cached quote is searched again only when an escape has stepped over it. In "a\"b", the
    // first search finds the escaped quote, the backslash before it moves i past it, and the next
    // search finds the closing quote.
    if (quote == std::string_view::npos || quote < i) {
      const void* q = std::memchr(bytes.data() + i, '"', bytes.size() - i);
      if (q == nullptr) {
        pos = bytes.size();
        return std::unexpected(fail("unterminated string", pos));
      }
      quote = static_cast<std::size_t>(static_cast<const char*>(q) - bytes.data());
    }
    // Backslashes are searched only up to the known quote; if none lies before it, that quote
    // closes the string.
    const void* b = std::memchr(bytes.data() + i, '\\', quote - i);
    if (b == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(b) - bytes.data()) + 2;  // the backslash and its byte
  }
  pos = quote + 1;
  const std::string_view s = bytes.substr(begin, pos - begin);
  // UTF-8 is checked over the whole span, quotes included, and the failure names the byte after
  // the closing quote.
  if (!ql_base::json::utf8::valid(s)) return std::unexpected(fail("invalid utf-8", pos));
  return s;
}

// Returns the text from the opening brace through the byte that brings the depth back to zero.
// Braces and brackets both count toward the depth.
std::expected<std::string_view, PartsError> Scan::object_span() {
  if (at_end() || bytes[pos] != '{') return std::unexpected(fail("expected an object", pos));
  const std::size_t begin = pos;
  std::uint64_t depth = 0;
  while (pos < bytes.size()) {
    const char c = bytes[pos];
    // Strings are stepped over whole, so braces inside them do not count. pos is not advanced here
    // because string_span has already moved it.
    if (c == '"') {
      auto s = string_span();
      if (!s) return std::unexpected(std::move(s.error()));
      continue;
    }
    ++pos;
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return bytes.substr(begin, pos - begin);
    }
  }
  return std::unexpected(fail("unterminated object", pos));
}

}  // namespace ql_simprep::interior_parts::byte_scan
