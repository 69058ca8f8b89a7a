// A forward byte scanner over one range chunk of a divided floor. The worker writes chunks in a
// fixed compact layout, so the rejoin walks them literal by literal instead of building a JSON
// tree: numbers and strings are kept as spans of the chunk text and only checked for form here.
// Every failure names the byte at which it was found, inside the floor's message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "ql_simprep/interior_parts/error.hpp"

namespace ql_simprep::interior_parts::byte_scan {

// The bytes a number text is made of: 0-9, "+", "-", ".", "E" and "e".
inline constexpr std::array<bool, 256> kNumberByte = [] {
  std::array<bool, 256> t{};
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = true;
  for (char c : {'+', '-', '.', 'E', 'e'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// A text in the form messages show it: between double quotes, a backslash before every quote
// and backslash.
std::string debug_form(std::string_view text);

struct Scan {
  std::string_view bytes;
  std::size_t pos = 0;
  std::string_view floor_key;

  Scan(std::string_view text, std::string_view key) : bytes(text), floor_key(key) {}

  // "floor {key}: {reason} (byte {at})".
  PartsError fail(std::string_view reason, std::size_t at) const;

  bool at_end() const noexcept { return pos >= bytes.size(); }
  // Whether the bytes at the position begin with `literal` (the position stays).
  bool starts(std::string_view literal) const noexcept {
    return bytes.size() - pos >= literal.size() && std::memcmp(bytes.data() + pos, literal.data(), literal.size()) == 0;
  }
  // Takes `literal` when the bytes at the position begin with it.
  bool take(std::string_view literal) noexcept {
    if (!starts(literal)) return false;
    pos += literal.size();
    return true;
  }

  std::expected<void, PartsError> expect(std::string_view literal) {
    if (take(literal)) return {};
    return std::unexpected(fail("expected " + debug_form(literal), pos));
  }

  // The same for a literal of known length, compared without a library call: the fixed
  // fragments of a chunk are met once or more per sensor.
  template <std::size_t N>
  bool starts(const char (&literal)[N]) const noexcept {
    return bytes.size() - pos >= N - 1 && std::memcmp(bytes.data() + pos, literal, N - 1) == 0;
  }
  template <std::size_t N>
  bool take(const char (&literal)[N]) noexcept {
    if (!starts(literal)) return false;
    pos += N - 1;
    return true;
  }
  template <std::size_t N>
  std::expected<void, PartsError> expect(const char (&literal)[N]) {
    if (take(literal)) return {};
    return std::unexpected(fail("expected " + debug_form(std::string_view(literal, N - 1)), pos));
  }

  // The number text at the position (a maximal run of number bytes, at least one).
  std::expected<std::string_view, PartsError> number_span() {
    std::size_t end = pos;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    while (end < bytes.size() && kNumberByte[p[end]]) ++end;
    if (end == pos) return std::unexpected(fail("expected a number", pos));
    const std::string_view s = bytes.substr(pos, end - pos);
    pos = end;
    return s;
  }

  // A number text read as an unsigned integer below 2^64: decimal digits after an optional "+".
  std::expected<std::uint64_t, PartsError> number_usize();
  // A number text read as a double.
  std::expected<double, PartsError> number_f64();
  // A string literal with both quotes, its escapes stepped over, not decoded; valid UTF-8.
  std::expected<std::string_view, PartsError> string_span();
  // An object from its opening brace through the bracket that closes it, depth counted over
  // braces and brackets, strings stepped over.
  std::expected<std::string_view, PartsError> object_span();
};

}  // namespace ql_simprep::interior_parts::byte_scan
