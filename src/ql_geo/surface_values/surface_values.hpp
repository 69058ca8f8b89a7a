// Value columns: the one way surface values travel through the system. A column holds the cells
// of one or more surfaces in one of four storage kinds; every reader turns a stored cell into its
// physical number by the same rule:
//
//   kind  host code  element                physical value          cell without a value
//   f16   "f2"       IEEE binary16 bits     widened exactly          NaN
//   f32   "f4"       f32                    widened exactly          NaN
//   i16   "i2"       i16 + bitmap + divisor stored / divisor (f64)   validity bit clear
//   f64   "f8"       f64                    as stored                NaN
//
// Only the i16 kind carries a validity bitmap (bit i of byte i/8, least significant first, a
// set bit meaning a value) and a divisor (at least 1). `ValueColumn` owns its cells,
// `ValueBytes` borrows the little-endian bytes a host holds and is checked once when made.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ql_geo::surface_values {

enum class Kind : std::uint8_t { F16, F32, I16, F64 };

// "f16", "f32", "i16", "f64".
std::string_view kind_tag(Kind kind) noexcept;
// The kind of a tag, exact and case-sensitive.
std::optional<Kind> kind_of_tag(std::string_view tag) noexcept;
// Bytes per element: 2, 4, 2, 8.
constexpr std::size_t element_size(Kind kind) noexcept {
  constexpr std::size_t sizes[] = {2, 4, 2, 8};
  return sizes[static_cast<std::size_t>(kind)];
}

// IEEE binary16 widened exactly: signed zeros, subnormals, infinities and NaN kept. Done through
// binary32 (every half is exactly a float; placing the half's bits in a float and scaling by
// 2^112 is exact for normals and subnormals alike), which the compiler vectorizes.
inline double half_to_f64(std::uint16_t bits) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000U) << 16;
  const std::uint32_t magnitude = bits & 0x7FFFU;
  float f = std::bit_cast<float>(magnitude << 13) * 0x1p112f;
  if (magnitude >= 0x7C00U) f = std::bit_cast<float>((magnitude << 13) | 0x7F800000U);
  return static_cast<double>(std::bit_cast<float>(std::bit_cast<std::uint32_t>(f) | sign));
}

// A half pattern is a value unless it is a NaN (infinities are values).
constexpr bool half_has_value(std::uint16_t bits) noexcept { return (bits & 0x7FFFU) <= 0x7C00U; }

inline bool bit(const std::uint8_t* bitmap, std::size_t i) noexcept { return (bitmap[i >> 3] >> (i & 7)) & 1U; }

constexpr std::size_t bitmap_bytes(std::size_t cells) noexcept { return cells / 8 + (cells % 8 != 0); }

struct F16Cells {
  std::vector<std::uint16_t> bits;
};
struct F32Cells {
  std::vector<float> values;
};
// `valid` holds exactly bitmap_bytes(values.size()) bytes with the unused bits zero.
struct I16Cells {
  std::vector<std::int16_t> values;
  std::vector<std::uint8_t> valid;
  std::uint32_t divisor = 1;
};
struct F64Cells {
  std::vector<double> values;
};

// An owned column.
class ValueColumn {
 public:
  using Cells = std::variant<F16Cells, F32Cells, I16Cells, F64Cells>;

  ValueColumn() : cells_(F64Cells{}) {}
  explicit ValueColumn(Cells cells) : cells_(std::move(cells)) {}
  static ValueColumn f16(std::vector<std::uint16_t> bits) { return ValueColumn(F16Cells{std::move(bits)}); }
  static ValueColumn f32(std::vector<float> v) { return ValueColumn(F32Cells{std::move(v)}); }
  static ValueColumn i16(std::vector<std::int16_t> v, std::vector<std::uint8_t> valid, std::uint32_t divisor) {
    return ValueColumn(I16Cells{std::move(v), std::move(valid), divisor});
  }
  static ValueColumn f64(std::vector<double> v) { return ValueColumn(F64Cells{std::move(v)}); }

  Kind kind() const noexcept { return static_cast<Kind>(cells_.index()); }
  std::size_t size() const noexcept;
  const Cells& cells() const noexcept { return cells_; }
  Cells& cells() noexcept { return cells_; }

  // The physical value of cell i (i < size()); NaN for a cell without a value.
  double get_f64(std::size_t i) const noexcept;
  // Whether cell i has a value: the validity bit for i16, "not NaN" for the float kinds.
  bool has_value(std::size_t i) const noexcept;
  // Every cell's physical value; an f64 column is copied as it is.
  std::vector<double> values_f64() const;
  // The physical values of cells start..end-1 written to out (end - start doubles).
  void write_f64(std::size_t start, std::size_t end, double* out) const noexcept;

  // One column from many (empty ones dropped first): raw appends when every column has the
  // lead's kind (and, for i16, its divisor), else every cell widened to f64 by its own column's
  // rule. No column at all gives an empty f64 column. Never fails.
  static ValueColumn concat(std::vector<ValueColumn> columns);

  friend bool operator==(const ValueColumn& a, const ValueColumn& b) noexcept;

 private:
  Cells cells_;
};

// A borrowed column of little-endian bytes as a host holds it, accepted by `make`.
class ValueBytes {
 public:
  // The checks in order: a known tag ("unknown value dtype {quoted tag}"), a whole number of
  // elements ("{tag} values need a multiple of {size} bytes"), a divisor of at least 1 ("the
  // value divisor must be at least 1"), and for i16 a bitmap with a bit for every cell ("i16
  // values need a validity bitmap with one bit per cell"; a longer one is accepted as it is). A
  // float kind's bitmap is kept and never read.
  static std::expected<ValueBytes, std::string> make(std::string_view tag, std::string_view bytes,
                                                     std::uint32_t divisor,
                                                     std::optional<std::string_view> valid);

  Kind kind() const noexcept { return kind_; }
  std::size_t size() const noexcept { return cells_; }
  std::uint32_t divisor() const noexcept { return divisor_; }

  // The physical value of cell i (i < size()).
  double get_f64(std::size_t i) const noexcept;
  // The physical values of cells start..end-1 written to out (end - start doubles).
  void write_f64(std::size_t start, std::size_t end, double* out) const noexcept;

 private:
  ValueBytes(Kind kind, std::string_view bytes, std::optional<std::string_view> valid, std::uint32_t divisor) noexcept
      : kind_(kind), bytes_(bytes), valid_(valid), divisor_(divisor), cells_(bytes.size() / element_size(kind)) {}

  Kind kind_;
  std::string_view bytes_;
  std::optional<std::string_view> valid_;
  std::uint32_t divisor_;
  std::size_t cells_;
};

}  // namespace ql_geo::surface_values
