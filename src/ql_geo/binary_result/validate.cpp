/*
 * Implements the value and metadata checks shared by the binary result contracts.
 * `validate_numeric_sections` and `validate_categorical` check roles, dtypes and counts first,
 * then the validity bitmap with `bitmap_ok`, and only then scan the payloads. That order lets the
 * scans read elements and bitmap bytes without bounds checks. `check_values` sends each dtype to
 * `check_typed`, which tests raw bit patterns: a valid float must not have an all-ones exponent,
 * and a missing element must be all zero bits. Sections above one chunk are split and scanned on
 * the pool, and the first fault in element order wins.
 */
#include "ql_geo/binary_result/validate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "ql_base/parallel/parallel.hpp"

namespace ql_geo::binary_result::validate {
namespace {

// Upper bound of the i16 value divisor. The lower bound is 1.
constexpr std::uint32_t kMaxDivisor = 1000000;

// Elements per task when a value section is checked on the pool; a multiple of 8 so that every
// task starts on a bitmap byte.
constexpr std::uint64_t kChunk = std::uint64_t{1} << 18;

// Returns the index of the first fault in [begin, end), or end when there is none. begin must be a
// multiple of 8 so that element i + k maps to bit k of bitmap byte i / 8.
template <class W, W kExponent>
std::uint64_t first_fault_in(const char* values, const std::uint8_t* bits, std::uint64_t begin, std::uint64_t end) {
  std::uint64_t i = begin;
  while (i + 8 <= end) {
    // A run of bitmap bytes whose eight cells all hold values (the common case): only their
    // finiteness is left to check, in one flat pass the compiler vectorizes; the exact place is
    // searched for only when the run holds a fault.
    std::uint64_t run = i;
    while (run + 8 <= end && bits[run / 8] == 0xFFU) run += 8;
    // A zero kExponent means an integer dtype, where valid values cannot be faulty, so an
    // all-valid run is skipped without reading it.
    if (run > i) {
      if constexpr (kExponent != 0) {
        // The OR over the whole run has no early exit, which keeps the loop branch-free.
        unsigned any = 0;
        for (std::uint64_t j = i; j < run; ++j) {
          W w;
          std::memcpy(&w, values + j * sizeof(W), sizeof w);
          any |= (w & kExponent) == kExponent;
        }
        // The run is scanned a second time only when it holds a fault, to find the lowest faulty
        // index.
        if (any) {
          for (std::uint64_t j = i; j < run; ++j) {
            W w;
            std::memcpy(&w, values + j * sizeof(W), sizeof w);
            if ((w & kExponent) == kExponent) return j;
          }
        }
      }
      i = run;
      continue;
    }
    // Eight elements of one bitmap byte, folded into one fault mask.
    const unsigned mask = bits[i / 8];
    W w[8];
    std::memcpy(w, values + i * sizeof(W), sizeof w);
    unsigned bad = 0;
    for (unsigned k = 0; k < 8; ++k) {
      const unsigned valid = (mask >> k) & 1U;
      const unsigned non_finite = kExponent != 0 && (w[k] & kExponent) == kExponent;
      const unsigned non_zero = w[k] != 0;
      // A bit of `bad` is set for a valid non-finite value or a missing non-zero value. For
      // example, mask 0b11111101 with w[1] = 5 gives bad = 0b10, so i + 1 is returned.
      bad |= ((valid & non_finite) | (~valid & 1U & non_zero)) << k;
    }
    if (bad) return i + static_cast<unsigned>(std::countr_zero(bad));
    i += 8;
  }
  // The tail of fewer than 8 elements is tested bit by bit.
  for (; i < end; ++i) {
    const unsigned valid = (bits[i / 8] >> (i % 8)) & 1U;
    W w;
    std::memcpy(&w, values + i * sizeof(W), sizeof w);
    if (valid ? (kExponent != 0 && (w & kExponent) == kExponent) : w != 0) return i;
  }
  return end;
}

template <class W, W kExponent>
ValueFault check_typed(const char* values, const std::uint8_t* bits, std::uint64_t n) {
  std::uint64_t at = n;
  // Sections of at most one chunk are scanned directly on this thread.
  if (n <= kChunk) {
    at = first_fault_in<W, kExponent>(values, bits, 0, n);
  } else {
    // For example, n = 600000 gives 3 chunks: [0, 262144), [262144, 524288) and [524288, 600000).
    // Each chunk start is a multiple of 8.
    const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<std::uint64_t> first(chunks);
    ql_base::parallel::for_each_index(chunks, [&](std::size_t c) {
      const std::uint64_t begin = c * kChunk;
      const std::uint64_t end = std::min(n, begin + kChunk);
      first[c] = first_fault_in<W, kExponent>(values, bits, begin, end);
    });
    // Chunks are visited in order, and a result other than the chunk's own end marks its first
    // fault. The earliest such chunk therefore holds the first fault overall.
    for (std::uint64_t c = 0; c < chunks; ++c)
      if (first[c] != std::min(n, (c + 1) * kChunk)) {
        at = first[c];
        break;
      }
  }
  if (at == n) return ValueFault::None;
  // The element's bit decides the kind: valid means non-finite, missing means a non-zero missing
  // value.
  return ((bits[at / 8] >> (at % 8)) & 1U) ? ValueFault::NonFinite : ValueFault::NonCanonicalMissing;
}

// U32 has a branch in `check_values` but is not accepted as a numeric value dtype here.
bool numeric_value_dtype(Dtype d) noexcept {
  return d == Dtype::F32 || d == Dtype::F64 || d == Dtype::I16 || d == Dtype::F16;
}

// Reads u32 element i, byte-swapping on big-endian hosts so the value matches little-endian byte
// order.
std::uint64_t u32_at(std::string_view bytes, std::uint64_t i) noexcept {
  std::uint32_t w;
  std::memcpy(&w, bytes.data() + i * 4, 4);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

}  // namespace

// Switching on the length first means each key is compared only with the reserved names of that
// length.
bool is_reserved_name(std::string_view key) noexcept {
  switch (key.size()) {
    case 4: return key == "data" || key == "root";
    case 5: return key == "value" || key == "shape";
    case 6: return key == "output" || key == "values" || key == "length";
    case 7: return key == "surface";
    case 8: return key == "surfaces" || key == "validity";
    case 10: return key == "output_bin" || key == "values_bin" || key == "dictionary";
    case 13: return key == "schemaVersion";
    case 16:
      return key == "output_bin_dtype" || key == "output_bin_shape" || key == "values_bin_dtype" ||
             key == "values_bin_shape";
    case 19: return key == "output_bin_encoding" || key == "values_bin_encoding";
    default: return false;
  }
}

std::expected<void, BinaryResultError> check_attributes(const ql_base::json::Object& attributes) {
  for (const auto& m : attributes)
    if (is_reserved_name(m.key)) return std::unexpected(BinaryResultError::reserved_attribute());
  return {};
}

// For i16 the divisor must be present and within 1..=1000000, so 0 and 1000001 both fail. For
// every other dtype any divisor fails.
std::expected<void, BinaryResultError> validate_value_divisor(Dtype dtype, std::optional<std::uint32_t> divisor) {
  if (dtype == Dtype::I16) {
    if (!divisor || *divisor == 0 || *divisor > kMaxDivisor)
      return std::unexpected(BinaryResultError::metadata("i16 values require valueDivisor in 1..=1000000"));
    return {};
  }
  if (divisor) return std::unexpected(BinaryResultError::metadata("valueDivisor is only valid for i16 values"));
  return {};
}

// For example, n = 10 needs exactly 2 bytes, and bits 2..7 of the last byte must be zero. When n
// is a multiple of 8, including n = 0, there are no padding bits, so `back` is never called on an
// empty payload.
bool bitmap_ok(const FrameSection& validity, std::uint64_t n) noexcept {
  const std::uint64_t bytes = bitmap_bytes(n);
  if (validity.dtype != Dtype::U8 || validity.element_count != bytes || validity.payload.size() != bytes) return false;
  if (n % 8 != 0) {
    const auto last = static_cast<std::uint8_t>(validity.payload.back());
    if (last >> (n % 8)) return false;
  }
  return true;
}

ValueFault check_values(Dtype dtype, const char* values, const std::uint8_t* bits, std::uint64_t n) {
  switch (dtype) {
    case Dtype::F32: return check_typed<std::uint32_t, 0x7F800000U>(values, bits, n);
    case Dtype::F64: return check_typed<std::uint64_t, 0x7FF0000000000000ULL>(values, bits, n);
    case Dtype::F16: return check_typed<std::uint16_t, std::uint16_t{0x7C00}>(values, bits, n);
    case Dtype::I16: return check_typed<std::uint16_t, std::uint16_t{0}>(values, bits, n);
    case Dtype::U32: return check_typed<std::uint32_t, 0U>(values, bits, n);
    // Other dtypes have no value check and report no fault.
    default: return ValueFault::None;
  }
}

BinaryResultError fault_error(ValueFault fault) {
  return fault == ValueFault::NonFinite ? BinaryResultError::non_finite() : BinaryResultError::non_canonical_missing();
}

// Checks run in this order: contract, divisor, count bound, bitmap, values. The first failing step
// decides the error.
std::expected<void, BinaryResultError> validate_numeric_sections(const FrameSection& values,
                                                                 const FrameSection& validity, std::uint64_t count,
                                                                 std::optional<std::uint32_t> divisor) {
  if (values.role != 1 || !numeric_value_dtype(values.dtype) || values.element_count != count)
    return std::unexpected(BinaryResultError::contract_mismatch());
  if (auto e = validate_value_divisor(values.dtype, divisor); !e) return e;
  if (count > std::uint64_t{0xFFFFFFFFFFFFFFF8}) return std::unexpected(BinaryResultError::bound_exceeded());
  if (validity.role != 2 || !bitmap_ok(validity, count)) return std::unexpected(BinaryResultError::invalid_validity());
  const auto fault = check_values(values.dtype, values.payload.data(),
                                  reinterpret_cast<const std::uint8_t*>(validity.payload.data()), count);
  if (fault != ValueFault::None) return std::unexpected(fault_error(fault));
  return {};
}

std::expected<metadata::CategoricalGridMetadata, BinaryResultError> validate_categorical(
    std::string_view text, const std::pair<FrameSection, FrameSection>& sections, std::uint64_t max_cells) {
  auto md = metadata::read_categorical(text);
  if (!md) return std::unexpected(BinaryResultError::metadata(md.error().message()));
  // Only schema version 1 is accepted for categorical grids.
  if (md->schema_version != 1) return std::unexpected(BinaryResultError::metadata("schemaVersion must be 1"));
  if (auto e = check_attributes(md->attributes); !e) return std::unexpected(std::move(e.error()));
  std::uint64_t cells = 0;
  // A rows × columns product that overflows, or any product above max_cells, is bound_exceeded.
  if (__builtin_mul_overflow(md->rows, md->columns, &cells) || cells > max_cells)
    return std::unexpected(BinaryResultError::bound_exceeded());

  const auto& dictionary = md->dictionary;
  if (dictionary.empty()) return std::unexpected(BinaryResultError::invalid_dictionary());
  {
    std::unordered_set<std::string_view> entries;
    entries.reserve(dictionary.size());
    // Each dictionary entry must be non-empty and distinct. The set holds views into the
    // metadata's strings.
    for (const auto& entry : dictionary)
      if (entry.empty() || !entries.insert(entry).second) return std::unexpected(BinaryResultError::invalid_dictionary());
  }

  const auto& [codes, validity] = sections;
  if (codes.role != 1 || codes.dtype != Dtype::U32 || codes.element_count != cells)
    return std::unexpected(BinaryResultError::contract_mismatch());
  std::uint64_t code_bytes = 0;
  // The code byte length is checked for overflow before it is compared with the payload size.
  if (__builtin_mul_overflow(cells, std::uint64_t{4}, &code_bytes))
    return std::unexpected(BinaryResultError::bound_exceeded());
  if (codes.payload.size() != code_bytes) return std::unexpected(BinaryResultError::contract_mismatch());
  if (validity.role != 2 || !bitmap_ok(validity, cells)) return std::unexpected(BinaryResultError::invalid_validity());

  const auto* bits = reinterpret_cast<const std::uint8_t*>(validity.payload.data());
  const std::uint64_t size = dictionary.size();
  // A missing cell must hold code 0, and a valid cell must index the dictionary. For example, with
  // 3 entries code 3 is invalid_dictionary. The scan is serial and stops at the first failure.
  for (std::uint64_t i = 0; i < cells; ++i) {
    const std::uint64_t code = u32_at(codes.payload, i);
    if (!((bits[i / 8] >> (i % 8)) & 1U)) {
      if (code != 0) return std::unexpected(BinaryResultError::non_canonical_missing());
    } else if (code >= size) {
      return std::unexpected(BinaryResultError::invalid_dictionary());
    }
  }
  return std::move(*md);
}

}  // namespace ql_geo::binary_result::validate
