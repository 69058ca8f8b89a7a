/*
 * Reads JSON text on demand, one value or separator at a time, and builds each fault with its line
 * and column. peek_slow classifies the next value by its first byte after any pending colon and
 * whitespace; the read_* and begin_* methods then consume that value. Opened arrays and objects
 * sit on a fixed frame stack of at most kMaxDepth entries, and next_element and next_key advance
 * through the top frame. A key leaves colon_pending_ set, and the next value start consumes that
 * colon. Strings are scanned eight bytes at a time (32 with AVX2) and copied into scratch_ only
 * when they hold an escape; numbers are checked and converted in one pass, and skip_value walks
 * any nested value without recursion.
 */
#include "ql_base/json/pull.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <fast_float/fast_float.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Defined only for x86-64 builds with GCC or Clang; even then plain_run_avx2 is called only when
// kHasAvx2 reports the instruction set at run time.
#define QL_JSON_AVX2 1
#endif

#include "ql_base/json/typed.hpp"
#include "ql_base/json/utf8.hpp"

namespace ql_base::json {

Error error_at(std::string_view text, std::size_t pos, std::string description) {
  // Columns are byte offsets within the line, counted from zero. For text "a\nbc" and pos 3, one
  // newline is found at offset 1, so line is 2, line_start is 2 and the column is 1.
  if (pos > text.size()) pos = text.size();
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  const char* base = text.data();
  const char* at = base;
  const char* end = base + pos;
  while (at < end) {
    const void* nl = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    if (!nl) break;
    ++line;
    at = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(at - base);
  }
  return Error{std::move(description), line, pos - line_start};
}

namespace {

// The -1 for a non-hex byte is what hex4 turns into invalid_escape.
inline int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Multiplying a byte by kOnes copies it into all eight lanes of a word; kHigh is the top bit of
// each lane.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Bytes that end the plain run of a string: quote, backslash, control characters. The lowest
// set bit is exact (the borrow of the subtraction only disturbs higher bytes).
inline std::uint64_t string_stops(std::uint64_t w) noexcept {
  // After the XOR, every quote byte is zero, and (x - kOnes) & ~x raises the top bit of a lane
  // that was zero.
  std::uint64_t q = w ^ (kOnes * '"');
  std::uint64_t b = w ^ (kOnes * '\\');
  std::uint64_t zq = (q - kOnes) & ~q;
  std::uint64_t zb = (b - kOnes) & ~b;
  // Flags bytes below 0x20: 0x0A gives 0xEA with its top bit set and ~0x0A keeps it; 0x41 gives
  // 0x21 and is not flagged; 0xC0 gives 0xA0, but ~0xC0 clears the top bit, so high bytes are not
  // taken for control characters.
  std::uint64_t lt = (w - kOnes * 0x20) & ~w;
  return (zq | zb | lt) & kHigh;
}

#ifdef QL_JSON_AVX2
// The length of the plain run at the start of p[0..n), 32 bytes at a time: up to the first
// quote, backslash or control character, or to the last whole block when none comes first.
// A byte with its high bit set anywhere in a block read sets kHigh in `high` (only a hint: the
// caller checks the exact run).
__attribute__((target("avx2"))) std::size_t plain_run_avx2(const char* p, std::size_t n, std::uint64_t& high) noexcept {
  // min_epu8(v, 0x1F) equals v exactly when the unsigned byte is at most 0x1F, so bytes from 0x80
  // up do not count as stops.
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), control = _mm256_set1_epi8(0x1F);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i stops = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                                          _mm256_cmpeq_epi8(_mm256_min_epu8(v, control), v));
    // The movemask of v itself gathers the bytes' top bits, which only sets the hint.
    if (_mm256_movemask_epi8(v) != 0) high |= kHigh;
    const auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(stops));
    // The lowest set bit of the stop mask is the offset of the first stop within the block.
    if (m != 0) return i + static_cast<std::size_t>(std::countr_zero(m));
  }
  // i is a multiple of 32; a tail shorter than a block is left for the caller's word loop.
  return i;
}

// Evaluated once, during static initialization.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

// Only the four JSON whitespace bytes are skipped. The next byte is returned as 0 to 255 without
// being consumed, or -1 at the end.
int PullReader::ws() noexcept {
  while (i_ < n_) {
    char c = p_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i_;
      continue;
    }
    return static_cast<unsigned char>(c);
  }
  return -1;
}

// The flag is cleared only after the ':' is consumed, so after a fault the colon is still pending.
std::expected<void, Error> PullReader::colon() {
  if (!colon_pending_) return {};
  int c = ws();
  if (c == ':') {
    ++i_;
    colon_pending_ = false;
    return {};
  }
  if (c < 0) return std::unexpected(peek_err(text::eof_object));
  return std::unexpected(peek_err(text::expected_colon));
}

// Returns the value's first byte without consuming it, so callers dispatch on it and then step
// over it themselves.
std::expected<int, Error> PullReader::value_start() {
  if (colon_pending_) {
    if (auto e = colon(); !e) return std::unexpected(std::move(e.error()));
  }
  int c = ws();
  if (c < 0) return std::unexpected(peek_err(text::eof_value));
  return c;
}

// Only the first byte is judged here: "nope" is a Null and a lone "-" is a Number. The full
// literal is checked by whichever read follows. The position and kind are stored in peek_at_ and
// peek_kind_.
std::expected<Next, Error> PullReader::peek_slow() {
  auto c = value_start();
  if (!c) return std::unexpected(std::move(c.error()));
  Next kind;
  switch (*c) {
    case 'n': kind = Next::Null; break;
    case 't':
    case 'f': kind = Next::Bool; break;
    case '"': kind = Next::String; break;
    case '[': kind = Next::Array; break;
    case '{': kind = Next::Object; break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': kind = Next::Number; break;
    default: return std::unexpected(peek_err(text::expected_value));
  }
  peek_at_ = i_;
  peek_kind_ = kind;
  return kind;
}

// Nothing after the literal is checked here: for "nullx" the x is refused by the next separator
// check or by finish.
std::expected<void, Error> PullReader::ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= n_) return std::unexpected(err(text::eof_value));
    if (p_[i_++] != want) return std::unexpected(err(text::expected_ident));
  }
  return {};
}

std::expected<void, Error> PullReader::read_null(std::string_view expected) {
  auto k = peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != Next::Null) return std::unexpected(invalid_type(expected));
  // Steps over the 'n' that peek already classified.
  ++i_;
  return ident("ull");
}

std::expected<bool, Error> PullReader::read_bool(std::string_view expected) {
  auto k = peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != Next::Bool) return std::unexpected(invalid_type(expected));
  bool v = p_[i_++] == 't';
  if (auto e = ident(v ? "rue" : "alse"); !e) return std::unexpected(std::move(e.error()));
  return v;
}

std::expected<Number, Error> PullReader::read_number_slow(std::string_view expected) {
  auto k = peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != Next::Number) return std::unexpected(invalid_type(expected));
  Number n;
  if (auto e = scan_number(&n); !e) return std::unexpected(std::move(e.error()));
  return n;
}

std::expected<std::string_view, Error> PullReader::read_string(std::string_view expected) {
  auto k = peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != Next::String) return std::unexpected(invalid_type(expected));
  // The view points into the text when the string has no escape and into scratch_ otherwise. It
  // therefore stays valid only until the next decoding scan clears scratch_.
  ++i_;
  return scan_string(true);
}

std::expected<void, Error> PullReader::open(bool object) {
  // The depth limit is checked before the bracket is consumed, so the fault points at the bracket.
  if (depth_ >= kMaxDepth) return std::unexpected(peek_err(text::recursion_limit));
  ++i_;
  frames_[depth_++] = Frame{object, true};
  return {};
}

std::expected<void, Error> PullReader::begin_array(std::string_view expected) {
  auto k = peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != Next::Array) return std::unexpected(invalid_type(expected));
  return open(false);
}

std::expected<void, Error> PullReader::begin_object(std::string_view expected) {
  auto k = peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != Next::Object) return std::unexpected(invalid_type(expected));
  return open(true);
}

// A closing bracket pops the frame. Every element after the first must follow a comma, and a
// bracket right after a comma, as in "[1,]", is a trailing comma.
std::expected<bool, Error> PullReader::next_element_slow() {
  int c = ws();
  if (c < 0) return std::unexpected(peek_err(text::eof_list));
  Frame& f = frames_[depth_ - 1];
  if (c == ']') {
    ++i_;
    --depth_;
    return false;
  }
  if (f.first) {
    f.first = false;
    // Returns true without looking at c; a bad first byte, as in "[,1]", is refused by the value
    // read that follows.
    return true;
  }
  if (c == ',') {
    ++i_;
    c = ws();
    if (c == ']') return std::unexpected(peek_err(text::trailing_comma));
    if (c < 0) return std::unexpected(peek_err(text::eof_value));
    return true;
  }
  return std::unexpected(peek_err(text::expected_list_comma_or_end));
}

// Reads up to the opening quote of the next key (consumed), or the closing brace (consumed,
// false): the separators and their faults are the same for text and numeric keys.
std::expected<bool, Error> PullReader::open_key() {
  // The opening quote is consumed before returning true, so the caller's scan starts inside the
  // key.
  int c = ws();
  if (c < 0) return std::unexpected(peek_err(text::eof_object));
  Frame& f = frames_[depth_ - 1];
  if (c == '}') {
    ++i_;
    --depth_;
    return false;
  }
  if (f.first) {
    f.first = false;
    if (c != '"') return std::unexpected(peek_err(text::key_must_be_string));
  } else if (c == ',') {
    ++i_;
    c = ws();
    if (c == '}') return std::unexpected(peek_err(text::trailing_comma));
    if (c < 0) return std::unexpected(peek_err(text::eof_value));
    if (c != '"') return std::unexpected(peek_err(text::key_must_be_string));
  } else {
    return std::unexpected(peek_err(text::expected_object_comma_or_end));
  }
  ++i_;
  return true;
}

std::expected<std::optional<std::string_view>, Error> PullReader::next_key() {
  return next_key_impl(true);
}

// The key's text must be exactly one number filling the quotes: "12" gives U64 12, while "1x"
// stops at x and fails with expected_double_quote.
std::expected<std::optional<Number>, Error> PullReader::next_number_key() {
  auto more = open_key();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<Number>{};
  if (i_ >= n_ || (p_[i_] != '-' && !is_digit(p_[i_]))) return std::unexpected(err(text::expected_numeric_key));
  Number n;
  if (auto e = scan_number(&n); !e) return std::unexpected(std::move(e.error()));
  if (i_ >= n_ || p_[i_] != '"') return std::unexpected(peek_err(text::expected_double_quote));
  ++i_;
  colon_pending_ = true;
  return std::optional<Number>{n};
}

// skip_value passes decode false, so keys are checked but never copied into scratch_.
std::expected<std::optional<std::string_view>, Error> PullReader::next_key_impl(bool decode) {
  auto more = open_key();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<std::string_view>{};
  auto key = scan_string(decode);
  if (!key) return std::unexpected(std::move(key.error()));
  colon_pending_ = true;
  return std::optional<std::string_view>{*key};
}

std::expected<std::uint16_t, Error> PullReader::hex4() {
  // On short input i_ is moved to the end, so the fault is placed at the end of the text.
  if (n_ - i_ < 4) {
    i_ = n_;
    return std::unexpected(err(text::eof_string));
  }
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(p_[i_++]);
    if (h < 0) return std::unexpected(err(text::invalid_escape));
    v = (v << 4) | static_cast<unsigned>(h);
  }
  return static_cast<std::uint16_t>(v);
}

// Runs after the backslash is consumed. With decode false the escape and any surrogate pairing are
// still checked, but nothing is written.
std::expected<void, Error> PullReader::scan_escape(bool decode) {
  if (i_ >= n_) return std::unexpected(err(text::eof_string));
  char c = p_[i_++];
  char out;
  switch (c) {
    case '"': out = '"'; break;
    case '\\': out = '\\'; break;
    case '/': out = '/'; break;
    case 'b': out = '\b'; break;
    case 'f': out = '\f'; break;
    case 'n': out = '\n'; break;
    case 'r': out = '\r'; break;
    case 't': out = '\t'; break;
    case 'u': {
      auto h = hex4();
      if (!h) return std::unexpected(std::move(h.error()));
      std::uint32_t u = *h;
      // A value from DC00 to DFFF with no leading surrogate before it is refused.
      if (u >= 0xDC00 && u <= 0xDFFF) return std::unexpected(err(text::lone_leading_surrogate));
      if (u < 0xD800 || u > 0xDBFF) {
        if (decode) utf8::push(scratch_, u);
        return {};
      }
      // A leading surrogate must be followed by the escape of a trailing one.
      if (i_ >= n_) return std::unexpected(err(text::eof_string));
      if (p_[i_++] != '\\') return std::unexpected(err(text::unexpected_end_of_hex_escape));
      if (i_ >= n_) return std::unexpected(err(text::eof_string));
      if (p_[i_++] != 'u') return std::unexpected(err(text::unexpected_end_of_hex_escape));
      auto h2 = hex4();
      if (!h2) return std::unexpected(std::move(h2.error()));
      std::uint32_t u2 = *h2;
      if (u2 < 0xDC00 || u2 > 0xDFFF) return std::unexpected(err(text::lone_leading_surrogate));
      if (decode) utf8::push(scratch_, (((u - 0xD800) << 10) | (u2 - 0xDC00)) + 0x10000);
      return {};
    }
    default: return std::unexpected(err(text::invalid_escape));
  }
  if (decode) scratch_.push_back(out);
  return {};
}

// copied becomes true at the first escape. From then on, each plain segment between escapes is
// appended to scratch_ along with the decoded escapes.
std::expected<std::string_view, Error> PullReader::scan_string(bool decode) {
  const std::size_t start = i_;
  std::size_t seg = i_;
  bool copied = false;
  bool bad_utf8 = false;
  // An OR of every byte read, including bytes past the stop. It only decides whether the exact
  // segment is passed to utf8::valid.
  std::uint64_t high = 0;
  if (decode) scratch_.clear();
  for (;;) {
    std::size_t words = 0;
    while (n_ - i_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_ + i_, 8);
      high |= w;
      std::uint64_t stops = string_stops(w);
      if (stops) {
        // The lowest flagged lane is the first byte loaded, and dividing its bit index by 8 gives
        // the stop's offset within the word.
        i_ += static_cast<std::size_t>(std::countr_zero(stops)) / 8;
        goto found;
      }
      i_ += 8;
#ifdef QL_JSON_AVX2
      // A run past four words is a long one (a packed payload): the rest goes 32 bytes at a
      // time, and the word loop finds the stop that ends it.
      if (++words == 4 && kHasAvx2) i_ += plain_run_avx2(p_ + i_, n_ - i_, high);
#else
      (void)words;
#endif
    }
    // Fewer than eight bytes remain, so they are checked one at a time.
    while (i_ < n_) {
      unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) goto found;
      high |= c;
      ++i_;
    }
    // The text ended before the closing quote.
    return std::unexpected(err(text::eof_string));
  found:
    unsigned char c = static_cast<unsigned char>(p_[i_]);
    // Once bad_utf8 is set, no further segment is checked; the fault is reported only when the
    // closing quote is reached.
    if ((high & kHigh) && !bad_utf8) bad_utf8 = !utf8::valid(std::string_view(p_ + seg, i_ - seg));
    high = 0;
    if (c == '"') {
      if (decode && copied) scratch_.append(p_ + seg, i_ - seg);
      ++i_;
      if (bad_utf8) return std::unexpected(err(text::invalid_unicode));
      if (decode && copied) return std::string_view(scratch_);
      // The returned view leaves out both quotes.
      return std::string_view(p_ + start, i_ - 1 - start);
    }
    if (c == '\\') {
      if (decode) {
        scratch_.append(p_ + seg, i_ - seg);
        copied = true;
      }
      ++i_;
      if (auto e = scan_escape(decode); !e) return std::unexpected(std::move(e.error()));
      seg = i_;
      continue;
    }
    // i_ is moved past the control byte before the fault is built.
    ++i_;
    return std::unexpected(err(text::control_character));
  }
}

std::expected<void, Error> PullReader::scan_number(Number* value) {
  // The common short literals first (also when the value is not wanted: skipping a document
  // is mostly skipping its numbers).
  if (scan_plain_number(value)) return {};
  // One pass: the grammar with the reader's fault positions, and on the way the digits as one
  // 64-bit mantissa, exact while there are at most 19 of them, so that most literals convert
  // without a second look at the text.
  const std::size_t start = i_;
  bool negative = false;
  if (p_[i_] == '-') {
    negative = true;
    ++i_;
  }
  if (i_ >= n_) return std::unexpected(err(text::eof_value));
  char c = p_[i_++];
  const std::size_t int_start = i_ - 1;
  std::uint64_t mantissa = 0;
  if (c == '0') {
    // A leading zero followed by a digit, as in "01", is refused.
    if (i_ < n_ && is_digit(p_[i_])) return std::unexpected(peek_err(text::invalid_number));
  } else if (c >= '1' && c <= '9') {
    mantissa = static_cast<std::uint64_t>(c - '0');
    while (i_ < n_ && is_digit(p_[i_])) mantissa = mantissa * 10 + static_cast<std::uint64_t>(p_[i_++] - '0');
  } else {
    return std::unexpected(err(text::invalid_number));
  }
  // int_start is the first digit, after any sign, so "-123" has three integer digits.
  const std::size_t int_digits = i_ - int_start;
  std::size_t frac_digits = 0;
  bool is_float = false;
  if (i_ < n_ && p_[i_] == '.') {
    is_float = true;
    ++i_;
    if (i_ >= n_) return std::unexpected(peek_err(text::eof_value));
    if (!is_digit(p_[i_])) return std::unexpected(peek_err(text::invalid_number));
    const std::size_t frac_start = i_;
    while (i_ < n_ && is_digit(p_[i_])) mantissa = mantissa * 10 + static_cast<std::uint64_t>(p_[i_++] - '0');
    frac_digits = i_ - frac_start;
  }
  std::int64_t exponent = 0;
  bool underflow_to_zero = false;
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    is_float = true;
    const std::size_t mantissa_end = i_;
    ++i_;
    bool positive_exp = true;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) positive_exp = p_[i_++] == '+';
    if (i_ >= n_) return std::unexpected(err(text::eof_value));
    char d = p_[i_++];
    if (!is_digit(d)) return std::unexpected(err(text::invalid_number));
    std::int64_t e = d - '0';
    while (i_ < n_ && is_digit(p_[i_])) {
      e = e * 10 + (p_[i_++] - '0');
      // For an exponent past 2^31-1 only the digits matter: "0.0e99999999999" and "1e-99999999999"
      // become zero, while "1e99999999999" is out of range.
      if (e > 2147483647) {
        // An exponent beyond 32 bits: zero when the digits are all zero or the exponent is
        // negative, otherwise out of range at once.
        bool zero = true;
        // The loop covers the integer and fraction digits and the '.'; only a digit from 1 to 9
        // counts as nonzero.
        for (std::size_t k = int_start; k < mantissa_end; ++k)
          if (p_[k] >= '1' && p_[k] <= '9') zero = false;
        if (!zero && positive_exp) return std::unexpected(err(text::number_out_of_range));
        while (i_ < n_ && is_digit(p_[i_])) ++i_;
        underflow_to_zero = true;
        break;
      }
    }
    exponent = positive_exp ? e : -e;
  }

  if (!is_float) {
    std::uint64_t mag = mantissa;
    // Every 19-digit number is below 2^64; a 20-digit number may not be.
    bool fits = int_digits <= 19;
    if (int_digits == 20) {
      // One digit more than always fits: recount with overflow checks.
      mag = 0;
      fits = true;
      // With the exact check, 18446744073709551615 fits and 18446744073709551616 does not.
      for (std::size_t k = int_start; k < i_ && fits; ++k) {
        std::uint64_t digit = static_cast<std::uint64_t>(p_[k] - '0');
        fits = mag <= (UINT64_MAX - digit) / 10;
        mag = mag * 10 + digit;
      }
    }
    if (fits) {
      if (!value) return {};
      if (!negative) {
        value->kind = NumberKind::U64;
        value->u = mag;
      } else if (mag == 0) {
        value->kind = NumberKind::F64;
        value->f = -0.0;
      } else if (mag <= (std::uint64_t{1} << 63)) {
        value->kind = NumberKind::I64;
        value->i = static_cast<std::int64_t>(0 - mag);
      } else {
        value->kind = NumberKind::F64;
        value->f = -static_cast<double>(mag);
      }
      return {};
    }
    // Integer literals beyond 64 bits become doubles; only a very long one can overflow.
    if (!value && (options_.numbers == Numbers::GrammarOnly || int_digits <= 308)) return {};
  } else if (!value) {
    if (options_.numbers == Numbers::GrammarOnly || underflow_to_zero) return {};
    // An exponent at or below zero cannot overflow 308 integer digits, and otherwise int_digits
    // plus the exponent bounds the magnitude. Past either bound the full conversion runs only to
    // detect overflow.
    if (exponent <= 0 ? int_digits <= 308 : static_cast<std::int64_t>(int_digits) + exponent <= 308) return {};
  }

  double d = 0.0;
  // For "12.5e3" the mantissa is 125, frac_digits is 1 and the exponent is 3, so e10 is 2 and d is
  // 125 * 100 = 12500.
  const std::int64_t e10 = exponent - static_cast<std::int64_t>(frac_digits);
  if (underflow_to_zero) {
    d = negative ? -0.0 : 0.0;
  } else if (int_digits + frac_digits <= 19 && mantissa <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
    // The digits are exact in the mantissa and both operands are exact doubles, so one IEEE
    // multiplication or division rounds correctly.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    d = static_cast<double>(mantissa);
    d = e10 < 0 ? d / kPow10[-e10] : d * kPow10[e10];
    if (negative) d = -d;
  } else {
    // The whole literal, sign included, is parsed again; a result that rounds to infinity is
    // refused.
    fast_float::from_chars(p_ + start, p_ + i_, d);
    if (std::isinf(d)) return std::unexpected(err(text::number_out_of_range));
  }
  if (value) {
    value->kind = NumberKind::F64;
    value->f = d;
  }
  return {};
}

// Iterative: base is the depth on entry, and the loop stops once every container this call opened
// has closed again. Nesting is therefore bounded by kMaxDepth rather than by the call stack.
std::expected<void, Error> PullReader::skip_value() {
  const int base = depth_;
  for (;;) {
    auto c = value_start();
    if (!c) return std::unexpected(std::move(c.error()));
    switch (*c) {
      case 'n':
        ++i_;
        if (auto e = ident("ull"); !e) return e;
        break;
      case 't':
        ++i_;
        if (auto e = ident("rue"); !e) return e;
        break;
      case 'f':
        ++i_;
        if (auto e = ident("alse"); !e) return e;
        break;
      case '"': {
        ++i_;
        auto s = scan_string(false);
        if (!s) return std::unexpected(std::move(s.error()));
        break;
      }
      case '[':
        if (auto e = open(false); !e) return e;
        break;
      case '{':
        if (auto e = open(true); !e) return e;
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (auto e = scan_number(nullptr); !e) return e;
        break;
      default: return std::unexpected(peek_err(text::expected_value));
    }
    // Move to the next value to read, closing finished containers on the way.
    for (;;) {
      // A scalar at the entry depth returns at once.
      if (depth_ == base) return {};
      if (frames_[depth_ - 1].object) {
        auto k = next_key_impl(false);
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k) break;
      } else {
        // Runs of plain numbers (always grammatical and finite) are passed over in the fast loop.
        if (n_ - i_ > kRunWindow + kRunSlack && !frames_[depth_ - 1].first) {
          auto none = [](const Number&) {};
          number_run<false>(none);
        }
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) break;
      }
    }
  }
}

// The slice starts at the value's first byte, after any pending colon and whitespace, and ends
// right after its last byte, without trailing whitespace.
std::expected<std::string_view, Error> PullReader::raw_value() {
  auto c = value_start();
  if (!c) return std::unexpected(std::move(c.error()));
  const std::size_t start = i_;
  if (auto e = skip_value(); !e) return std::unexpected(std::move(e.error()));
  return std::string_view(p_ + start, i_ - start);
}

std::expected<void, Error> PullReader::finish() {
  // Only whitespace may follow the value.
  if (ws() >= 0) return std::unexpected(peek_err(text::trailing_characters));
  return {};
}

Error PullReader::error_in_container(std::string description) {
  int c = ws();
  // When the next byte closes the current container, it is consumed and the frame popped before
  // the fault is built.
  if (depth_ > 0) {
    char closer = frames_[depth_ - 1].object ? '}' : ']';
    if (c == closer) {
      ++i_;
      --depth_;
    }
  }
  return err(description);
}

// A scalar is consumed so that the message can show what was found; for an array or object nothing
// is consumed. A fault met while reading the value is returned in place of the type fault.
Error PullReader::invalid_type(std::string_view expected) {
  auto k = peek();
  if (!k) return std::move(k.error());
  Unexpected found;
  switch (*k) {
    case Next::Null:
      ++i_;
      if (auto e = ident("ull"); !e) return std::move(e.error());
      found = Unexpected::null();
      break;
    case Next::Bool: {
      bool v = p_[i_++] == 't';
      if (auto e = ident(v ? "rue" : "alse"); !e) return std::move(e.error());
      found = Unexpected::boolean(v);
      break;
    }
    case Next::Number: {
      Number n;
      if (auto e = scan_number(&n); !e) return std::move(e.error());
      found = Unexpected::number(n);
      break;
    }
    case Next::String: {
      ++i_;
      auto s = scan_string(true);
      if (!s) return std::move(s.error());
      found = Unexpected::string(*s);
      break;
    }
    case Next::Array: found = Unexpected::sequence(); break;
    case Next::Object: found = Unexpected::map(); break;
  }
  return err(invalid_type_text(found, expected));
}

std::expected<void, Error> scan(std::string_view text) {
  // GrammarOnly skips converting numbers, so range faults are not reported here, unlike validate,
  // which uses the reader's default options.
  PullReader r(text, PullOptions{Numbers::GrammarOnly});
  if (auto e = r.skip_value(); !e) return e;
  return r.finish();
}

std::expected<void, Error> validate(std::string_view text) {
  PullReader r(text);
  if (auto e = r.skip_value(); !e) return e;
  return r.finish();
}

}  // namespace ql_base::json
