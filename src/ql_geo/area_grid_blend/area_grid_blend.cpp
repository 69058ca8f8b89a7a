/*
 * Builds the canvas of held tiles. path_of picks the canvas value kind, then blend hands the tile
 * places and per-kind read and write callbacks to the streamed tile merge. f64_to_half and
 * f64_to_i16 turn merged doubles back into wire cells. Every path reads a missing cell as NaN and
 * writes NaN back as its kind's missing value.
 */
#include "ql_geo/area_grid_blend/area_grid_blend.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>

#include "ql_geo/tiling/merge_stream/merge_stream.hpp"

namespace ql_geo::area_grid_blend {
namespace {

using surface_values::F16Cells;
using surface_values::F32Cells;
using surface_values::F64Cells;
using surface_values::I16Cells;
using surface_values::Kind;
using surface_values::ValueColumn;

// Rounds a non-negative double to an integer, ties to even, whatever the rounding mode the host
// has set.
double round_even(double q) noexcept {
  // Example: 2.5 gives 2 and 3.5 gives 4; only an exact half above an odd floor rounds up.
  double r = std::floor(q);
  const double d = q - r;  // exact: q is below 2^12 wherever this is used
  if (d > 0.5 || (d == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  return r;
}

}  // namespace

Kind path_of(const std::vector<HeldTile>& held) noexcept {
  if (held.empty()) return Kind::F64;
  const auto& first = held.front().tile;
  // Only neighbours are compared; because equality chains, equal neighbours mean every tile shares
  // the kind and divisor.
  for (std::size_t k = 1; k < held.size(); ++k) {
    const auto& prev = held[k - 1].tile;
    const auto& cur = held[k].tile;
    if (cur.kind() != prev.kind()) return Kind::F64;
    if (cur.kind() == area_grid_tile::CellKind::I16 &&
        std::get<area_grid_tile::I16Cells>(cur.cells).divisor != std::get<area_grid_tile::I16Cells>(prev.cells).divisor)
      return Kind::F64;
  }
  return first.value_kind();
}

std::uint16_t f64_to_half(double v) noexcept {
  if (std::isnan(v)) return area_grid_tile::kHalfMissing;
  const std::uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  const double a = std::fabs(v);
  // 65520 lies halfway between the largest half, 65504 (odd), and 65536: it and all above round
  // to the infinity.
  if (a >= 65520.0) return sign | 0x7C00;
  // In the subnormal range the result counts units of 2^-24, e.g. 2^-24 gives 1; a value rounding
  // to 1024 yields 0x0400, the smallest normal, without a special case. Zero keeps only its sign
  // bit.
  if (a < 0x1p-14) return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(round_even(a * 0x1p24)));
  int ex = 0;
  std::frexp(a, &ex);
  const int e = ex - 1;  // a in [2^e, 2^(e+1)), e in −14 … 15
  const double q = round_even(std::ldexp(a, 10 - e));  // 1024 … 2048; 2048 carries into the exponent
  // Example: 1.0 gives ex 1, e 0, q 1024 and bits 0x3C00; below 65520, q at e 15 stays at most
  // 2047, so this path never reaches the infinity.
  return static_cast<std::uint16_t>(sign | (((e + 15) << 10) + static_cast<int>(q - 1024.0)));
}

std::int16_t f64_to_i16(double v, std::uint32_t divisor) noexcept {
  // Example: v 1.25 with divisor 100 gives 125; values beyond the range are clamped before the
  // narrowing cast.
  const double r = std::round(v * static_cast<double>(divisor));
  return static_cast<std::int16_t>(std::clamp(r, -32768.0, 32767.0));
}

namespace {

using tiling::merge_stream::TilePlace;

// An i16 canvas cell while the canvas is assembled.
struct Present16 {
  std::int16_t value = 0;
  // Nonzero when the cell holds a finite value; the default pair stands for a missing cell.
  std::uint8_t present = 0;
};

template <class T, class Cells, class Member>
std::vector<const T*> cell_pointers(const std::vector<HeldTile>& held, Member member) {
  std::vector<const T*> out;
  out.reserve(held.size());
  // One raw pointer per held tile, in held order, so the read callbacks index by tile number t
  // without a variant lookup per cell.
  for (const auto& h : held) out.push_back((std::get<Cells>(h.tile.cells).*member).data());
  return out;
}

}  // namespace

ValueColumn blend(const std::vector<HeldTile>& held, const tiling::config::TilingConfig& config,
                  std::uint64_t num_rows, std::uint64_t num_cols, Mode mode, double wind_direction_deg,
                  std::uint64_t block) {
  namespace ms = tiling::merge_stream;
  const ms::Layout layout{config.inference_size_cells, config.step_cells, num_rows, num_cols};
  const ms::Mode m = mode == Mode::SelectAndBlend ? ms::Mode::Blend : ms::Mode::Select;
  // The selection ignores the caller's block.
  const std::uint64_t b = mode == Mode::SelectAndBlend ? block : kSelectBlock;
  std::vector<TilePlace> places;
  places.reserve(held.size());
  // places keep held order, so the tile number t passed to the read callbacks indexes held and the
  // pointer lists alike.
  for (const auto& h : held) places.push_back({h.row, h.col});
  // fill is the missing value of the canvas cell type, read yields cell i of tile t as a double,
  // and write turns a merged double into a canvas cell.
  auto run = [&](auto fill, const auto& read, const auto& write) {
    return ms::merge_tiles_streamed_cells(std::span<const TilePlace>(places), layout, wind_direction_deg, m, b, fill,
                                          read, write, kWave);
  };

  switch (path_of(held)) {
    case Kind::F32: {
      const auto cells = cell_pointers<float, F32Cells>(held, &F32Cells::values);
      const float missing = std::numeric_limits<float>::quiet_NaN();
      return ValueColumn::f32(run(
          missing, [&](std::size_t t, std::size_t i) { return static_cast<double>(cells[t][i]); },
          [&](double v) { return std::isnan(v) ? missing : static_cast<float>(v); }));
    }
    case Kind::F16: {
      const auto cells = cell_pointers<std::uint16_t, F16Cells>(held, &F16Cells::bits);
      return ValueColumn::f16(run(
          area_grid_tile::kHalfMissing,
          [&](std::size_t t, std::size_t i) { return surface_values::half_to_f64(cells[t][i]); },
          [](double v) { return f64_to_half(v); }));
    }
    case Kind::I16: {
      const auto values = cell_pointers<std::int16_t, I16Cells>(held, &I16Cells::values);
      const auto valid = cell_pointers<std::uint8_t, I16Cells>(held, &I16Cells::valid);
      const std::uint32_t d = std::get<I16Cells>(held.front().tile.cells).divisor;
      const double dd = static_cast<double>(d);
      std::vector<Present16> pairs = run(
          Present16{},
          [&](std::size_t t, std::size_t i) {
            // An unset valid bit reads as NaN; a set one is scaled back by the shared divisor.
            return surface_values::bit(valid[t], i) ? static_cast<double>(values[t][i]) / dd
                                                    : std::numeric_limits<double>::quiet_NaN();
          },
          [&](double v) { return std::isfinite(v) ? Present16{f64_to_i16(v, d), 1} : Present16{}; });
      std::vector<std::int16_t> out(pairs.size());
      std::vector<std::uint8_t> bits(surface_values::bitmap_bytes(pairs.size()), 0);
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        out[i] = pairs[i].value;
        // Bit i sits in byte i >> 3 at position i & 7, e.g. cell 10 sets bit 2 of byte 1.
        if (pairs[i].present) bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] | (1U << (i & 7)));
      }
      return ValueColumn::i16(std::move(out), std::move(bits), d);
    }
    case Kind::F64: break;
  }
  // Mixed kinds, mixed divisors or no tiles land here, and each cell is read through get_f64
  // whatever its tile's kind.
  const double missing = std::numeric_limits<double>::quiet_NaN();
  return ValueColumn::f64(run(
      missing, [&](std::size_t t, std::size_t i) { return held[t].tile.get_f64(i); },
      [&](double v) { return std::isnan(v) ? missing : v; }));
}

}  // namespace ql_geo::area_grid_blend
