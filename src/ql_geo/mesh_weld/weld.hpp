// Exact weld: merges positions whose coordinates are bit-for-bit identical (-0.0 taken as
// +0.0) and renumbers the faces to the merged list. No tolerance, and the output numbering is
// the order of first occurrence, so it never depends on hashing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ql_geo/mesh_weld/weld_error.hpp"

namespace ql_geo::mesh_weld {

using Face = std::array<std::uint32_t, 3>;
template <class T>
using Point = std::array<T, 3>;

// What a weld produced: `positions` is empty ("unchanged") when no two positions share a
// key; the caller then keeps its own list and the faces were not touched.
template <class T>
struct Welded {
  std::optional<std::vector<Point<T>>> positions;
  std::uint64_t output_count = 0;  // positions after the weld (the input count when unchanged)
};

// The weld over f64 (64-bit keys) or f32 (32-bit keys) positions. Checks, in this order: every
// face index below the position count (first offending corner in face order), the position
// count below 2^32 - 1, every coordinate finite (first bad position). On success with a new
// list, every face index has been rewritten in place; on "unchanged" and on error the faces
// are left as they were.
template <class T>
std::expected<Welded<T>, WeldError> weld(std::span<const Point<T>> positions, std::span<Face> faces);

// The lookup table and remap, kept by callers that weld many meshes in a row.
struct WeldScratch {
  std::vector<std::uint32_t> table;
  std::vector<std::uint32_t> remap;
};
template <class T>
std::expected<Welded<T>, WeldError> weld(std::span<const Point<T>> positions, std::span<Face> faces,
                                         WeldScratch& scratch);

// The weld writing a new list into `merged` (cleared first; left empty when unchanged) and
// returning the output count: no allocation once the storage has grown.
template <class T>
std::expected<std::uint64_t, WeldError> weld_into(std::span<const Point<T>> positions, std::span<Face> faces,
                                                  WeldScratch& scratch, std::vector<Point<T>>& merged);

extern template std::expected<std::uint64_t, WeldError> weld_into<double>(std::span<const Point<double>>,
                                                                          std::span<Face>, WeldScratch&,
                                                                          std::vector<Point<double>>&);
extern template std::expected<std::uint64_t, WeldError> weld_into<float>(std::span<const Point<float>>,
                                                                         std::span<Face>, WeldScratch&,
                                                                         std::vector<Point<float>>&);
extern template std::expected<Welded<double>, WeldError> weld<double>(std::span<const Point<double>>,
                                                                     std::span<Face>);
extern template std::expected<Welded<float>, WeldError> weld<float>(std::span<const Point<float>>,
                                                                   std::span<Face>);
extern template std::expected<Welded<double>, WeldError> weld<double>(std::span<const Point<double>>,
                                                                     std::span<Face>, WeldScratch&);
extern template std::expected<Welded<float>, WeldError> weld<float>(std::span<const Point<float>>,
                                                                   std::span<Face>, WeldScratch&);

// The free-standing f64 weld: std::nullopt means "unchanged".
std::expected<std::optional<std::vector<Point<double>>>, WeldError> weld_exact(
    std::span<const Point<double>> positions, std::span<Face> faces);

}  // namespace ql_geo::mesh_weld
