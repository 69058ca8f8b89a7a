/*
 * Implements the value-column rules: tag mapping, per-cell access, bulk widening to f64 for the
 * owned ValueColumn and the borrowed ValueBytes, concatenation and equality. Both classes send
 * bulk reads through the same four loops, each given a byte pointer to cell 0, so an owned vector
 * and a host's bytes convert in the same way. concat either appends raw cells when the kinds (and
 * the i16 divisors) agree, or widens every cell to f64. Once the joined output reaches 1 MiB, it
 * copies the columns in parallel on the shared pool.
 */
#include "ql_geo/surface_values/surface_values.hpp"

#include <cmath>
#include <limits>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_base/parallel/parallel.hpp"

namespace ql_geo::surface_values {

// load copies elements in native byte order, so a host's little-endian bytes only mean the
// intended numbers on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "value bytes are read as little-endian elements");

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Columns joined from this many bytes on are copied on the pool.
constexpr std::size_t kSpreadBytes = std::size_t{1} << 20;

// memcpy places no alignment demand on `p`, and borrowed host bytes may start at any offset.
template <class T>
T load(const char* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The conversion loops, one per kind, shared by owned and borrowed columns: `values` points at
// cell 0, `valid` at the bitmap (i16 only).
void widen_f16(const char* values, std::size_t start, std::size_t end, double* out) noexcept {
  // `out` receives end - start elements starting at out[0], not at out[start].
  for (std::size_t i = start; i < end; ++i) *out++ = half_to_f64(load<std::uint16_t>(values + 2 * i));
}
void widen_f32(const char* values, std::size_t start, std::size_t end, double* out) noexcept {
  for (std::size_t i = start; i < end; ++i) *out++ = static_cast<double>(load<float>(values + 4 * i));
}
void copy_f64(const char* values, std::size_t start, std::size_t end, double* out) noexcept {
  // An empty or reversed range writes nothing.
  if (end > start) std::memcpy(out, values + 8 * start, 8 * (end - start));
}
// A cell with its bit set becomes stored / divisor, for example 1234 with divisor 100 gives 12.34;
// a cell with its bit clear gives NaN whatever is stored. With start 3 and end 21, cells 3 to 7
// are read bit by bit, cells 8 to 15 from one bitmap byte, and cells 16 to 20 bit by bit again.
void scale_i16(const char* values, const std::uint8_t* valid, std::uint32_t divisor, std::size_t start,
               std::size_t end, double* out) noexcept {
  const double d = static_cast<double>(divisor);
  std::size_t i = start;
  // Bit by bit up to a byte boundary, then eight cells per bitmap byte.
  for (; i < end && (i & 7) != 0; ++i)
    *out++ = bit(valid, i) ? static_cast<double>(load<std::int16_t>(values + 2 * i)) / d : kNaN;
  for (; i + 8 <= end; i += 8) {
    const unsigned byte = valid[i >> 3];
    // A full byte skips the bit test for all eight cells.
    if (byte == 0xFF) {
      for (int k = 0; k < 8; ++k) out[k] = static_cast<double>(load<std::int16_t>(values + 2 * (i + k))) / d;
    } else {
      for (int k = 0; k < 8; ++k)
        out[k] = (byte >> k) & 1U ? static_cast<double>(load<std::int16_t>(values + 2 * (i + k))) / d : kNaN;
    }
    out += 8;
  }
  for (; i < end; ++i) *out++ = bit(valid, i) ? static_cast<double>(load<std::int16_t>(values + 2 * i)) / d : kNaN;
}

template <class T>
const char* raw(const std::vector<T>& v) noexcept {
  return reinterpret_cast<const char*>(v.data());
}

// Appends `count` bits of `src` (from bit 0) at bit position `at` of `dst`, which holds
// bitmap_bytes(at) bytes with the bits above `at` clear; leaves bitmap_bytes(at + count) bytes
// with the bits above at + count clear.
void append_bits(std::vector<std::uint8_t>& dst, std::size_t at, const std::vector<std::uint8_t>& src,
                 std::size_t count) {
  // With nothing to append, dst is left untouched; no byte is pushed.
  if (count == 0) return;
  // On a byte boundary, whole bytes are copied, including any bits of src's last byte beyond
  // `count`, which the caller clears. Off a boundary, for example at 13 with count 4, bits 13 to
  // 15 are ORed into the last byte and bit 16 starts a new byte.
  if (at % 8 == 0) {
    dst.insert(dst.end(), src.begin(), src.begin() + static_cast<std::ptrdiff_t>(bitmap_bytes(count)));
  } else {
    for (std::size_t k = 0; k < count; ++k, ++at) {
      if (at % 8 == 0) dst.push_back(0);
      if (bit(src.data(), k)) dst.back() |= static_cast<std::uint8_t>(1U << (at % 8));
    }
  }
}

}  // namespace

std::string_view kind_tag(Kind kind) noexcept {
  constexpr std::string_view tags[] = {"f16", "f32", "i16", "f64"};
  // Indexed by the enum value, so this order must match Kind.
  return tags[static_cast<std::size_t>(kind)];
}

std::optional<Kind> kind_of_tag(std::string_view tag) noexcept {
  if (tag == "f16") return Kind::F16;
  if (tag == "f32") return Kind::F32;
  if (tag == "i16") return Kind::I16;
  if (tag == "f64") return Kind::F64;
  return std::nullopt;
}

std::size_t ValueColumn::size() const noexcept {
  switch (kind()) {
    case Kind::F16: return std::get<F16Cells>(cells_).bits.size();
    case Kind::F32: return std::get<F32Cells>(cells_).values.size();
    case Kind::I16: return std::get<I16Cells>(cells_).values.size();
    case Kind::F64: return std::get<F64Cells>(cells_).values.size();
  }
  return 0;
}

double ValueColumn::get_f64(std::size_t i) const noexcept {
  switch (kind()) {
    case Kind::F16: return half_to_f64(std::get<F16Cells>(cells_).bits[i]);
    case Kind::F32: return static_cast<double>(std::get<F32Cells>(cells_).values[i]);
    case Kind::I16: {
      const auto& c = std::get<I16Cells>(cells_);
      // The bit is tested before dividing, so a cell without a value never reads its stored
      // number.
      if (!bit(c.valid.data(), i)) return kNaN;
      return static_cast<double>(c.values[i]) / static_cast<double>(c.divisor);
    }
    case Kind::F64: return std::get<F64Cells>(cells_).values[i];
  }
  return kNaN;
}

bool ValueColumn::has_value(std::size_t i) const noexcept {
  switch (kind()) {
    case Kind::F16: return half_has_value(std::get<F16Cells>(cells_).bits[i]);
    case Kind::F32: return !std::isnan(std::get<F32Cells>(cells_).values[i]);
    case Kind::I16: return bit(std::get<I16Cells>(cells_).valid.data(), i);
    case Kind::F64: return !std::isnan(std::get<F64Cells>(cells_).values[i]);
  }
  return false;
}

void ValueColumn::write_f64(std::size_t start, std::size_t end, double* out) const noexcept {
  switch (kind()) {
    case Kind::F16: widen_f16(raw(std::get<F16Cells>(cells_).bits), start, end, out); break;
    case Kind::F32: widen_f32(raw(std::get<F32Cells>(cells_).values), start, end, out); break;
    case Kind::I16: {
      const auto& c = std::get<I16Cells>(cells_);
      scale_i16(raw(c.values), c.valid.data(), c.divisor, start, end, out);
      break;
    }
    case Kind::F64: copy_f64(raw(std::get<F64Cells>(cells_).values), start, end, out); break;
  }
}

std::vector<double> ValueColumn::values_f64() const {
  // An f64 column is returned as a copy, with no conversion loop.
  if (kind() == Kind::F64) return std::get<F64Cells>(cells_).values;
  std::vector<double> out(size());
  write_f64(0, out.size(), out.data());
  return out;
}

ValueColumn ValueColumn::concat(std::vector<ValueColumn> columns) {
  // Empty columns are dropped first, so they neither choose the lead kind nor force widening; an
  // empty f32 column joined with i16 columns still yields i16.
  std::erase_if(columns, [](const ValueColumn& c) { return c.size() == 0; });
  if (columns.empty()) return ValueColumn::f64({});
  if (columns.size() == 1) return std::move(columns.front());

  const ValueColumn& lead = columns.front();
  const Kind kind = lead.kind();
  // `same` turns false on any kind that differs from the lead, or on an i16 divisor that differs
  // from the lead's. An i16 column with divisor 100 joined with one with divisor 10 is widened to
  // f64.
  bool same = true;
  std::size_t total = 0;
  for (const auto& c : columns) {
    total += c.size();
    if (c.kind() != kind) same = false;
    else if (kind == Kind::I16 && std::get<I16Cells>(c.cells_).divisor != std::get<I16Cells>(lead.cells_).divisor)
      same = false;
  }

  // Each column's cells land at their own offset, so a large join copies them side by side.
  std::vector<std::size_t> at(columns.size());
  // Running offsets: sizes 3, 5 and 2 give at = 0, 3, 8.
  for (std::size_t k = 1; k < columns.size(); ++k) at[k] = at[k - 1] + columns[k - 1].size();
  const auto each_column = [&](std::size_t cell_bytes, auto&& copy) {
    // The threshold counts output bytes: 200,000 cells as f64 is 1,600,000 bytes and goes to the
    // pool, while the same cells as f16 is 400,000 bytes and are copied in a plain loop.
    if (total * cell_bytes >= kSpreadBytes) {
      ql_base::parallel::for_each_index(columns.size(), copy);
    } else {
      for (std::size_t k = 0; k < columns.size(); ++k) copy(k);
    }
  };
  // The cells of every column, each read through `cells_of`, back to back.
  const auto joined = [&](auto cells_of) {
    using T = typename std::remove_cvref_t<decltype(cells_of(columns.front()))>::value_type;
    std::vector<T> out;
    ql_base::parallel::resize_zeroed(out, total);  // fresh pages first touched on the pool
    each_column(sizeof(T), [&](std::size_t k) {
      const auto& v = cells_of(columns[k]);
      // Each task writes only its own range at[k] to at[k] + size, so the parallel copies never
      // overlap.
      std::copy(v.begin(), v.end(), out.begin() + static_cast<std::ptrdiff_t>(at[k]));
    });
    return out;
  };

  if (!same) {
    std::vector<double> out;
    ql_base::parallel::resize_zeroed(out, total);
    // Mixed kinds: each column is widened by its own rule into its own slot.
    each_column(sizeof(double), [&](std::size_t k) { columns[k].write_f64(0, columns[k].size(), out.data() + at[k]); });
    return ValueColumn::f64(std::move(out));
  }

  switch (kind) {
    case Kind::F16:
      return ValueColumn::f16(joined([](const ValueColumn& c) -> const auto& { return std::get<F16Cells>(c.cells_).bits; }));
    case Kind::F32:
      return ValueColumn::f32(joined([](const ValueColumn& c) -> const auto& { return std::get<F32Cells>(c.cells_).values; }));
    case Kind::F64:
      return ValueColumn::f64(joined([](const ValueColumn& c) -> const auto& { return std::get<F64Cells>(c.cells_).values; }));
    case Kind::I16: {
      // i16 is joined in a plain loop because a bitmap byte spans two columns when an offset is
      // not a multiple of 8.
      std::vector<std::int16_t> values;
      std::vector<std::uint8_t> valid;
      values.reserve(total);
      valid.reserve(bitmap_bytes(total));
      std::size_t bit = 0;
      for (auto& c : columns) {
        const auto& cells = std::get<I16Cells>(c.cells_);
        values.insert(values.end(), cells.values.begin(), cells.values.end());
        append_bits(valid, bit, cells.valid, cells.values.size());
        bit += cells.values.size();
        // A column's own bitmap may carry stray bits past its last cell: clear them.
        if (bit % 8 != 0) valid.back() &= static_cast<std::uint8_t>((1U << (bit % 8)) - 1U);
      }
      // All joined columns share the lead's divisor, which `same` has checked.
      return ValueColumn::i16(std::move(values), std::move(valid), std::get<I16Cells>(lead.cells_).divisor);
    }
  }
  return ValueColumn::f64({});
}

// Float kinds are compared byte for byte, so NaN cells with equal bits are equal, while +0 and -0
// differ. For i16, stored numbers count even where the bit is clear.
bool operator==(const ValueColumn& a, const ValueColumn& b) noexcept {
  if (a.kind() != b.kind() || a.size() != b.size()) return false;
  switch (a.kind()) {
    case Kind::F16: return std::get<F16Cells>(a.cells_).bits == std::get<F16Cells>(b.cells_).bits;
    case Kind::F32:
      return std::memcmp(raw(std::get<F32Cells>(a.cells_).values), raw(std::get<F32Cells>(b.cells_).values),
                         4 * a.size()) == 0;
    case Kind::I16: {
      const auto& x = std::get<I16Cells>(a.cells_);
      const auto& y = std::get<I16Cells>(b.cells_);
      return x.values == y.values && x.valid == y.valid && x.divisor == y.divisor;
    }
    case Kind::F64:
      return std::memcmp(raw(std::get<F64Cells>(a.cells_).values), raw(std::get<F64Cells>(b.cells_).values),
                         8 * a.size()) == 0;
  }
  return false;
}

// The bytes are not copied: ValueBytes views them, so the host must keep them alive and unchanged.
// The divisor is checked for every kind.
std::expected<ValueBytes, std::string> ValueBytes::make(std::string_view tag, std::string_view bytes,
                                                        std::uint32_t divisor, std::optional<std::string_view> valid) {
  auto kind = kind_of_tag(tag);
  if (!kind) return std::unexpected("unknown value dtype " + ql_base::debug_quote::quoted(tag));
  const std::size_t size = element_size(*kind);
  if (bytes.size() % size != 0)
    return std::unexpected(std::string(kind_tag(*kind)) + " values need a multiple of " + std::to_string(size) +
                           " bytes");
  if (divisor == 0) return std::unexpected(std::string("the value divisor must be at least 1"));
  // Ten i16 cells (20 bytes) need a bitmap of at least 2 bytes.
  if (*kind == Kind::I16 && (!valid || valid->size() < bitmap_bytes(bytes.size() / size)))
    return std::unexpected(std::string("i16 values need a validity bitmap with one bit per cell"));
  return ValueBytes(*kind, bytes, valid, divisor);
}

// Reuses write_f64 over the one-cell range i to i + 1.
double ValueBytes::get_f64(std::size_t i) const noexcept {
  double out;
  write_f64(i, i + 1, &out);
  return out;
}

void ValueBytes::write_f64(std::size_t start, std::size_t end, double* out) const noexcept {
  const char* p = bytes_.data();
  switch (kind_) {
    case Kind::F16: widen_f16(p, start, end, out); break;
    case Kind::F32: widen_f32(p, start, end, out); break;
    case Kind::I16:
      // valid_ is read only for the i16 kind, for which make refuses a missing bitmap.
      scale_i16(p, reinterpret_cast<const std::uint8_t*>(valid_->data()), divisor_, start, end, out);
      break;
    case Kind::F64: copy_f64(p, start, end, out); break;
  }
}

}  // namespace ql_geo::surface_values
