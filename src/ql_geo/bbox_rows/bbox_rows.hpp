// A table of bounding boxes tested against one query rectangle: rows of four little-endian f64
// (west, south, east, north), 32 bytes each, one answer byte per row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ql_geo::bbox_rows {

// out[i] = 1 when row i has a NaN member (unknown: it meets everything) or meets the query with
// closed intervals (qw <= e, w <= qe, qs <= n, s <= qn, members as given, never reordered);
// else 0. `rows` holds 32 * count bytes, read unaligned.
void meets_rows(const std::uint8_t* rows, std::size_t count, const std::array<double, 4>& query,
                std::uint8_t* out) noexcept;

}  // namespace ql_geo::bbox_rows
