// Strict standard Base64 (alphabet A–Z a–z 0–9 + /, "=" padding, one line, no whitespace).
//
// Decoding accepts exactly one spelling of every byte string: the length is a multiple of 4,
// the padding is what the data needs ("=" after 2 bytes, "==" after 1 byte) and stands nowhere
// else, and the unused low bits of the last symbol are zero. Anything else is a Fault whose
// message() is fixed text that hosts see. Decoding never allocates: callers learn the decoded
// size from layout(), check it against their own limit, then decode into their buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace ql_base::base64 {

struct Fault {
  enum class Kind : std::uint8_t {
    InvalidSymbol,      // "Invalid symbol {symbol}, offset {offset}."
    InvalidLength,      // "Invalid input length: {length}"
    InvalidLastSymbol,  // "Invalid last symbol {symbol}, offset {offset}."
    InvalidPadding,     // "Invalid padding"
  };
  Kind kind;
  std::uint8_t symbol = 0;   // the offending byte (symbol faults)
  std::uint64_t offset = 0;  // its offset in the text (symbol faults)
  std::uint64_t length = 0;  // the text length (length fault)

  static Fault invalid_symbol(std::uint8_t symbol, std::uint64_t offset) { return {Kind::InvalidSymbol, symbol, offset, 0}; }
  static Fault invalid_length(std::uint64_t length) { return {Kind::InvalidLength, 0, 0, length}; }
  static Fault invalid_last_symbol(std::uint8_t symbol, std::uint64_t offset) { return {Kind::InvalidLastSymbol, symbol, offset, 0}; }
  static Fault invalid_padding() { return {Kind::InvalidPadding, 0, 0, 0}; }

  std::string message() const;
  friend bool operator==(const Fault&, const Fault&) = default;
};

// The shape of a text, known from its length and its last bytes alone.
struct Layout {
  std::size_t decoded_size;  // 3 * (length / 4) - padding
  std::size_t padding;       // 0, 1 or 2 trailing "="
};

// Length not a multiple of 4: InvalidLength. More than two trailing "=": InvalidPadding. No other
// byte is examined, so this is O(1) and safe to call before any allocation.
std::expected<Layout, Fault> layout(std::string_view text) noexcept;

// Decodes `text` into `out`, which must hold layout(text)->decoded_size bytes. Repeats the layout
// checks, then reports the first fault by offset: a byte outside the alphabet (an "=" before the
// final padding included) is InvalidSymbol; non-zero unused bits in the symbol before the padding
// are InvalidLastSymbol. On a fault the contents of `out` are unspecified.
std::expected<void, Fault> decode_into(std::string_view text, std::uint8_t* out) noexcept;

// 4 * ceil(n / 3); the caller keeps n below SIZE_MAX / 4 * 3 (every in-memory buffer is).
constexpr std::size_t encoded_size(std::size_t n) noexcept { return (n / 3 + (n % 3 != 0)) * 4; }

// Writes exactly encoded_size(bytes.size()) characters to `out`, padded.
void encode_into(std::span<const std::uint8_t> bytes, char* out) noexcept;
std::string encode(std::span<const std::uint8_t> bytes);

}  // namespace ql_base::base64
