// A borrowed value column: the four kinds of `ValueColumn` over arrays someone else owns (the
// sections of a decoded frame, arrays a host handed in). The owner keeps the column's
// invariants; `to_column` copies the view into an owned column without checking them.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "ql_geo/surface_values/surface_values.hpp"

namespace ql_geo::surface_values_view {

struct F16View {
  std::span<const std::uint16_t> bits;
};
struct F32View {
  std::span<const float> values;
};
struct I16View {
  std::span<const std::int16_t> values;
  std::span<const std::uint8_t> valid;
  std::uint32_t divisor = 1;
};
struct F64View {
  std::span<const double> values;
};

struct ValueView {
  std::variant<F16View, F32View, I16View, F64View> cells;

  surface_values::Kind kind() const noexcept { return static_cast<surface_values::Kind>(cells.index()); }

  surface_values::ValueColumn to_column() const {
    using surface_values::ValueColumn;
    switch (cells.index()) {
      case 0: {
        auto v = std::get<F16View>(cells).bits;
        return ValueColumn::f16({v.begin(), v.end()});
      }
      case 1: {
        auto v = std::get<F32View>(cells).values;
        return ValueColumn::f32({v.begin(), v.end()});
      }
      case 2: {
        const auto& v = std::get<I16View>(cells);
        return ValueColumn::i16({v.values.begin(), v.values.end()}, {v.valid.begin(), v.valid.end()}, v.divisor);
      }
      default: {
        auto v = std::get<F64View>(cells).values;
        return ValueColumn::f64({v.begin(), v.end()});
      }
    }
  }
};

// The view of an owned column (valid while the column is unchanged).
inline ValueView view_of(const surface_values::ValueColumn& column) {
  using surface_values::Kind;
  switch (column.kind()) {
    case Kind::F16: return {F16View{std::get<surface_values::F16Cells>(column.cells()).bits}};
    case Kind::F32: return {F32View{std::get<surface_values::F32Cells>(column.cells()).values}};
    case Kind::I16: {
      const auto& c = std::get<surface_values::I16Cells>(column.cells());
      return {I16View{c.values, c.valid, c.divisor}};
    }
    case Kind::F64: break;
  }
  return {F64View{std::get<surface_values::F64Cells>(column.cells()).values}};
}

// The number of cells of a view.
inline std::size_t view_size(const ValueView& v) noexcept {
  switch (v.cells.index()) {
    case 0: return std::get<F16View>(v.cells).bits.size();
    case 1: return std::get<F32View>(v.cells).values.size();
    case 2: return std::get<I16View>(v.cells).values.size();
    default: return std::get<F64View>(v.cells).values.size();
  }
}

}  // namespace ql_geo::surface_values_view
