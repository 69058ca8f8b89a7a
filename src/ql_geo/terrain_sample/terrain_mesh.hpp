// Terrain height at a plan position of a tile-local metre frame, answered many times over one
// triangle mesh through a uniform square grid whose cell edge follows the mean triangle size.
// The grid is dense when compact and a hash of occupied cells otherwise. Triangles whose cell box
// is very large are listed instead in coarser grids (each 32 times coarser per side than the one
// below), in the first grid where their box is small, so that no form ever enumerates a huge
// box and a query still looks up one cell per grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace ql_geo::terrain_sample {

class TerrainMesh {
 public:
  // A triangle whose cell box holds more cells than this is not listed in the fine grid: it goes
  // to the first coarser grid where its box holds at most this many cells. A query keeps it as a
  // candidate only when its fine box holds the query's cell (same candidates, same heights,
  // bounded build work and memory).
  static constexpr std::uint64_t kMaxListedCells = 1024;

  // Builds the index over caller-owned flat coordinates (x, y, z per vertex) and indices (three
  // per triangle); both are viewed, not copied, and must stay alive and unchanged while the
  // terrain is used. Absent when the counts are not multiples of 3, an index is not below the
  // vertex count, or a coordinate is not finite (checked in that order).
  static std::optional<TerrainMesh> create(std::span<const double> coordinates,
                                           std::span<const std::uint32_t> indices);

  // Height of the highest triangle covering (x, y); absent where none does.
  std::optional<double> sample_z(double x, double y) const;

  // True when the point lies more than 0.1 m below the terrain.
  bool below_surface(double x, double y, double z) const;

  // Diagnostics of the index, for tests and tuning: the index entries a query at (x, y) looks
  // at, and the height bound below_surface compares with before sampling (absent where it
  // always samples).
  std::size_t entries_examined(double x, double y) const;
  std::optional<double> height_bound(double x, double y) const;

  double cell() const noexcept { return cell_; }
  bool is_dense() const noexcept { return dense_; }
  std::size_t wide_count() const noexcept { return wide_count_; }

 private:
  struct Box {
    std::int64_t col_lo, col_hi, row_lo, row_hi;
  };
  struct Wide {
    std::uint32_t triangle;
    Box box;
  };
  struct SparseSlot {
    std::int64_t col = 0, row = 0;
    std::size_t start = 0;
    std::uint32_t count = 0;  // 0: empty slot
  };

  TerrainMesh() = default;

  std::int64_t column_of(double x) const noexcept;
  std::int64_t row_of(double y) const noexcept;
  std::span<const std::uint32_t> cell_list(std::int64_t col, std::int64_t row) const noexcept;
  // Height of triangle t at (x, y), absent when the triangle has no plan area or misses the point.
  std::optional<double> triangle_height(std::uint32_t t, double x, double y) const noexcept;
  // Calls f(t) for every candidate triangle of (x, y), in ascending order.
  template <class F>
  void for_each_candidate(double x, double y, F&& f) const;

  void build_sparse(const std::vector<Box>& boxes, const std::vector<std::uint32_t>& listed);
  const SparseSlot* find_slot(std::int64_t col, std::int64_t row) const noexcept;

  // One coarse grid of wide triangles: cell (C, R) covers the fine cells whose column >> shift
  // is C and row >> shift is R. An open-addressed table of occupied cells, each with its wide
  // triangles (ascending) and the highest height bound among them.
  struct CoarseSlot {
    std::int64_t col = 0, row = 0;
    std::size_t start = 0;
    std::uint32_t count = 0;  // 0: empty slot
    double top = -std::numeric_limits<double>::infinity();
  };
  struct Coarse {
    int shift = 0;
    std::vector<CoarseSlot> slots;
    std::uint64_t mask = 0;
    std::vector<Wide> entries;
    const CoarseSlot* find(std::int64_t col, std::int64_t row) const noexcept;
  };
  static constexpr int kShiftStep = 5;                        // 32 fine cells per coarse side
  static constexpr int kCoarseLevels = 63 / kShiftStep + 1;   // shifts 5, 10, ..., 60, then 63
  void build_coarse(std::vector<Wide>& wide, const std::vector<double>& bounds);

  std::span<const double> xyz_;
  std::span<const std::uint32_t> idx_;
  double cell_ = 8.0;
  bool dense_ = false;

  // Dense form.
  std::int64_t col0_ = 0, row0_ = 0, cols_ = 0, rows_ = 0;
  std::vector<std::uint32_t> starts_;
  std::vector<std::uint32_t> entries_;
  std::vector<double> top_;

  // Sparse form: open-addressed table of occupied cells over the shared entry list.
  std::vector<SparseSlot> slots_;
  std::uint64_t slot_mask_ = 0;

  // The coarse grids that hold wide triangles, finest first (empty when there are none).
  std::vector<Coarse> coarse_;
  std::size_t wide_count_ = 0;
};

}  // namespace ql_geo::terrain_sample
