// libFuzzer target for the legend range of one grid, read from the bytes a host holds: f8 and f4
// cells in place, and half or scaled 16-bit columns with a divisor and a validity bitmap. Each
// source must give the range of the same cells held as doubles, the exact range must be the
// finite extremes, and a fixed pair is taken or refused without reading a cell.
//
// Input: byte 0 picks the mode and the cell kind, bytes 1..4 the divisor, byte 5 the bitmap's
// length (16-bit kinds), then the bitmap and the cells.
//
//   CXX=clang++-16 JOBS=2 tests/fuzz/run_all.sh 30 /tmp/ql_fuzz legend_range_fuzz
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "ql_geo/surface_values/surface_values.hpp"
#include "ql_raster/legend/cell_sources.hpp"
#include "ql_raster/legend/legend.hpp"

namespace {

namespace lg = ql_raster::legend;

bool same(const std::expected<lg::Range, lg::LegendError>& a, const std::expected<lg::Range, lg::LegendError>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().message() == b.error().message();
  if (a->has_value() != b->has_value()) return false;
  if (!*a) return true;
  return std::memcmp(&**a, &**b, sizeof(std::pair<double, double>)) == 0;  // bit for bit, -0.0 included
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const unsigned pick = data[0];
  std::uint32_t divisor;
  std::memcpy(&divisor, data + 1, 4);
  const std::size_t valid_len = data[5];
  const std::uint8_t* p = data + 6;
  std::size_t n = size - 6;
  const lg::LegendMode mode = pick % 3 == 0 ? lg::LegendMode::exact() : pick % 3 == 1 ? lg::LegendMode::trimmed()
                                                                                      : lg::LegendMode{};
  const unsigned kind = (pick / 3) % 4;  // f8, f4, f16, i16

  if (pick % 3 == 2) {
    // A fixed pair from the first 16 bytes of the cells: refused unless finite and increasing.
    if (n < 16) return 0;
    double lo, hi;
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, p + 8, 8);
    auto r = lg::measure(lg::F64Bytes{std::span(p, n)}, lg::LegendMode::fixed(lo, hi));
    const bool ok = std::isfinite(lo) && std::isfinite(hi) && lo < hi;
    if (r.has_value() != ok) std::abort();
    if (r && (!*r || std::memcmp(&(*r)->first, &lo, 8) != 0 || std::memcmp(&(*r)->second, &hi, 8) != 0)) std::abort();
    return 0;
  }

  std::vector<double> cells;
  std::expected<lg::Range, lg::LegendError> got;
  if (kind == 0) {
    lg::F64Bytes source{std::span(p, n)};
    for (std::size_t i = 0; i < source.size(); ++i) {
      double d;
      std::memcpy(&d, p + 8 * i, 8);
      cells.push_back(d);
    }
    got = lg::measure(source, mode);
  } else if (kind == 1) {
    lg::F32Bytes source(std::span(p, n));
    for (std::size_t i = 0; i < source.size(); ++i) {
      float f;
      std::memcpy(&f, p + 4 * i, 4);
      cells.push_back(f);
    }
    got = lg::measure(source, mode);
  } else {
    const std::size_t vl = std::min(valid_len, n);
    const std::string_view valid(reinterpret_cast<const char*>(p), vl);
    const std::string_view raw(reinterpret_cast<const char*>(p + vl), n - vl);
    auto column = ql_geo::surface_values::ValueBytes::make(kind == 2 ? "f16" : "i16", raw, divisor,
                                                           valid_len == 255 ? std::nullopt : std::optional(valid));
    if (!column) return 0;
    cells.resize(column->size());
    column->write_f64(0, cells.size(), cells.data());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const double one = column->get_f64(i);
      if (std::memcmp(&one, &cells[i], 8) != 0 && !(std::isnan(one) && std::isnan(cells[i]))) std::abort();
    }
    got = lg::measure(lg::ColumnCells{&*column}, mode);
  }
  if (!same(got, lg::legend_range(cells, mode))) std::abort();

  if (mode.mode == lg::Mode::Exact) {
    std::optional<std::pair<double, double>> want;
    for (const double d : cells) {
      if (!std::isfinite(d)) continue;
      if (!want) want = std::pair{d, d};
      want->first = std::min(want->first, d);
      want->second = std::max(want->second, d);
    }
    if (got->has_value() != want.has_value()) std::abort();
    if (want && ((**got).first != want->first || (**got).second != want->second)) std::abort();
    if (want && (std::signbit((**got).first) && (**got).first == 0.0)) std::abort();  // a zero is +0.0
  } else if (*got) {
    // Trimmed: inside the finite extremes.
    double lo = INFINITY, hi = -INFINITY;
    for (const double d : cells)
      if (std::isfinite(d)) lo = std::min(lo, d), hi = std::max(hi, d);
    if (!((**got).first >= lo && (**got).second <= hi && (**got).first <= (**got).second)) std::abort();
  }
  return 0;
}
