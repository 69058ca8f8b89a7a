// The held tiles of a wind run turned into one canvas: each cell taken from the tile most reliable
// there for the wind bearing, optionally blended with the wind-aligned smooth field, by the block
// procedure the f32 smart merge uses. The canvas keeps the tiles' wire value type when every held
// tile shares it (f2, f4, or i16 with one divisor) and is f64 otherwise. Blocks run two at a time
// at most, so a finish over a large area holds the tiles and two blocks' windows, no more.
#pragma once

#include <cstdint>
#include <vector>

#include "ql_geo/area_grid_tile/area_grid_tile.hpp"
#include "ql_geo/surface_values/surface_values.hpp"
#include "ql_geo/tiling/config/config.hpp"

namespace ql_geo::area_grid_blend {

// One held tile: its position in the tile grid and its numeric cells (U × U).
struct HeldTile {
  std::uint64_t row = 0;
  std::uint64_t col = 0;
  area_grid_tile::GridTile tile;
};

enum class Mode : std::uint8_t { Select, SelectAndBlend };

// The blocks computed at one time.
inline constexpr std::size_t kWave = 2;
// The block the selection alone runs with.
inline constexpr std::uint64_t kSelectBlock = 928;

// The canvas value kind of a list of held tiles: the shared kind of consecutive tiles (and, for
// i16, the shared divisor), else f64; f64 when nothing is held.
surface_values::Kind path_of(const std::vector<HeldTile>& held) noexcept;

// A double written into a half: round to nearest, ties to even; NaN as 0x7E00.
std::uint16_t f64_to_half(double v) noexcept;
// A finite value written into an i16 cell of divisor d: round(v × d), halves away from zero,
// limited to −32768 … 32767.
std::int16_t f64_to_i16(double v, std::uint32_t divisor) noexcept;

// The canvas of (num_rows · S) × (num_cols · S) cells. `block` is read in blend mode only (the
// selection runs with kSelectBlock); the caller guarantees U ≤ 1024, 1 ≤ S ≤ U, a block of 1 to
// 928, a finite wind direction, and numeric U × U tiles inside the tile grid. Never fails.
surface_values::ValueColumn blend(const std::vector<HeldTile>& held, const tiling::config::TilingConfig& config,
                                  std::uint64_t num_rows, std::uint64_t num_cols, Mode mode,
                                  double wind_direction_deg, std::uint64_t block);

}  // namespace ql_geo::area_grid_blend
