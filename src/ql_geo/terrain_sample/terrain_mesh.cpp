/*
 * Indexes a triangulated terrain by plan position so that the ground height under a point comes
 * from a few candidate triangles. Triangles are binned by their plan bounding box into square
 * cells whose edge is the mean of the triangles' larger plan extents. Ordinary boxes go into
 * either a dense grid with prefix-sum starts or, when that grid would be too big, an
 * open-addressed sparse table. Boxes too large to list go into coarse grids at growing shifts.
 * Queries merge a cell's candidates in ascending triangle order, and `below_surface` first checks
 * a per-cell height bound kept only by the dense grid.
 */
#include "ql_geo/terrain_sample/terrain_mesh.hpp"

#include <algorithm>
#include <cmath>

namespace ql_geo::terrain_sample {
namespace {

constexpr double kPlanAreaEpsilon = 2.220446049250313e-16;  // |det| at or below: no plan area
constexpr double kWeightSlack = -0.000000001;                // weights down to this count as inside
// Cell edge used when there are no triangles or when the mean extent is zero or not finite.
constexpr double kDefaultCell = 8.0;

// floor(q) as i64, saturating at the i64 bounds (NaN gives 0), so that positions far outside any
// sensible frame still land in a well-defined cell.
std::int64_t saturating_floor(double q) noexcept {
  double f = std::floor(q);
  if (std::isnan(f)) return 0;
  // 2^63 is outside the i64 range, so anything at or above it saturates to the maximum; -2^63 is
  // exactly representable and converts as is.
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// Hashes a cell's column and row to 64 bits; both hash tables mask this with a power-of-two size
// minus one to pick the first probe slot.
std::uint64_t mix(std::int64_t col, std::int64_t row) noexcept {
  std::uint64_t z = static_cast<std::uint64_t>(col) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(row);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::optional<TerrainMesh> TerrainMesh::create(std::span<const double> coordinates,
                                               std::span<const std::uint32_t> indices) {
  // Ragged arrays, indices past the vertex count and non-finite coordinates each reject the whole
  // mesh.
  if (coordinates.size() % 3 != 0 || indices.size() % 3 != 0) return std::nullopt;
  const std::uint64_t vertices = coordinates.size() / 3;
  for (std::uint32_t i : indices)
    if (i >= vertices) return std::nullopt;
  for (double c : coordinates)
    if (!std::isfinite(c)) return std::nullopt;

  TerrainMesh t;
  t.xyz_ = coordinates;
  t.idx_ = indices;
  const std::size_t tris = indices.size() / 3;
  // Coordinate of vertex k (0 to 2) of triangle tri, read through the index array.
  auto vx = [&](std::size_t tri, int k) { return coordinates[3 * std::size_t{indices[3 * tri + k]}]; };
  auto vy = [&](std::size_t tri, int k) { return coordinates[3 * std::size_t{indices[3 * tri + k]} + 1]; };
  auto vz = [&](std::size_t tri, int k) { return coordinates[3 * std::size_t{indices[3 * tri + k]} + 2]; };

  // Cell edge: the mean of each triangle's larger plan extent.
  if (tris == 0) {
    // With no triangles, only the default cell edge is set before returning.
    t.cell_ = kDefaultCell;
    return t;  // empty sparse index
  }
  double sum = 0.0;
  for (std::size_t k = 0; k < tris; ++k) {
    double x0 = vx(k, 0), x1 = vx(k, 1), x2 = vx(k, 2);
    double y0 = vy(k, 0), y1 = vy(k, 1), y2 = vy(k, 2);
    double dx = std::max({x0, x1, x2}) - std::min({x0, x1, x2});
    double dy = std::max({y0, y1, y2}) - std::min({y0, y1, y2});
    sum += std::max(dx, dy);
  }
  double mean = sum / static_cast<double>(tris);
  // Example: two triangles with plan extents 4 x 2 and 3 x 6 give a cell edge of (4 + 6) / 2 = 5.
  t.cell_ = (mean > 0.0 && std::isfinite(mean)) ? mean : kDefaultCell;

  // Cell boxes and height bounds; very large boxes go to the wide list.
  std::vector<Box> boxes(tris);
  std::vector<double> bounds(tris);
  std::vector<std::uint32_t> listed;
  listed.reserve(tris);
  std::vector<Wide> wide;
  for (std::size_t k = 0; k < tris; ++k) {
    double x0 = vx(k, 0), x1 = vx(k, 1), x2 = vx(k, 2);
    double y0 = vy(k, 0), y1 = vy(k, 1), y2 = vy(k, 2);
    double z0 = vz(k, 0), z1 = vz(k, 1), z2 = vz(k, 2);
    // The box covers the columns and rows the triangle's plan bounding box touches, inclusive at
    // both ends, using the same floor division as queries.
    Box b{saturating_floor(std::min({x0, x1, x2}) / t.cell_), saturating_floor(std::max({x0, x1, x2}) / t.cell_),
          saturating_floor(std::min({y0, y1, y2}) / t.cell_), saturating_floor(std::max({y0, y1, y2}) / t.cell_)};
    boxes[k] = b;
    double zmin = std::min({z0, z1, z2}), zmax = std::max({z0, z1, z2});
    // Each triangle's height bound is its highest z plus 1e-6 times (largest |z| + 1); e.g. z from
    // 10 to 20 gives 20.000021.
    bounds[k] = zmax + (std::max(std::fabs(zmin), std::fabs(zmax)) + 1.0) * 0.000001;
    // Box sides as 128-bit values: a side can span the whole i64 range.
    unsigned __int128 w = static_cast<unsigned __int128>(static_cast<__int128>(b.col_hi) - b.col_lo + 1);
    unsigned __int128 h = static_cast<unsigned __int128>(static_cast<__int128>(b.row_hi) - b.row_lo + 1);
    // A box is wide when either side or its cell count exceeds kMaxListedCells. Every triangle
    // goes to exactly one of the wide or listed sets, each in ascending triangle order.
    if (w > kMaxListedCells || h > kMaxListedCells || w * h > kMaxListedCells) {
      wide.push_back(Wide{static_cast<std::uint32_t>(k), b});
    } else {
      listed.push_back(static_cast<std::uint32_t>(k));
    }
  }
  if (listed.empty()) {  // only wide triangles: empty sparse index
    t.build_coarse(wide, bounds);
    return t;
  }

  // Form: dense when the grid over the listed boxes is small enough and its entries fit in u32.
  std::int64_t col0 = boxes[listed[0]].col_lo, col_hi = boxes[listed[0]].col_hi;
  std::int64_t row0 = boxes[listed[0]].row_lo, row_hi = boxes[listed[0]].row_hi;
  for (std::uint32_t k : listed) {
    col0 = std::min(col0, boxes[k].col_lo);
    col_hi = std::max(col_hi, boxes[k].col_hi);
    row0 = std::min(row0, boxes[k].row_lo);
    row_hi = std::max(row_hi, boxes[k].row_hi);
  }
  std::int64_t cols = 0, rows = 0, cells = 0;
  // Any overflow in the grid's extent or cell count rules out the dense form.
  bool overflow = __builtin_sub_overflow(col_hi, col0, &cols) || __builtin_add_overflow(cols, 1, &cols) ||
                  __builtin_sub_overflow(row_hi, row0, &rows) || __builtin_add_overflow(rows, 1, &rows) ||
                  __builtin_mul_overflow(cols, rows, &cells);
  // The dense grid may hold up to 16 cells per triangle, and never fewer than 65536; e.g. 1000
  // triangles allow 65536 cells and 10000 allow 160000.
  const std::uint64_t cap = std::max<std::uint64_t>(16 * std::uint64_t{tris}, 65536);
  if (!overflow && static_cast<std::uint64_t>(cells) <= cap) {
    // The extra entry lets the prefix sum leave the total at the end, so every cell's length is
    // starts_[cell + 1] - starts_[cell].
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(cells) + 1, 0);
    for (std::uint32_t k : listed) {
      const Box& b = boxes[k];
      for (std::int64_t r = b.row_lo; r <= b.row_hi; ++r)
        for (std::int64_t c = b.col_lo; c <= b.col_hi; ++c) ++counts[(r - row0) * cols + (c - col0)];
    }
    std::uint64_t running = 0;
    bool fits = true;
    // Exclusive prefix sum in place: each count becomes its cell's start. If the total passes the
    // u32 range, the starts cannot be stored and the sparse form is built instead.
    for (std::size_t i = 0; i < counts.size(); ++i) {
      std::uint32_t n = counts[i];
      counts[i] = static_cast<std::uint32_t>(running);
      running += n;
      if (running > std::numeric_limits<std::uint32_t>::max()) {
        fits = false;
        break;
      }
    }
    if (fits) {
      t.dense_ = true;
      t.col0_ = col0;
      t.row0_ = row0;
      t.cols_ = cols;
      t.rows_ = rows;
      t.entries_.resize(running);
      // Cells no listed triangle touches keep a bound of -infinity, so every z is at or above it.
      t.top_.assign(static_cast<std::size_t>(cells), -std::numeric_limits<double>::infinity());
      // next is each cell's write position. Because listed is ascending, every cell's list ends up
      // in ascending triangle order.
      std::vector<std::uint32_t> next(counts.begin(), counts.end() - 1);
      for (std::uint32_t k : listed) {
        const Box& b = boxes[k];
        for (std::int64_t r = b.row_lo; r <= b.row_hi; ++r)
          for (std::int64_t c = b.col_lo; c <= b.col_hi; ++c) {
            std::size_t cell = static_cast<std::size_t>((r - row0) * cols + (c - col0));
            t.entries_[next[cell]++] = k;
            // A cell's bound is the largest height bound among the triangles listed in it.
            t.top_[cell] = std::max(t.top_[cell], bounds[k]);
          }
      }
      t.starts_ = std::move(counts);
      t.build_coarse(wide, bounds);
      return t;
    }
  }
  // Reached when the dense grid would be too large, would overflow, or would need starts beyond
  // u32.
  t.build_sparse(boxes, listed);
  t.build_coarse(wide, bounds);
  return t;
}

void TerrainMesh::build_coarse(std::vector<Wide>& wide, const std::vector<double>& bounds) {
  wide_count_ = wide.size();
  if (wide.empty()) return;
  // The level of each wide triangle: the first coarse grid where its box is small.
  auto coarse_box = [](const Box& b, int shift) {
    return Box{b.col_lo >> shift, b.col_hi >> shift, b.row_lo >> shift, b.row_hi >> shift};
  };
  auto small = [](const Box& b) {
    const auto w = static_cast<std::uint64_t>(b.col_hi - b.col_lo) + 1;  // at most 2^(64-shift)
    const auto h = static_cast<std::uint64_t>(b.row_hi - b.row_lo) + 1;
    return w <= kMaxListedCells && h <= kMaxListedCells && w * h <= kMaxListedCells;
  };
  // The height bound of a wide triangle is raised in the dense grid's own cells where its box
  // meets the grid, as long as that work stays within the grid's size, so that the fine cells
  // keep their tight bound; the bounds of the triangles past that budget go to their coarse
  // cells instead.
  std::vector<std::uint8_t> in_fine(wide.size(), 0);
  if (dense_) {
    // Fine-cell updates may total at most twice the dense cell count. Triangles are taken in
    // order; one whose clipped area exceeds what remains is skipped, but later smaller ones may
    // still fit.
    std::uint64_t budget = 2 * static_cast<std::uint64_t>(top_.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
      const Box& b = wide[i].box;
      // The box is clipped to the dense grid. An empty clip costs nothing and still marks the
      // triangle as handled, since height_bound answers nothing outside the grid.
      const std::int64_t c_lo = std::max(b.col_lo, col0_), c_hi = std::min(b.col_hi, col0_ + cols_ - 1);
      const std::int64_t r_lo = std::max(b.row_lo, row0_), r_hi = std::min(b.row_hi, row0_ + rows_ - 1);
      const std::uint64_t area =
          (c_lo > c_hi || r_lo > r_hi) ? 0 : static_cast<std::uint64_t>(c_hi - c_lo + 1) * static_cast<std::uint64_t>(r_hi - r_lo + 1);
      if (area > budget) continue;
      budget -= area;
      in_fine[i] = 1;
      const double bound = bounds[wide[i].triangle];
      for (std::int64_t r = r_lo; r <= r_hi; ++r)
        for (std::int64_t c = c_lo; c <= c_hi; ++c) {
          double& top = top_[static_cast<std::size_t>((r - row0_) * cols_ + (c - col0_))];
          top = std::max(top, bound);
        }
    }
  }
  // A triangle's level is the first whose shift, (level + 1) * kShiftStep capped at 63, makes its
  // box small; boxes never small enough go to the last level.
  std::vector<int> level_of(wide.size());
  std::vector<std::size_t> per_level(kCoarseLevels, 0);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    int level = 0;
    while (level + 1 < kCoarseLevels && !small(coarse_box(wide[i].box, std::min(63, (level + 1) * kShiftStep))))
      ++level;
    level_of[i] = level;
    ++per_level[level];
  }
  // One coarse grid per level that has triangles, in increasing shift order; empty levels add no
  // grid.
  for (int level = 0; level < kCoarseLevels; ++level) {
    if (per_level[level] == 0) continue;
    Coarse& g = coarse_.emplace_back();
    g.shift = std::min(63, (level + 1) * kShiftStep);
    // Count, then place: triangles stay ascending within every cell. The table starts small and
    // doubles at half load, so its memory follows the cells in use.
    std::size_t used = 0;
    // Linear probing from the hashed slot, where count 0 marks an empty slot. Growth keeps the
    // load at half or below, so a probe always reaches the cell or an empty slot.
    auto insert = [&](std::int64_t c, std::int64_t r) -> CoarseSlot& {
      for (std::uint64_t i = mix(c, r) & g.mask;; i = (i + 1) & g.mask) {
        CoarseSlot& s = g.slots[i];
        if (s.count == 0) {
          s.col = c;
          s.row = r;
          ++used;
          return s;
        }
        if (s.col == c && s.row == r) return s;
      }
    };
    // Table sizes stay powers of two, so masking with size - 1 wraps the probe.
    g.slots.assign(16, CoarseSlot{});
    g.mask = 15;
    // Doubling re-places every occupied slot at its new hashed position, keeping its counts.
    auto grow = [&] {
      std::vector<CoarseSlot> old = std::move(g.slots);
      g.slots.assign(old.size() * 2, CoarseSlot{});
      g.mask = g.slots.size() - 1;
      for (const CoarseSlot& s : old) {
        if (s.count == 0) continue;
        std::uint64_t i = mix(s.col, s.row) & g.mask;
        while (g.slots[i].count != 0) i = (i + 1) & g.mask;
        g.slots[i] = s;
      }
    };
    for (std::size_t i = 0; i < wide.size(); ++i) {
      if (level_of[i] != level) continue;
      const Box b = coarse_box(wide[i].box, g.shift);
      // The end tests come after the body rather than in the loop header, so a box ending at the
      // i64 maximum never steps the counter past it.
      for (std::int64_t c = b.col_lo;; ++c) {
        for (std::int64_t r = b.row_lo;; ++r) {
          // Growth is checked before every insert, including repeats of an existing cell, so used
          // + 1 never exceeds half the slots.
          if (2 * (used + 1) > g.slots.size()) grow();
          CoarseSlot& s = insert(c, r);
          ++s.count;
          // A triangle whose bound went into the fine grid leaves the coarse top alone; the other
          // triangles raise it.
          if (!in_fine[i]) s.top = std::max(s.top, bounds[wide[i].triangle]);
          if (r == b.row_hi) break;
        }
        if (c == b.col_hi) break;
      }
    }
    // Starts are assigned in slot order, and empty slots get a zero-length range.
    std::size_t running = 0;
    for (CoarseSlot& s : g.slots) {
      s.start = running;
      running += s.count;
    }
    g.entries.resize(running);
    // The fill pass places each triangle at its cell's start plus a per-slot fill count. Because
    // wide is ascending, every coarse list is in ascending triangle order.
    std::vector<std::uint32_t> filled(g.slots.size(), 0);
    for (std::size_t i = 0; i < wide.size(); ++i) {
      if (level_of[i] != level) continue;
      const Box b = coarse_box(wide[i].box, g.shift);
      for (std::int64_t c = b.col_lo;; ++c) {
        for (std::int64_t r = b.row_lo;; ++r) {
          // The lookup always finds the cell here, because the counting pass inserted every cell
          // of every box at this level.
          const CoarseSlot* s = g.find(c, r);
          const auto slot = static_cast<std::size_t>(s - g.slots.data());
          g.entries[s->start + filled[slot]++] = wide[i];
          if (r == b.row_hi) break;
        }
        if (c == b.col_hi) break;
      }
    }
  }
}

// Stops at the cell or at the first empty slot; the load limit guarantees an empty slot exists.
const TerrainMesh::CoarseSlot* TerrainMesh::Coarse::find(std::int64_t col, std::int64_t row) const noexcept {
  for (std::uint64_t i = mix(col, row) & mask;; i = (i + 1) & mask) {
    const CoarseSlot& s = slots[i];
    if (s.count == 0) return nullptr;
    if (s.col == col && s.row == row) return &s;
  }
}

void TerrainMesh::build_sparse(const std::vector<Box>& boxes, const std::vector<std::uint32_t>& listed) {
  // Pass 1: count the triangles of every occupied cell in an open-addressed table that doubles
  // at half load. Pass 2: turn counts into starts. Pass 3: fill, triangles in ascending order.
  std::uint64_t cap = 16;
  while (cap < 2 * listed.size()) cap <<= 1;
  // Initial size is the smallest power of two that is at least 16 and at least twice the listed
  // count.
  slots_.assign(cap, SparseSlot{});
  slot_mask_ = cap - 1;
  std::size_t used = 0;
  auto insert = [&](std::int64_t c, std::int64_t r) -> SparseSlot& {
    for (std::uint64_t i = mix(c, r) & slot_mask_;; i = (i + 1) & slot_mask_) {
      SparseSlot& s = slots_[i];
      if (s.count == 0) {
        s.col = c;
        s.row = r;
        ++used;
        return s;
      }
      if (s.col == c && s.row == r) return s;
    }
  };
  auto grow = [&] {
    std::vector<SparseSlot> old = std::move(slots_);
    slots_.assign(old.size() * 2, SparseSlot{});
    slot_mask_ = slots_.size() - 1;
    for (const SparseSlot& s : old) {
      if (s.count == 0) continue;
      std::uint64_t i = mix(s.col, s.row) & slot_mask_;
      while (slots_[i].count != 0) i = (i + 1) & slot_mask_;
      slots_[i] = s;
    }
  };
  for (std::uint32_t k : listed) {
    const Box& b = boxes[k];
    for (std::int64_t c = b.col_lo;; ++c) {
      for (std::int64_t r = b.row_lo;; ++r) {
        // Same invariant as the coarse tables: growth before each insert keeps the load at half or
        // below.
        if (2 * (used + 1) > slots_.size()) grow();
        ++insert(c, r).count;
        if (r == b.row_hi) break;
      }
      if (c == b.col_hi) break;
    }
  }
  std::size_t running = 0;
  for (SparseSlot& s : slots_) {
    s.start = running;
    running += s.count;
  }
  entries_.resize(running);
  std::vector<std::uint32_t> filled(slots_.size(), 0);
  for (std::uint32_t k : listed) {
    const Box& b = boxes[k];
    for (std::int64_t c = b.col_lo;; ++c) {
      for (std::int64_t r = b.row_lo;; ++r) {
        // Every cell was inserted in the counting pass, so the lookup finds it, and the fill count
        // keeps each cell's triangles ascending.
        const SparseSlot* s = find_slot(c, r);
        std::size_t slot = static_cast<std::size_t>(s - slots_.data());
        entries_[s->start + filled[slot]++] = k;
        if (r == b.row_hi) break;
      }
      if (c == b.col_hi) break;
    }
  }
}

const TerrainMesh::SparseSlot* TerrainMesh::find_slot(std::int64_t col, std::int64_t row) const noexcept {
  // No sparse table exists when only wide triangles were given, so every lookup then finds
  // nothing.
  if (slots_.empty()) return nullptr;
  for (std::uint64_t i = mix(col, row) & slot_mask_;; i = (i + 1) & slot_mask_) {
    const SparseSlot& s = slots_[i];
    if (s.count == 0) return nullptr;
    if (s.col == col && s.row == row) return &s;
  }
}

// Positions use the same floor division as the boxes, so a point falls in the cell of every box
// that covers it.
std::int64_t TerrainMesh::column_of(double x) const noexcept { return saturating_floor(x / cell_); }
std::int64_t TerrainMesh::row_of(double y) const noexcept { return saturating_floor(y / cell_); }

std::span<const std::uint32_t> TerrainMesh::cell_list(std::int64_t col, std::int64_t row) const noexcept {
  if (dense_) {
    // Differences in 128 bits: a saturated column minus col0 must not wrap into the grid.
    __int128 c = static_cast<__int128>(col) - col0_, r = static_cast<__int128>(row) - row0_;
    if (c < 0 || r < 0 || c >= cols_ || r >= rows_) return {};
    std::size_t cell = static_cast<std::size_t>(r * cols_ + c);
    // A cell's list runs from its own start to the next cell's start.
    return std::span<const std::uint32_t>(entries_).subspan(starts_[cell], starts_[cell + 1] - starts_[cell]);
  }
  const SparseSlot* s = find_slot(col, row);
  if (s == nullptr) return {};
  return std::span<const std::uint32_t>(entries_).subspan(s->start, s->count);
}

std::optional<double> TerrainMesh::triangle_height(std::uint32_t t, double x, double y) const noexcept {
  const double* a = &xyz_[3 * std::size_t{idx_[3 * std::size_t{t}]}];
  const double* b = &xyz_[3 * std::size_t{idx_[3 * std::size_t{t} + 1]}];
  const double* c = &xyz_[3 * std::size_t{idx_[3 * std::size_t{t} + 2]}];
  const double e1x = b[0] - a[0], e1y = b[1] - a[1];
  const double e2x = c[0] - a[0], e2y = c[1] - a[1];
  // Barycentric weights in plan: u for vertex 1, v for vertex 2 and w = 1 - u - v for vertex 0. A
  // near-zero plan determinant, from a vertical or degenerate triangle, gives no height.
  const double det = e1x * e2y - e2x * e1y;
  if (std::fabs(det) <= kPlanAreaEpsilon) return std::nullopt;
  const double dx = x - a[0], dy = y - a[1];
  const double u = (e2y * dx - e2x * dy) / det;  // weight of vertex 1
  const double v = (e1x * dy - e1y * dx) / det;  // weight of vertex 2
  // A point counts as inside when every weight is at least -1e-9, so a point on a shared edge is
  // inside both triangles.
  if (v < kWeightSlack || u < kWeightSlack) return std::nullopt;
  const double w = 1.0 - u - v;
  if (w < kWeightSlack) return std::nullopt;
  // Example: for plan vertices (0,0), (1,0), (0,1) and the point (0.25, 0.25), u = v = 0.25 and w
  // = 0.5, so the height is 0.5 za + 0.25 zb + 0.25 zc.
  return v * c[2] + (w * a[2] + u * b[2]);
}

template <class F>
void TerrainMesh::for_each_candidate(double x, double y, F&& consider) const {
  const std::int64_t col = column_of(x), row = row_of(y);
  std::span<const std::uint32_t> listed = cell_list(col, row);
  // Without wide triangles, the cell's list is already the complete ascending candidate list.
  if (coarse_.empty()) {
    for (std::uint32_t t : listed) consider(t);
    return;
  }
  // Candidates in ascending triangle order: the cell's list merged with the wide triangles whose
  // fine box holds this cell (exactly the triangles a full per-cell listing would give), found in
  // one coarse cell per coarse grid.
  struct Cursor {
    const Wide* at;
    const Wide* end;
  };
  // There is at most one coarse grid per level, so one cursor per grid fits this array.
  Cursor cursors[kCoarseLevels];
  int n = 0;
  // A coarse cell holds every wide triangle whose coarse box covers it, which can include
  // triangles whose fine box misses the query cell; holds filters those out.
  auto holds = [&](const Wide& w) {
    return col >= w.box.col_lo && col <= w.box.col_hi && row >= w.box.row_lo && row <= w.box.row_hi;
  };
  auto skip = [&](Cursor& c) {
    while (c.at != c.end && !holds(*c.at)) ++c.at;
  };
  for (const Coarse& g : coarse_) {
    const CoarseSlot* s = g.find(col >> g.shift, row >> g.shift);
    if (s == nullptr) continue;
    Cursor c{g.entries.data() + s->start, g.entries.data() + s->start + s->count};
    skip(c);
    if (c.at != c.end) cursors[n++] = c;
  }
  // k-way merge: take the smallest triangle among the cursor heads, first passing on the cell-list
  // entries below it. Wide and listed triangles are disjoint and each wide triangle sits in one
  // grid, so no triangle is offered twice.
  std::size_t i = 0;
  for (;;) {
    int m = -1;
    for (int k = 0; k < n; ++k)
      if (cursors[k].at != cursors[k].end && (m < 0 || cursors[k].at->triangle < cursors[m].at->triangle)) m = k;
    if (m < 0) break;
    const std::uint32_t t = cursors[m].at->triangle;
    while (i < listed.size() && listed[i] < t) consider(listed[i++]);
    consider(t);
    ++cursors[m].at;
    skip(cursors[m]);
  }
  while (i < listed.size()) consider(listed[i++]);
}

std::optional<double> TerrainMesh::sample_z(double x, double y) const {
  std::optional<double> best;
  for_each_candidate(x, y, [&](std::uint32_t t) {
    std::optional<double> h = triangle_height(t, x, y);
    if (!h) return;
    // The highest wins; the first of equal heights stays; a NaN height (only reachable from
    // overflowing coordinates) never displaces a number.
    if (!best || *h > *best || (std::isnan(*best) && !std::isnan(*h))) best = h;
  });
  return best;
}

// Counts every entry the walk visits, including coarse entries that holds rejects, so the total
// can exceed the number of candidates passed on.
std::size_t TerrainMesh::entries_examined(double x, double y) const {
  const std::int64_t col = column_of(x), row = row_of(y);
  std::size_t n = cell_list(col, row).size();
  for (const Coarse& g : coarse_)
    if (const CoarseSlot* s = g.find(col >> g.shift, row >> g.shift)) n += s->count;
  return n;
}

std::optional<double> TerrainMesh::height_bound(double x, double y) const {
  // Only the dense form keeps fine bounds; the sparse form and points outside the dense grid have
  // no bound.
  if (!dense_) return std::nullopt;
  const std::int64_t col = column_of(x), row = row_of(y);
  __int128 c = static_cast<__int128>(col) - col0_, r = static_cast<__int128>(row) - row0_;
  if (c < 0 || r < 0 || c >= cols_ || r >= rows_) return std::nullopt;
  double top = top_[static_cast<std::size_t>(r * cols_ + c)];
  for (const Coarse& g : coarse_)
    if (const CoarseSlot* s = g.find(col >> g.shift, row >> g.shift)) top = std::max(top, s->top);
  return top;
}

bool TerrainMesh::below_surface(double x, double y, double z) const {
  // The shortcut: at or above the cell's height bound no triangle can put the ground higher.
  if (auto top = height_bound(x, y); top && z >= *top) return false;
  std::optional<double> h = sample_z(x, y);
  // Below means more than 0.1 under the highest ground, and a point with no ground beneath is
  // never below. Example: with ground at 5.0, z = 4.95 is not below and z = 4.85 is.
  return h.has_value() && z < *h - 0.1;
}

}  // namespace ql_geo::terrain_sample
