/*
 * Checks a surface frame's value, cell-area and triangle sections by reading elements in place
 * from their payloads. validate_numeric checks the element count, dtype, divisor and bitmap shape,
 * then scans every cell against its validity bit, splitting large columns into chunks that run on
 * the parallel pool. enforce_disabled_frames and validate_triangles walk the FrameSpan list in
 * step with the cell index. The small helpers in the anonymous namespace (bitmap sizing, bit
 * lookup, the zero test and the per-dtype finiteness tests) are shared across the three checks.
 * Each fault becomes one of four errors: contract mismatch, invalid validity, non-finite, or
 * non-canonical missing.
 */
#include "ql_geo/binary_result/surface_checks.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ql_base/parallel/parallel.hpp"

#include "ql_base/le/le.hpp"
#include "ql_geo/binary_result/surface_helpers.hpp"

namespace ql_geo::binary_result::surface_checks {

namespace {

using binary_frame::Dtype;
using ql_base::le::load;

// Rounds up to whole bytes: 13 cells give 1 + 1 = 2 bytes, 16 cells give exactly 2, and 0 cells
// give 0.
constexpr std::uint64_t bitmap_bytes(std::uint64_t cells) noexcept { return cells / 8 + (cells % 8 != 0); }

// Cell i sits in byte i/8 at bit i%8, least significant bit first; for example, cell 10 is bit 2
// of byte 1.
bool bit(const char* bitmap, std::uint64_t i) noexcept {
  return (static_cast<unsigned char>(bitmap[i >> 3]) >> (i & 7)) & 1U;
}

// The bitmap holds exactly ceil(cells/8) bytes, declared and actual, and no bit past the last cell.
bool bitmap_ok(const FrameSection& s, std::uint64_t cells) noexcept {
  const std::uint64_t n = bitmap_bytes(cells);
  // Both the declared count and the real payload length must match, so any later bit lookup for a
  // cell below `cells` stays inside the payload.
  if (s.dtype != Dtype::U8 || s.element_count != n || s.payload.size() != n) return false;
  // With 13 cells the last byte holds cells 8..12 in bits 0..4, so shifting it right by 5 must
  // leave zero. When cells is a multiple of 8, including 0, this is skipped, so byte n - 1 is
  // never read when n is 0.
  if (cells % 8 != 0) {
    const unsigned last = static_cast<unsigned char>(s.payload[n - 1]);
    if (last >> (cells % 8)) return false;
  }
  return true;
}

bool all_zero(const char* p, std::size_t n) noexcept {
  // ORs the bytes eight at a time into one accumulator, using memcpy so no aligned load is needed,
  // then ORs the leftover 0..7 bytes one by one; any nonzero byte leaves acc nonzero.
  std::uint64_t acc = 0;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + k, 8);
    acc |= w;
  }
  for (; k < n; ++k) acc |= static_cast<unsigned char>(p[k]);
  return acc == 0;
}

// A scan returns this small code rather than an error, so chunk results can be stored and compared
// before any error is built.
enum class Fault { None, NonFinite, NonCanonical };

// One pass over the cells of an S-byte element kind: a present value must be finite, a missing
// one all zero. Eight cells per bitmap byte; the common all-present and all-missing bytes take
// a branch-free inner loop.
template <std::size_t S, class Finite>
Fault scan_cells(const char* values, const char* bitmap, std::uint64_t cells, Finite finite) noexcept {
  // Whole bitmap bytes cover cells 0..whole*8; the remaining cells%8 cells are handled by the tail
  // loop.
  const std::uint64_t whole = cells / 8;
  for (std::uint64_t b = 0; b < whole; ++b) {
    const unsigned m = static_cast<unsigned char>(bitmap[b]);
    const char* v = values + b * 8 * S;
    // All eight cells are present: their finiteness results are ANDed without branching, and since
    // a present cell can only be non-finite, the fault kind does not depend on which of the eight
    // failed.
    if (m == 0xFF) {
      bool ok = true;
      for (int k = 0; k < 8; ++k) ok &= finite(v + k * S);
      if (!ok) return Fault::NonFinite;
    } else if (m == 0) {
      if (!all_zero(v, 8 * S)) return Fault::NonCanonical;
    } else {
      // In a mixed byte the cells are tested in order, so the first bad cell decides whether the
      // fault is NonFinite or NonCanonical.
      for (int k = 0; k < 8; ++k) {
        if ((m >> k) & 1U) {
          if (!finite(v + k * S)) return Fault::NonFinite;
        } else if (!all_zero(v + k * S, S)) {
          return Fault::NonCanonical;
        }
      }
    }
  }
  // For 13 cells, whole is 1, so this loop checks cells 8..12 one bit at a time.
  for (std::uint64_t i = whole * 8; i < cells; ++i) {
    if (bit(bitmap, i)) {
      if (!finite(values + i * S)) return Fault::NonFinite;
    } else if (!all_zero(values + i * S, S)) {
      return Fault::NonCanonical;
    }
  }
  return Fault::None;
}

// Function objects rather than functions, so that each scan inlines its test.
constexpr auto finite_f16 = [](const char* p) noexcept { return (load<std::uint16_t>(p) & 0x7C00U) != 0x7C00U; };
constexpr auto finite_f32 = [](const char* p) noexcept {
  return (load<std::uint32_t>(p) & 0x7F800000U) != 0x7F800000U;
};
constexpr auto finite_f64 = [](const char* p) noexcept {
  return (load<std::uint64_t>(p) & 0x7FF0000000000000ULL) != 0x7FF0000000000000ULL;
};
// Integers have no infinity or NaN, so for i16 only the all-zero rule for missing cells applies.
constexpr auto finite_i16 = [](const char*) noexcept { return true; };

}  // namespace

std::expected<void, BinaryResultError> validate_numeric(const FrameSection& values, const FrameSection& validity,
                                                        std::uint64_t cells, std::optional<std::uint32_t> divisor,
                                                        bool allow_narrow) {
  if (values.element_count != cells) return std::unexpected(BinaryResultError::contract_mismatch());
  const Dtype d = values.dtype;
  // f32 and f64 are always accepted, i16 and f16 only when allow_narrow is set, and every other
  // dtype is refused.
  const bool narrow = d == Dtype::I16 || d == Dtype::F16;
  if (!(d == Dtype::F32 || d == Dtype::F64 || narrow) || (narrow && !allow_narrow))
    return std::unexpected(BinaryResultError::contract_mismatch());
  // The divisor must be present, in 1..=1000000, for i16 and absent for every other dtype.
  if (d == Dtype::I16) {
    if (!divisor || *divisor < 1 || *divisor > 1000000)
      return std::unexpected(BinaryResultError::metadata("i16 values require valueDivisor in 1..=1000000"));
  } else if (divisor) {
    return std::unexpected(BinaryResultError::metadata("valueDivisor is only valid for i16 values"));
  }
  // The bitmap is checked before any element is read, so every validity lookup in the scan is in
  // bounds.
  if (!bitmap_ok(validity, cells)) return std::unexpected(BinaryResultError::invalid_validity());
  // With zero cells, bitmap_ok has already required an empty bitmap, and there is nothing to scan.
  if (cells == 0) return {};
  // The container gave the section exactly count × size bytes; refuse anything else rather
  // than read past it.
  if (values.payload.size() / binary_frame::types::dtype_size(d) != cells ||
      values.payload.size() % binary_frame::types::dtype_size(d) != 0)
    return std::unexpected(BinaryResultError::contract_mismatch());

  const char* v = values.payload.data();
  const char* bits = validity.payload.data();
  const std::size_t size = binary_frame::types::dtype_size(d);
  // Cells [begin, end), begin on a bitmap byte.
  auto scan = [&](std::uint64_t begin, std::uint64_t end) {
    // begin is 0 or a multiple of kChunk (2^18, itself a multiple of 8), so begin/8 lands on a
    // whole bitmap byte and bit 0 of b is cell begin.
    const char* at = v + begin * size;
    const char* b = bits + begin / 8;
    // The dtype was already restricted to four kinds, so the default case is f64.
    switch (d) {
      case Dtype::F16: return scan_cells<2>(at, b, end - begin, finite_f16);
      case Dtype::I16: return scan_cells<2>(at, b, end - begin, finite_i16);
      case Dtype::F32: return scan_cells<4>(at, b, end - begin, finite_f32);
      default: return scan_cells<8>(at, b, end - begin, finite_f64);
    }
  };
  // Large columns are scanned in chunks on the pool; the fault of the lowest chunk is the one a
  // single pass would meet first.
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 18;
  Fault f = Fault::None;
  // Columns of up to 2 × 2^18 = 524288 cells are scanned on the calling thread.
  if (cells <= 2 * kChunk) {
    f = scan(0, cells);
  } else {
    // This is a ceiling division: 600000 cells give 3 chunks, and the last one covers cells
    // 524288..599999.
    const std::uint64_t chunks = (cells + kChunk - 1) / kChunk;
    // Each chunk writes only its own slot, so the workers share no written state.
    std::vector<Fault> faults(chunks, Fault::None);
    ql_base::parallel::for_each_index(chunks, [&](std::size_t c) {
      faults[c] = scan(c * kChunk, std::min(cells, (c + 1) * kChunk));
    });
    for (const Fault x : faults)
      if (x != Fault::None) {
        f = x;
        break;
      }
  }
  // NonFinite and NonCanonical are mapped to their errors only here, after the scan finishes.
  if (f == Fault::NonFinite) return std::unexpected(BinaryResultError::non_finite());
  if (f == Fault::NonCanonical) return std::unexpected(BinaryResultError::non_canonical_missing());
  return {};
}

// Only spans whose has_cell_area is false are checked; spans with cell areas are left to the
// numeric scan.
std::expected<void, BinaryResultError> enforce_disabled_frames(std::span<const FrameSpan> spans,
                                                               const FrameSection& values,
                                                               std::string_view validity_bytes) {
  const std::uint64_t size = binary_frame::types::dtype_size(values.dtype);
  for (const FrameSpan& s : spans) {
    if (s.has_cell_area) continue;
    for (std::uint64_t i = s.start; i < s.end; ++i) {
      // The index is bounds-checked against both the element count and the bitmap length before
      // its bit is read; a span running past either is reported as NonCanonicalMissing.
      if (i >= values.element_count || (i >> 3) >= validity_bytes.size() || bit(validity_bytes.data(), i))
        return std::unexpected(BinaryResultError::non_canonical_missing());
      // scalar_bytes passes on its own Bound or ContractMismatch error if the element's bytes fall
      // outside the payload.
      auto bytes = surface_helpers::scalar_bytes(values, i);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (!all_zero(bytes->data(), size)) return std::unexpected(BinaryResultError::non_canonical_missing());
    }
  }
  return {};
}

std::expected<void, BinaryResultError> validate_triangles(std::span<const FrameSpan> spans,
                                                          const FrameSection& offsets, const FrameSection& values,
                                                          const FrameSection& mask, std::uint64_t cells,
                                                          std::uint64_t max_triangle_values) {
  // cells == UINT64_MAX is refused first so that cells + 1 cannot wrap. The offsets must be u64
  // values, cells + 1 of them, with a payload of that many 8-byte words.
  if (cells == UINT64_MAX || offsets.dtype != Dtype::U64 || offsets.element_count != cells + 1 ||
      offsets.payload.size() / 8 != offsets.element_count)
    return std::unexpected(BinaryResultError::contract_mismatch());
  // The coordinate count is capped by the caller's limit before any coordinate or offset is
  // trusted.
  if (!(values.dtype == Dtype::F32 || values.dtype == Dtype::F64) || values.element_count > max_triangle_values)
    return std::unexpected(BinaryResultError::contract_mismatch());
  const std::uint64_t total = values.element_count;
  if (!bitmap_ok(mask, cells)) return std::unexpected(BinaryResultError::invalid_validity());
  const char* off = offsets.payload.data();
  // The first offset must be 0, so that cell 0's list starts at the first coordinate.
  if (offsets.element_count < 1 || load<std::uint64_t>(off) != 0)
    return std::unexpected(BinaryResultError::contract_mismatch());

  // si indexes spans and advances monotonically; s is the previous cell's end offset.
  std::size_t si = 0;
  std::uint64_t s = 0;
  for (std::uint64_t i = 0; i < cells; ++i) {
    while (si < spans.size() && i >= spans[si].end) ++si;
    // A cell takes the has_cell_tris flag of the first span whose end lies past it; a cell past
    // every span counts as having no triangles.
    const bool span_tris = si < spans.size() && spans[si].has_cell_tris;
    const std::uint64_t e = load<std::uint64_t>(off + 8 * (i + 1));
    // A cell's list runs from s to e. Offsets must not decrease, must stay within the coordinate
    // count, and must cover whole triangles of 9 values. For example, offsets 0, 9, 9, 27 give 1,
    // 0 and 2 triangles.
    if (e < s || e > total || (e - s) % 9 != 0) return std::unexpected(BinaryResultError::contract_mismatch());
    const bool m = bit(mask.payload.data(), i);
    // Inside a span with triangles, a non-empty list needs its mask bit set, and an empty list may
    // have either bit. Outside such spans, the list must be empty and the bit clear.
    if (span_tris) {
      if (e > s && !m) return std::unexpected(BinaryResultError::non_canonical_missing());
    } else if (e != s || m) {
      return std::unexpected(BinaryResultError::non_canonical_missing());
    }
    s = e;
  }
  // The final offset must equal the coordinate count, so that every coordinate belongs to some
  // cell.
  if (s != total) return std::unexpected(BinaryResultError::contract_mismatch());

  const std::uint64_t size = binary_frame::types::dtype_size(values.dtype);
  // The payload must hold at least `total` elements before the finiteness loop reads them.
  if (values.payload.size() / size < total) return std::unexpected(BinaryResultError::contract_mismatch());
  const char* v = values.payload.data();
  // Every coordinate must be finite; unlike values, triangles have no per-element missing state.
  if (values.dtype == Dtype::F32) {
    for (std::uint64_t k = 0; k < total; ++k)
      if (!finite_f32(v + 4 * k)) return std::unexpected(BinaryResultError::non_finite());
  } else {
    for (std::uint64_t k = 0; k < total; ++k)
      if (!finite_f64(v + 8 * k)) return std::unexpected(BinaryResultError::non_finite());
  }
  return {};
}

}  // namespace ql_geo::binary_result::surface_checks
