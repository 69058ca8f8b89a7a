// One tile of an area run as the service sent it: its cells kept in their wire value type (half,
// single, scaled 16-bit integer with a validity bitmap, double), as class codes with their labels,
// or as "no data" when no cell holds a value. `decode_tile` turns one downloaded result archive
// into such a tile, or into the text of the reason the tile cannot be used. It takes no lock and
// keeps nothing between calls, so any number of threads may decode at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_geo/result_archive/content.hpp"
#include "ql_geo/surface_values/surface_values.hpp"

namespace ql_geo::area_grid_tile {

using surface_values::F16Cells;
using surface_values::F32Cells;
using surface_values::F64Cells;
using surface_values::I16Cells;

// The fixed limits a tile's frame is read under.
inline constexpr std::uint64_t kMaxFrameBytes = 268435456;
inline constexpr std::uint64_t kMaxSectionElements = 16777217;
inline constexpr std::uint32_t kMaxMetadataBytes = 4194304;
inline constexpr std::uint32_t kMaxSections = 64;
inline constexpr std::uint32_t kMaxDepth = 32;
inline constexpr std::uint64_t kMaxCells = 16777216;

// The half NaN a missing f2 cell holds.
inline constexpr std::uint16_t kHalfMissing = 0x7E00;

// Class codes per cell; kNoCode marks a cell without one. Codes at or past labels.size() never
// survive `categorical`.
struct CategoricalCells {
  static constexpr std::uint32_t kNoCode = 0xFFFFFFFFu;
  std::vector<std::uint32_t> codes;
  std::vector<std::string> labels;
};

struct NoData {
  friend bool operator==(NoData, NoData) = default;
};

enum class CellKind : std::uint8_t { F16, F32, I16, F64, Categorical, NoData };

// The first four alternatives are the value column's own kinds, in the column's order.
using Cells = std::variant<F16Cells, F32Cells, I16Cells, F64Cells, CategoricalCells, NoData>;

struct GridTile {
  Cells cells;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;

  CellKind kind() const noexcept { return static_cast<CellKind>(cells.index()); }
  bool is_numeric() const noexcept { return cells.index() < 4; }
  // The value column kind of a numeric tile (is_numeric() must hold).
  surface_values::Kind value_kind() const noexcept { return static_cast<surface_values::Kind>(cells.index()); }
  // The physical value of cell i: halves and floats widened exactly, i16 stored ÷ divisor or NaN
  // when its bit is clear, doubles as stored; NaN for every categorical and no-data cell.
  double get_f64(std::size_t i) const noexcept;
};

// A numeric frame tile read where it was inflated: the frame's value section (a missing cell holds
// the wire's zero bytes there) and its validity bitmap, borrowed from the content it was decoded
// from and valid while that content is. It has at least one present cell. A caller that places
// only a crop of it marks the missing cells as it copies them, and the whole tile is never
// copied; `owned` makes the tile `decode_tile` gives for the same archive.
struct FrameTile {
  surface_values::Kind kind = surface_values::Kind::F32;
  const std::uint8_t* values = nullptr;  // rows × cols little-endian cells of `kind`
  const std::uint8_t* valid = nullptr;   // bitmap_bytes(rows × cols) bytes
  std::uint32_t divisor = 1;             // read for i16 only
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;

  GridTile owned() const;
};

// What `decode_tile_in` gives: an owned tile, or a numeric frame tile borrowed from the content.
using DecodedTile = std::variant<GridTile, FrameTile>;

// Codes and labels of a categorical grid turned into tile cells. A code keeps its cell only when
// it names a non-empty label. No label left in use: no data. Every used label reading as a number
// (`ql_base::numtext::label_value`): single-precision cells of those numbers. Otherwise the
// categorical cells themselves, with every label, used or not.
Cells categorical(std::vector<std::uint32_t> codes, std::vector<std::string> labels);

// Numeric cells that hold no value anywhere become no data (an f2 infinity is a value).
Cells no_data_if_empty(Cells cells);

// One area result archive as a tile, or the reason text: the archive's, frame's or grid
// contract's own message, or "result family does not match the requested decoder".
std::expected<GridTile, std::string> decode_tile(std::string_view archive);

// `decode_tile` for a caller that is done with each tile before it decodes the next: the archive
// is inflated into the block `content` holds (when it is large enough) and left there, and a
// numeric frame with a present cell comes back as a FrameTile pointing into it. Passing the same
// content again reuses memory that is already mapped. Same reasons, same cells.
std::expected<DecodedTile, std::string> decode_tile_in(std::string_view archive, result_archive::Content& content);

}  // namespace ql_geo::area_grid_tile
