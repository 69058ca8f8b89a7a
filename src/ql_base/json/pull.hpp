// The pull (streaming) JSON reader: a cursor over a byte view that reads one value at a time
// without building a tree. Same grammar, texts and positions as `parse` (which is built on it).
//
// Usage, reading `{id: mesh}` without a tree:
//
//   ql_base::json::PullReader r(bytes);
//   if (auto e = r.begin_object(); !e) return std::unexpected(e.error());
//   for (;;) {
//     auto key = r.next_key();                    // consumes `,` and the closing `}`
//     if (!key) return std::unexpected(key.error());
//     if (!*key) break;                           // end of the object
//     std::string id(**key);                      // the view dies at the next read: copy it
//     auto raw = r.raw_value();                   // or read the mesh member by member
//     ...
//   }
//   if (auto e = r.finish(); !e) ...              // only whitespace may follow
//
// Rules:
// - Every read first consumes the `:` pending after a key, then skips whitespace (space, tab,
//   line feed, carriage return only).
// - `read_*` and `begin_*` check the kind of the next value; on a different kind they fail with
//   the reader's typed form "invalid type: {what was found}, expected {expected}" (see
//   `invalid_type`), positioned like every other reader error.
// - Strings come back as views into the source or into the reader's scratch buffer; a view is
//   valid until the next call on the reader.
// - At most 127 nested arrays and objects; the 128th opening bracket fails with
//   "recursion limit exceeded".
// - Errors carry " at line L column C": the position is just after the offending byte for
//   syntax faults; `error_here` positions at the current offset (for a fault found in a value
//   just read: just after that value).
// - With `Numbers::GrammarOnly` numbers are checked for grammar only (1e400 passes); reading a
//   number's value still converts it (and then 1e400 fails with "number out of range").
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ql_base/json/error.hpp"

namespace ql_base::json {

// An ASCII decimal digit, the only digits the number grammar knows.
inline bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

// The kind of the next value.
enum class Next : std::uint8_t { Null, Bool, Number, String, Array, Object };

enum class NumberKind : std::uint8_t { U64, I64, F64 };

// A number as read: U64 for a non-negative integer literal that fits, I64 for a negative one
// that fits ("-0" excluded), F64 (correctly rounded, finite) for every other literal.
struct Number {
  NumberKind kind = NumberKind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  double to_double() const noexcept {
    switch (kind) {
      case NumberKind::U64: return static_cast<double>(u);
      case NumberKind::I64: return static_cast<double>(i);
      case NumberKind::F64: return f;
    }
    return f;
  }
};

// How numbers are checked when they are skipped (not read for their value).
enum class Numbers : std::uint8_t {
  Finite,       // every number must have a finite double ("number out of range" otherwise)
  GrammarOnly,  // grammar only: 1e400 is accepted
};

struct PullOptions {
  Numbers numbers = Numbers::Finite;
};

// The fixed descriptions of syntax faults.
namespace text {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view expected_double_quote = "expected `\"`";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view expected_numeric_key = "invalid value: expected key to be a number in quotes";
inline constexpr std::string_view float_key_not_finite = "float key must be finite (got NaN or +/-inf)";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace text

// The error of `description` at byte offset `pos` of `text` ("line" counts line feeds before
// pos, "column" the bytes between the start of that line and pos).
Error error_at(std::string_view text, std::size_t pos, std::string description);

inline constexpr int kMaxDepth = 127;

class PullReader {
 public:
  explicit PullReader(std::string_view text, PullOptions options = {}) noexcept
      : p_(text.data()), n_(text.size()), options_(options) {}

  // The kind of the next value. Fails with "EOF while parsing a value" or "expected value".
  std::expected<Next, Error> peek() {
    // A read right after a peek at the same offset needs no second look.
    if (i_ == peek_at_) return peek_kind_;
    return peek_slow();
  }

  std::expected<void, Error> read_null(std::string_view expected = "unit");
  std::expected<bool, Error> read_bool(std::string_view expected = "a boolean");
  std::expected<Number, Error> read_number(std::string_view expected = "a number") {
    if (i_ == peek_at_ && peek_kind_ == Next::Number) {
      Number n;
      if (!scan_plain_number(&n))
        if (auto e = scan_number(&n); !e) return std::unexpected(std::move(e.error()));
      return n;
    }
    return read_number_slow(expected);
  }
  // The decoded string (UTF-8, escapes resolved); valid until the next call.
  std::expected<std::string_view, Error> read_string(std::string_view expected = "a string");

  // Arrays: begin_array, then `while (next_element() == true) { read one value }`.
  // next_element consumes the separating commas and, when it returns false, the `]`.
  std::expected<void, Error> begin_array(std::string_view expected = "a sequence");
  std::expected<bool, Error> next_element() {
    // The common cases inline: a comma directly followed by the next element, or by one blank
    // and then the element (the separator Python's json writes).
    if (n_ - i_ > 2 && p_[i_] == ',' && !frames_[depth_ - 1].first) {
      char c = p_[i_ + 1];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ']') {
        ++i_;
        return true;
      }
      if (c == ' ') {
        c = p_[i_ + 2];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ']') {
          i_ += 2;
          return true;
        }
      }
    }
    return next_element_slow();
  }
  // Inside an array whose first element was read, where next_element() would be called: moves
  // the cursor forward to `offset`, just after an element, past elements the caller has read
  // with readers of its own (an array read in pieces on several threads). The caller answers
  // for the bytes passed over: whole elements and separators that these reads would accept.
  void pass_elements_to(std::size_t offset) noexcept {
    i_ = offset;
    peek_at_ = static_cast<std::size_t>(-1);
  }

  // Inside an array, where next_element() would be called: reads the elements while they are
  // numbers, handing each to f(const Number&). Returns true when the array ended (its `]`
  // consumed), false when the next element is of another kind: the cursor is then at that
  // element, which the caller reads before calling next_element() (or this) again.
  // Texts and positions are those of next_element() and read_number(); while f runs, offset()
  // is just after its number.
  template <class F>
  std::expected<bool, Error> numbers_in_array(F&& f) {
    return numbers_in_array_impl<true>(f);
  }
  // numbers_in_array for a caller that does not ask where each number ends: offset() is left
  // unspecified while f runs, which keeps the cursor out of memory in long runs.
  template <class F>
  std::expected<bool, Error> number_values_in_array(F&& f) {
    return numbers_in_array_impl<false>(f);
  }

 private:
  template <bool kOffsets, class F>
  std::expected<bool, Error> numbers_in_array_impl(F& f) {
    for (;;) {
      if (n_ - i_ > kRunWindow + kRunSlack && !frames_[depth_ - 1].first) number_run<kOffsets>(f);
      auto more = next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return true;
      if (i_ >= n_) return false;
      char c = p_[i_];
      if (c != '-' && static_cast<unsigned char>(c - '0') >= 10) return false;
      Number n;
      if (!scan_plain_number(&n))
        if (auto e = scan_number(&n); !e) return std::unexpected(std::move(e.error()));
      f(n);
    }
  }

 public:
  // Objects: begin_object, then `while ((key = next_key()) && *key) { read the value }`.
  // next_key consumes commas and, at the end (nullopt), the `}`; the `:` after a key is
  // consumed by the next read of the member's value.
  std::expected<void, Error> begin_object(std::string_view expected = "a map");
  std::expected<std::optional<std::string_view>, Error> next_key();
  // next_key for maps keyed by numbers: the key's text must be one JSON number literal between
  // the quotes ("invalid value: expected key to be a number in quotes" otherwise, 'expected `"`'
  // when more follows the number).
  std::expected<std::optional<Number>, Error> next_number_key();

  // Passes over one whole value with the full grammar (strings validated, depth limited;
  // numbers as the options say).
  std::expected<void, Error> skip_value();
  // Passes over one value and returns its exact source bytes (no surrounding whitespace).
  std::expected<std::string_view, Error> raw_value();

  // After the last value: only whitespace may follow ("trailing characters" otherwise).
  std::expected<void, Error> finish();

  // Positions for faults found by the caller (typed records).
  // The error at the current offset.
  Error error_here(std::string description) const { return error_at(text(), i_, std::move(description)); }
  // The error of a fault found inside the innermost open container (an unknown or duplicate
  // field just read, a missing field): whitespace is passed over and the container's closing
  // bracket consumed if it comes next, then the current offset is the position.
  Error error_in_container(std::string description);
  // "invalid type: {found}, expected {expected}" for the next value: a scalar is read (its own
  // syntax faults win) and the position is just after it; for an array or object the position
  // is its opening bracket.
  Error invalid_type(std::string_view expected);

  std::string_view text() const noexcept { return {p_, n_}; }
  std::size_t offset() const noexcept { return i_; }
  int depth() const noexcept { return depth_; }
  // Whether the innermost open container is an object (false when none is open).
  bool in_object() const noexcept { return depth_ > 0 && frames_[depth_ - 1].object; }

 private:
  struct Frame {
    bool object = false;
    bool first = true;
  };

  Error err(std::string_view d) const { return error_at(text(), i_, std::string(d)); }
  Error peek_err(std::string_view d) const {
    return error_at(text(), i_ + 1 < n_ ? i_ + 1 : n_, std::string(d));
  }
  // Skips whitespace; returns the next byte or -1 at the end.
  int ws() noexcept;
  std::expected<void, Error> colon();
  std::expected<int, Error> value_start();
  std::expected<void, Error> ident(std::string_view rest);
  std::expected<Next, Error> peek_slow();
  std::expected<Number, Error> read_number_slow(std::string_view expected);
  std::expected<bool, Error> next_element_slow();
  std::expected<bool, Error> open_key();
  std::expected<std::optional<std::string_view>, Error> next_key_impl(bool decode);
  // The fast path of scan_number for the common literals: an optional minus, at most 18 digits
  // without a leading zero, an optional fraction of at least one digit, no exponent. The value is
  // what scan_number gives (an integer as U64, I64 or, for "-0", F64 -0.0; a decimal converted
  // exactly with one IEEE division, as scan_number does for so few digits). Anything else, and
  // every fault, is left to scan_number (false, nothing consumed). A null `value` checks the
  // grammar only: so few digits without an exponent are always a finite double, whatever their
  // precision, so a skipped 17-digit coordinate needs no second look.
  bool scan_plain_number(Number* value) noexcept {
    const char* p = p_ + i_;
    const char* const end = p_ + n_;
    const bool negative = *p == '-';
    const char* q = p + negative;
    unsigned int_digits = 0;
    std::uint64_t m = 0;
    if (!digit_run(q, end, 18, &m, &int_digits) || int_digits == 0) return false;
    if (int_digits > 1 && *(q - int_digits) == '0') return false;  // a leading zero: scan_number's fault
    unsigned frac_digits = 0;
    if (q < end && *q == '.') {
      ++q;
      if (!digit_run(q, end, 18 - int_digits, &m, &frac_digits) || frac_digits == 0) return false;
    }
    if (q < end && (static_cast<unsigned char>(*q - '0') < 10 || *q == 'e' || *q == 'E' || *q == '.')) return false;
    if (!value) {
      i_ = static_cast<std::size_t>(q - p_);
      return true;
    }
    if (frac_digits == 0) {
      set_integer(*value, negative, m);
    } else {
      if (m > (std::uint64_t{1} << 53)) return false;
      static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                          1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
      const double d = static_cast<double>(m) / kPow10[frac_digits];
      value->kind = NumberKind::F64;
      value->f = negative ? -d : d;
    }
    i_ = static_cast<std::size_t>(q - p_);
    return true;
  }

  // Reading runs of numbers: the commas of a 64-byte window are found at once, and every number
  // between two of them is read from where it starts, so the numbers of a window are read
  // independently of each other (no chain of loads from one number's end to the next). A number
  // must end exactly at the next comma; the first that does not (the last of a row, anything
  // unusual) ends the run, and the general step reads it. The window and a number's eight-byte
  // looks past it must lie inside the text.
  static constexpr std::size_t kRunWindow = 64;
  static constexpr std::size_t kRunSlack = 32;

  // Bit j set when q[j] == ',', for j < 64.
  static std::uint64_t comma_bits(const char* q) noexcept {
    std::uint64_t bits = 0;
    for (unsigned k = 0; k < 8; ++k) {
      std::uint64_t w;
      std::memcpy(&w, q + 8 * k, 8);
      const std::uint64_t t = w ^ 0x2C2C2C2C2C2C2C2Cull;  // a comma becomes a zero byte
      // Bit 7 of each byte set exactly when the byte is zero (no carry crosses bytes).
      const std::uint64_t zero = ~(((t & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | t) & 0x8080808080808080ull;
      bits |= (((zero >> 7) * 0x0102040810204080ull) >> 56) << (8 * k);
    }
    return bits;
  }

  // At a comma inside an array whose first element was read: f(number) for each number of the
  // common run; the cursor ends at the comma after the last number read.
  template <bool kOffsets, class F>
  void number_run(F& f) {
    const char* q = p_ + i_;
    const char* const stop = p_ + n_ - (kRunWindow + kRunSlack);
    Number n;
    while (q <= stop && *q == ',') {
      std::uint64_t rest = comma_bits(q);
      rest &= rest - 1;  // the comma at q itself
      const char* last = q;
      bool ended = false;
      while (rest) {
        const char* const next = q + __builtin_ctzll(rest);
        rest &= rest - 1;
        if (short_plain_number(last + 1 + (last[1] == ' '), &n) != next) {
          ended = true;
          break;
        }
        if constexpr (kOffsets) i_ = static_cast<std::size_t>(next - p_);
        f(n);
        last = next;
      }
      ended |= last == q;  // no whole number in the window
      q = last;
      if (ended) break;
    }
    i_ = static_cast<std::size_t>(q - p_);
  }

  // The digit run at the start of the eight bytes at q: its length (8 when all are digits) and,
  // below 8, its value.
  static unsigned eight_digits(const char* q, std::uint64_t* value) noexcept {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    const std::uint64_t flags = ((w + 0x4646464646464646ull) | (w - 0x3030303030303030ull)) & 0x8080808080808080ull;
    if (!flags) return 8;
    const unsigned k = static_cast<unsigned>(__builtin_ctzll(flags)) / 8;
    // Two shifts, so that a window without a leading digit (k = 0) is not shifted by the full 64
    // bits, which is undefined; the callers refuse that case and never read its value.
    std::uint64_t x = (w - 0x3030303030303030ull) << (8 * (7 - k)) << 8;
    x = ((x & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
    x = ((x & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
    *value = ((x & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
    return k;
  }

  // scan_plain_number for a literal of at most seven integer and seven fraction digits at q,
  // with at least 17 bytes readable from q: the end of the literal, or nullptr (nothing read)
  // when it is not such a literal. The value is scan_plain_number's.
  static const char* short_plain_number(const char* q, Number* value) noexcept {
    static constexpr std::uint64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
    const bool negative = *q == '-';
    q += negative;
    std::uint64_t m = 0;
    const unsigned int_digits = eight_digits(q, &m);
    // Branch-free where the data varies (one or two integer digits, a sign now and then).
    if (int_digits - 1 >= 7 || (static_cast<unsigned>(int_digits > 1) & static_cast<unsigned>(*q == '0'))) return nullptr;
    q += int_digits;
    if (*q == '.') {
      std::uint64_t frac = 0;
      const unsigned frac_digits = eight_digits(q + 1, &frac);
      if (frac_digits - 1 >= 7) return nullptr;
      q += 1 + frac_digits;
      if ((*q | 0x20) == 'e') return nullptr;
      const double d = static_cast<double>(static_cast<std::int64_t>(m * kScale[frac_digits] + frac)) / kPow10[frac_digits];
      value->kind = NumberKind::F64;
      value->f = std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) | (std::uint64_t{negative} << 63));
      return q;
    }
    if (*q == 'e' || *q == 'E') return nullptr;
    set_integer(*value, negative, m);
    return q;
  }

  // A number without fraction or exponent, of magnitude m: a u64, an i64 when negative, and the
  // double -0.0 for "-0" (an i64 has no negative zero).
  static void set_integer(Number& value, bool negative, std::uint64_t m) noexcept {
    if (!negative) {
      value.kind = NumberKind::U64;
      value.u = m;
    } else if (m == 0) {
      value.kind = NumberKind::F64;
      value.f = -0.0;
    } else {
      value.kind = NumberKind::I64;
      value.i = -static_cast<std::int64_t>(m);
    }
  }

  // Reads the run of decimal digits at q into m (m = m * 10^count + run), eight at a time where
  // eight bytes can be read; advances q past the run. False when the run is longer than `most`.
  static bool digit_run(const char*& q, const char* end, unsigned most, std::uint64_t* m, unsigned* count) noexcept {
    static constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    unsigned n = 0;
    std::uint64_t v = *m;
    while (end - q >= 8) {
      std::uint64_t w;
      std::memcpy(&w, q, 8);
      // A byte is a digit when neither b - '0' borrows nor b + ('9' + 1 ... 0x80) carries into its
      // top bit; the lowest flagged byte is the first non-digit (carries only move upward).
      const std::uint64_t flags = ((w + 0x4646464646464646ull) | (w - 0x3030303030303030ull)) & 0x8080808080808080ull;
      const unsigned k = flags ? static_cast<unsigned>(__builtin_ctzll(flags)) / 8 : 8;
      if (k > 0) {
        // The k digits, first digit in the highest place: shifted so that the bytes above them
        // are leading zeros, then combined pairwise.
        std::uint64_t x = (w - 0x3030303030303030ull) << (8 * (8 - k));
        x = ((x & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
        x = ((x & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
        x = ((x & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
        v = v * kPow10[k] + x;
        n += k;
        q += k;
        if (n > most) return false;
      }
      if (k < 8) {
        *m = v;
        *count = n;
        return true;
      }
    }
    for (unsigned d; q < end && (d = static_cast<unsigned>(static_cast<unsigned char>(*q)) - '0') <= 9; ++q) {
      if (++n > most) return false;
      v = v * 10 + d;
    }
    *m = v;
    *count = n;
    return true;
  }
  // Scans a number literal starting at i_; fills span and, when `value`, the converted value.
  std::expected<void, Error> scan_number(Number* value);
  // Scans a string whose opening quote is consumed; `decode` fills scratch_ when needed.
  std::expected<std::string_view, Error> scan_string(bool decode);
  std::expected<void, Error> scan_escape(bool decode);
  std::expected<std::uint16_t, Error> hex4();
  std::expected<void, Error> open(bool object);

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  PullOptions options_;
  bool colon_pending_ = false;
  std::size_t peek_at_ = static_cast<std::size_t>(-1);  // offset of the last successful peek
  Next peek_kind_ = Next::Null;
  int depth_ = 0;
  std::array<Frame, kMaxDepth + 1> frames_{};
  std::string scratch_;
};

// The grammar-only scan: exactly one JSON value with nothing but whitespace around it, the
// numbers checked for grammar only (1e400 passes). The error is the reader's.
std::expected<void, Error> scan(std::string_view text);
// The full check without a tree: like `parse`, numbers must be finite doubles.
std::expected<void, Error> validate(std::string_view text);

}  // namespace ql_base::json
