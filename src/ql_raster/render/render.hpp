// A grid drawn into a PNG image: the long side capped by nearest-neighbour sampling, grid row 0
// at the top unless the rows are flipped (the flip applied to the output rows after the cap has
// sampled, so it is not the same as flipping the grid), every value coloured by a colour map
// over a range, rows streamed into the PNG writer one by one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "ql_raster/colormap/colormap.hpp"
#include "ql_raster/encode/encode_error.hpp"
#include "ql_raster/encode/png.hpp"
#include "ql_raster/grid/f32_view.hpp"

namespace ql_raster::render {

// Rows of this many pixels or more are coloured on the shared pool.
inline constexpr std::size_t kParallelRow = 1024;

// Colours values[0..n) into out (one pixel word each): on the pool from kParallelRow pixels on,
// else on the calling thread. Every pixel depends on its own value only.
void colour_row(const colormap::Colormap& map, double vmin, double vmax, grid::F32View values, std::uint32_t* out);

// The smallest and largest finite values of the grid (every cell), widened; none without one.
std::optional<std::pair<double, double>> finite_extremes(grid::F32View values);

// Draws `values` (width × height cells, row-major; the caller has checked the count) and encodes
// the PNG. `cap`: the longest side allowed, absent or 0 for none.
std::expected<encode::PieceBuffer, encode::EncodeError> draw(grid::F32View values, std::uint64_t width,
                                                             std::uint64_t height, const colormap::Colormap& map,
                                                             double vmin, double vmax,
                                                             std::optional<std::uint32_t> cap, bool reverse_rows);

}  // namespace ql_raster::render
