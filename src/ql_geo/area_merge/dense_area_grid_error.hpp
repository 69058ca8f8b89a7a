// The failures of the area categorical normalisation, each with its fixed text.
#pragma once

#include <cstdint>
#include <string>

namespace ql_geo::area_merge {

class DenseAreaGridError {
 public:
  // TileSize, CellCountOverflow, ValuesLength, LegendCount, TileCoverage; each has its own factory
  // and fixed message.
  enum class Kind : std::uint8_t { TileSize, CellCountOverflow, ValuesLength, LegendCount, TileCoverage };

  static DenseAreaGridError tile_size() { return {Kind::TileSize, 0}; }
  static DenseAreaGridError cell_count_overflow() { return {Kind::CellCountOverflow, 0}; }
  // Only this kind keeps a number. values_length(256) reads "tile values length must equal tile
  // count times 256".
  static DenseAreaGridError values_length(std::uint64_t tile_cells) { return {Kind::ValuesLength, tile_cells}; }
  static DenseAreaGridError legend_count() { return {Kind::LegendCount, 0}; }
  static DenseAreaGridError tile_coverage() { return {Kind::TileCoverage, 0}; }

  Kind kind() const noexcept { return kind_; }
  std::string message() const {
    switch (kind_) {
      case Kind::TileSize: return "tile size must be positive";
      case Kind::CellCountOverflow: return "tile cell count overflows usize";
      case Kind::ValuesLength: return "tile values length must equal tile count times " + std::to_string(tile_cells_);
      case Kind::LegendCount: return "categorical legend count must equal tile count";
      case Kind::TileCoverage: return "categorical tile indices must cover each tile exactly once";
    }
    // Reached only by a kind_ outside the five listed ones.
    return {};
  }
  // tile_cells_ is compared too, so two ValuesLength errors with different counts are not equal.
  friend bool operator==(const DenseAreaGridError&, const DenseAreaGridError&) = default;

 private:
  // Private, so the factories are the only way to build an error; every other kind stores 0, so
  // errors of one kind compare equal.
  DenseAreaGridError(Kind kind, std::uint64_t tile_cells) : kind_(kind), tile_cells_(tile_cells) {}
  Kind kind_;
  std::uint64_t tile_cells_;
};

}  // namespace ql_geo::area_merge
