#include "ql_base/base64/base64.hpp"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QL_BASE64_AVX2 1
#endif

namespace ql_base::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encoding works twelve bits at a time: one lookup yields two output characters.
struct EncodeTable {
  std::array<char, 2 * 4096> pairs{};
  constexpr EncodeTable() {
    for (int v = 0; v < 4096; ++v) {
      pairs[2 * v] = kAlphabet[v >> 6];
      pairs[2 * v + 1] = kAlphabet[v & 63];
    }
  }
};
constexpr EncodeTable kEncode{};

// Decoding: one table per position in a quad, each holding its symbol's six bits already moved
// to where they land in the three output bytes (byte 0 in the low eight bits). OR-ing the four
// lookups yields the three bytes; a byte outside the alphabet sets bit 24, which survives the OR,
// so a whole quad (or several) is checked with one test instead of one branch per byte.
constexpr std::uint32_t kBad = 0x01000000u;

constexpr int symbol_value(unsigned c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct DecodeTables {
  std::array<std::uint32_t, 256> d0{}, d1{}, d2{}, d3{};
  constexpr DecodeTables() {
    for (unsigned c = 0; c < 256; ++c) {
      const int s = symbol_value(c);
      if (s < 0) {
        d0[c] = d1[c] = d2[c] = d3[c] = kBad;
        continue;
      }
      const auto v = static_cast<std::uint32_t>(s);
      d0[c] = v << 2;                                // byte 0, bits 7..2
      d1[c] = (v >> 4) | ((v & 15u) << 12);          // byte 0, bits 1..0; byte 1, bits 7..4
      d2[c] = ((v >> 2) << 8) | ((v & 3u) << 22);    // byte 1, bits 3..0; byte 2, bits 7..6
      d3[c] = v << 16;                               // byte 2, bits 5..0
    }
  }
};
constexpr DecodeTables kDecode{};

inline std::uint32_t quad(const unsigned char* s) noexcept {
  return kDecode.d0[s[0]] | kDecode.d1[s[1]] | kDecode.d2[s[2]] | kDecode.d3[s[3]];
}

// Writes the three bytes of a decoded quad. On little-endian hosts this is one 4-byte store;
// the caller guarantees one byte of slack after the three.
inline void store4(std::uint8_t* out, std::uint32_t x) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &x, 4);
  } else {
    out[0] = static_cast<std::uint8_t>(x);
    out[1] = static_cast<std::uint8_t>(x >> 8);
    out[2] = static_cast<std::uint8_t>(x >> 16);
  }
}

// The first byte of a quad that is not a symbol (the quad is known to hold one).
Fault first_bad_symbol(const unsigned char* s, std::size_t offset) noexcept {
  for (std::size_t i = 0; i < 4; ++i)
    if (symbol_value(s[i]) < 0) return Fault::invalid_symbol(s[i], offset + i);
  return Fault::invalid_symbol(s[3], offset + 3);  // unreachable for a quad with kBad set
}

std::string dec(std::uint64_t v) { return std::to_string(v); }

#ifdef QL_BASE64_AVX2
// 24 input bytes to 32 symbols per step with AVX2: each 128-bit lane takes 12 bytes, spreads
// every 3-byte group over a 32-bit word, cuts it into four 6-bit indices with two multiplies,
// and maps the indices to ASCII by adding a per-range offset picked with one byte shuffle.
// Returns how many input bytes it consumed (a multiple of 24); the scalar loop does the rest.
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* in, std::size_t n, char* out) noexcept {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  // Two 16-byte loads at i and i + 12 read up to i + 28.
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_shuffle_epi8(v, spread);
    // Each 32-bit word now holds bytes [b a c b] of the group a b c; pull out the four indices.
    const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(t1, t3);
    // 0..25 -> 13 ('A'), 26..51 -> 0 ('a' - 26), 52..61 -> 1..10 ('0' - 52), 62 -> 11, 63 -> 12.
    __m256i sel = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    sel = _mm256_or_si256(sel, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i ascii = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, sel), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), ascii);
  }
  return i;
}

// 32 symbols to 24 bytes per step with AVX2. Validation classifies each byte by its two nibbles
// (one shuffle each, a byte is in the alphabet when the two classes share no bit); the same high
// nibble picks the offset that turns a symbol into its 6-bit value. Two multiply-adds merge the
// values into 3-byte groups, which a shuffle and a permute make contiguous. Returns the number
// of quads decoded; it stops before a block holding any non-alphabet byte and leaves that block,
// and the last quads, to the scalar loop, which reports the exact fault. Writes 32 bytes per
// step, so the caller keeps 8 bytes of room beyond the 24 decoded.
__attribute__((target("avx2"))) std::size_t decode_avx2(const unsigned char* s, std::size_t quads,
                                                         std::uint8_t* out) noexcept {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A,  //
                                          0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10,  //
                                          0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack_lane = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                             2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t q = 0;
  // 8 quads per step; 3 more quads must follow so the 32-byte store stays inside the output.
  for (; q + 11 <= quads; q += 8, s += 32, out += 24) {
    const __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(str, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i eq_2f = _mm256_cmpeq_epi8(str, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    const __m256i values = _mm256_add_epi8(str, roll);
    const __m256i ab_bc = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    __m256i packed = _mm256_madd_epi16(ab_bc, _mm256_set1_epi32(0x00011000));
    packed = _mm256_shuffle_epi8(packed, pack_lane);
    packed = _mm256_permutevar8x32_epi32(packed, pack_lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
  }
  return q;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

std::string Fault::message() const {
  switch (kind) {
    case Kind::InvalidSymbol:
      return "Invalid symbol " + dec(symbol) + ", offset " + dec(offset) + ".";
    case Kind::InvalidLength:
      return "Invalid input length: " + dec(length);
    case Kind::InvalidLastSymbol:
      return "Invalid last symbol " + dec(symbol) + ", offset " + dec(offset) + ".";
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return {};
}

std::expected<Layout, Fault> layout(std::string_view text) noexcept {
  const std::size_t n = text.size();
  if (n % 4 != 0) return std::unexpected(Fault::invalid_length(n));
  std::size_t pad = 0;
  while (pad < n && pad < 3 && text[n - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::unexpected(Fault::invalid_padding());
  return Layout{n / 4 * 3 - pad, pad};
}

std::expected<void, Fault> decode_into(std::string_view text, std::uint8_t* out) noexcept {
  const auto shape = layout(text);
  if (!shape) return std::unexpected(shape.error());
  const std::size_t n = text.size();
  if (n == 0) return {};

  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t body_quads = n / 4 - 1;  // every quad but the last decodes to 3 full bytes
  std::size_t q = 0;
  std::uint8_t* o = out;
#ifdef QL_BASE64_AVX2
  if (kHasAvx2) {
    q = decode_avx2(s, body_quads, o);
    s += 4 * q;
    o += 3 * q;
  }
#endif

  // Four quads per step with a single validity test; the last quad yields at least one byte,
  // so the 4-byte stores of the body never pass the end of `out`.
  while (q + 4 <= body_quads) {
    const std::uint32_t a = quad(s), b = quad(s + 4), c = quad(s + 8), d = quad(s + 12);
    if ((a | b | c | d) & kBad) break;
    store4(o, a);
    store4(o + 3, b);
    store4(o + 6, c);
    store4(o + 9, d);
    s += 16;
    o += 12;
    q += 4;
  }
  for (; q < body_quads; ++q) {
    const std::uint32_t x = quad(s);
    if (x & kBad) [[unlikely]]
      return std::unexpected(first_bad_symbol(s, q * 4));
    store4(o, x);
    s += 4;
    o += 3;
  }

  // The last quad: 4 - padding symbols, then the padding already counted by layout().
  const std::size_t base = q * 4;
  const std::size_t symbols = 4 - shape->padding;
  int v[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < symbols; ++i) {
    v[i] = symbol_value(s[i]);
    if (v[i] < 0) return std::unexpected(Fault::invalid_symbol(s[i], base + i));
  }
  // Bits of the final symbol that fall beyond the last byte must be zero, or two texts would
  // decode to the same bytes.
  if (shape->padding == 1 && (v[2] & 3) != 0)
    return std::unexpected(Fault::invalid_last_symbol(s[2], base + 2));
  if (shape->padding == 2 && (v[1] & 15) != 0)
    return std::unexpected(Fault::invalid_last_symbol(s[1], base + 1));

  const std::uint32_t x = static_cast<std::uint32_t>((v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3]);
  o[0] = static_cast<std::uint8_t>(x >> 16);
  if (symbols >= 3) o[1] = static_cast<std::uint8_t>(x >> 8);
  if (symbols == 4) o[2] = static_cast<std::uint8_t>(x);
  return {};
}

void encode_into(std::span<const std::uint8_t> bytes, char* out) noexcept {
  const std::uint8_t* in = bytes.data();
  const std::size_t n = bytes.size();
  const char* pairs = kEncode.pairs.data();
  std::size_t i = 0;
#ifdef QL_BASE64_AVX2
  if (kHasAvx2 && n >= 28) {
    i = encode_avx2(in, n, out);
    out += i / 3 * 4;
  }
#endif

  // Six input bytes per step, read as one 64-bit big-endian word (two bytes of look-ahead),
  // written as four two-character pairs.
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    std::memcpy(out + 0, pairs + 2 * ((w >> 52) & 0xfff), 2);
    std::memcpy(out + 2, pairs + 2 * ((w >> 40) & 0xfff), 2);
    std::memcpy(out + 4, pairs + 2 * ((w >> 28) & 0xfff), 2);
    std::memcpy(out + 6, pairs + 2 * ((w >> 16) & 0xfff), 2);
    i += 6;
    out += 8;
  }
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t w = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, pairs + 2 * (w >> 12), 2);
    std::memcpy(out + 2, pairs + 2 * (w & 0xfff), 2);
    out += 4;
  }
  const std::size_t rest = n - i;
  if (rest == 1) {
    const unsigned b0 = in[i];
    out[0] = kAlphabet[b0 >> 2];
    out[1] = kAlphabet[(b0 & 3u) << 4];
    out[2] = '=';
    out[3] = '=';
  } else if (rest == 2) {
    const unsigned b0 = in[i], b1 = in[i + 1];
    out[0] = kAlphabet[b0 >> 2];
    out[1] = kAlphabet[((b0 & 3u) << 4) | (b1 >> 4)];
    out[2] = kAlphabet[(b1 & 15u) << 2];
    out[3] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out(encoded_size(bytes.size()), '\0');
  encode_into(bytes, out.data());
  return out;
}

}  // namespace ql_base::base64
