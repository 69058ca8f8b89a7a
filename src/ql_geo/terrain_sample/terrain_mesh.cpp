#include "ql_geo/terrain_sample/terrain_mesh.hpp"

#include <algorithm>
#include <cmath>

namespace ql_geo::terrain_sample {
namespace {

constexpr double kPlanAreaEpsilon = 2.220446049250313e-16;  // |det| at or below: no plan area
constexpr double kWeightSlack = -0.000000001;                // weights down to this count as inside
constexpr double kDefaultCell = 8.0;

// floor(q) as i64, saturating at the i64 bounds (NaN gives 0), so that positions far outside any
// sensible frame still land in a well-defined cell.
std::int64_t saturating_floor(double q) noexcept {
  double f = std::floor(q);
  if (std::isnan(f)) return 0;
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

std::uint64_t mix(std::int64_t col, std::int64_t row) noexcept {
  std::uint64_t z = static_cast<std::uint64_t>(col) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(row);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::optional<TerrainMesh> TerrainMesh::create(std::span<const double> coordinates,
                                               std::span<const std::uint32_t> indices) {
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
  auto vx = [&](std::size_t tri, int k) { return coordinates[3 * std::size_t{indices[3 * tri + k]}]; };
  auto vy = [&](std::size_t tri, int k) { return coordinates[3 * std::size_t{indices[3 * tri + k]} + 1]; };
  auto vz = [&](std::size_t tri, int k) { return coordinates[3 * std::size_t{indices[3 * tri + k]} + 2]; };

  // Cell edge: the mean of each triangle's larger plan extent.
  if (tris == 0) {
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
  t.cell_ = (mean > 0.0 && std::isfinite(mean)) ? mean : kDefaultCell;

  // Cell boxes and height bounds; very large boxes go to the wide list.
  std::vector<Box> boxes(tris);
  std::vector<double> bounds(tris);
  std::vector<std::uint32_t> listed;
  listed.reserve(tris);
  for (std::size_t k = 0; k < tris; ++k) {
    double x0 = vx(k, 0), x1 = vx(k, 1), x2 = vx(k, 2);
    double y0 = vy(k, 0), y1 = vy(k, 1), y2 = vy(k, 2);
    double z0 = vz(k, 0), z1 = vz(k, 1), z2 = vz(k, 2);
    Box b{saturating_floor(std::min({x0, x1, x2}) / t.cell_), saturating_floor(std::max({x0, x1, x2}) / t.cell_),
          saturating_floor(std::min({y0, y1, y2}) / t.cell_), saturating_floor(std::max({y0, y1, y2}) / t.cell_)};
    boxes[k] = b;
    double zmin = std::min({z0, z1, z2}), zmax = std::max({z0, z1, z2});
    bounds[k] = zmax + (std::max(std::fabs(zmin), std::fabs(zmax)) + 1.0) * 0.000001;
    // Box sides as 128-bit values: a side can span the whole i64 range.
    unsigned __int128 w = static_cast<unsigned __int128>(static_cast<__int128>(b.col_hi) - b.col_lo + 1);
    unsigned __int128 h = static_cast<unsigned __int128>(static_cast<__int128>(b.row_hi) - b.row_lo + 1);
    if (w > kMaxListedCells || h > kMaxListedCells || w * h > kMaxListedCells) {
      t.wide_.push_back(Wide{static_cast<std::uint32_t>(k), b});
      t.wide_top_ = std::max(t.wide_top_, bounds[k]);
    } else {
      listed.push_back(static_cast<std::uint32_t>(k));
    }
  }
  if (listed.empty()) return t;  // only wide triangles: empty sparse index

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
  bool overflow = __builtin_sub_overflow(col_hi, col0, &cols) || __builtin_add_overflow(cols, 1, &cols) ||
                  __builtin_sub_overflow(row_hi, row0, &rows) || __builtin_add_overflow(rows, 1, &rows) ||
                  __builtin_mul_overflow(cols, rows, &cells);
  const std::uint64_t cap = std::max<std::uint64_t>(16 * std::uint64_t{tris}, 65536);
  if (!overflow && static_cast<std::uint64_t>(cells) <= cap) {
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(cells) + 1, 0);
    for (std::uint32_t k : listed) {
      const Box& b = boxes[k];
      for (std::int64_t r = b.row_lo; r <= b.row_hi; ++r)
        for (std::int64_t c = b.col_lo; c <= b.col_hi; ++c) ++counts[(r - row0) * cols + (c - col0)];
    }
    std::uint64_t running = 0;
    bool fits = true;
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
      t.top_.assign(static_cast<std::size_t>(cells), -std::numeric_limits<double>::infinity());
      std::vector<std::uint32_t> next(counts.begin(), counts.end() - 1);
      for (std::uint32_t k : listed) {
        const Box& b = boxes[k];
        for (std::int64_t r = b.row_lo; r <= b.row_hi; ++r)
          for (std::int64_t c = b.col_lo; c <= b.col_hi; ++c) {
            std::size_t cell = static_cast<std::size_t>((r - row0) * cols + (c - col0));
            t.entries_[next[cell]++] = k;
            t.top_[cell] = std::max(t.top_[cell], bounds[k]);
          }
      }
      t.starts_ = std::move(counts);
      return t;
    }
  }
  t.build_sparse(boxes, listed);
  return t;
}

void TerrainMesh::build_sparse(const std::vector<Box>& boxes, const std::vector<std::uint32_t>& listed) {
  // Pass 1: count the triangles of every occupied cell in an open-addressed table that doubles
  // at half load. Pass 2: turn counts into starts. Pass 3: fill, triangles in ascending order.
  std::uint64_t cap = 16;
  while (cap < 2 * listed.size()) cap <<= 1;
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
  if (slots_.empty()) return nullptr;
  for (std::uint64_t i = mix(col, row) & slot_mask_;; i = (i + 1) & slot_mask_) {
    const SparseSlot& s = slots_[i];
    if (s.count == 0) return nullptr;
    if (s.col == col && s.row == row) return &s;
  }
}

std::int64_t TerrainMesh::column_of(double x) const noexcept { return saturating_floor(x / cell_); }
std::int64_t TerrainMesh::row_of(double y) const noexcept { return saturating_floor(y / cell_); }

std::span<const std::uint32_t> TerrainMesh::cell_list(std::int64_t col, std::int64_t row) const noexcept {
  if (dense_) {
    // Differences in 128 bits: a saturated column minus col0 must not wrap into the grid.
    __int128 c = static_cast<__int128>(col) - col0_, r = static_cast<__int128>(row) - row0_;
    if (c < 0 || r < 0 || c >= cols_ || r >= rows_) return {};
    std::size_t cell = static_cast<std::size_t>(r * cols_ + c);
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
  const double det = e1x * e2y - e2x * e1y;
  if (std::fabs(det) <= kPlanAreaEpsilon) return std::nullopt;
  const double dx = x - a[0], dy = y - a[1];
  const double u = (e2y * dx - e2x * dy) / det;  // weight of vertex 1
  const double v = (e1x * dy - e1y * dx) / det;  // weight of vertex 2
  if (v < kWeightSlack || u < kWeightSlack) return std::nullopt;
  const double w = 1.0 - u - v;
  if (w < kWeightSlack) return std::nullopt;
  return v * c[2] + (w * a[2] + u * b[2]);
}

std::optional<double> TerrainMesh::sample_z(double x, double y) const {
  const std::int64_t col = column_of(x), row = row_of(y);
  std::span<const std::uint32_t> listed = cell_list(col, row);
  std::optional<double> best;
  auto consider = [&](std::uint32_t t) {
    std::optional<double> h = triangle_height(t, x, y);
    if (!h) return;
    // The highest wins; the first of equal heights stays; a NaN height (only reachable from
    // overflowing coordinates) never displaces a number.
    if (!best || *h > *best || (std::isnan(*best) && !std::isnan(*h))) best = h;
  };
  // Candidates in ascending triangle order: the cell's list merged with the wide triangles whose
  // box holds this cell (exactly the triangles a full per-cell listing would give).
  std::size_t i = 0;
  for (const Wide& w : wide_) {
    if (col < w.box.col_lo || col > w.box.col_hi || row < w.box.row_lo || row > w.box.row_hi) continue;
    while (i < listed.size() && listed[i] < w.triangle) consider(listed[i++]);
    consider(w.triangle);
  }
  while (i < listed.size()) consider(listed[i++]);
  return best;
}

bool TerrainMesh::below_surface(double x, double y, double z) const {
  if (dense_) {
    const std::int64_t col = column_of(x), row = row_of(y);
    __int128 c = static_cast<__int128>(col) - col0_, r = static_cast<__int128>(row) - row0_;
    if (c >= 0 && r >= 0 && c < cols_ && r < rows_) {
      double top = std::max(top_[static_cast<std::size_t>(r * cols_ + c)], wide_top_);
      if (z >= top) return false;
    }
  }
  std::optional<double> h = sample_z(x, y);
  return h.has_value() && z < *h - 0.1;
}

}  // namespace ql_geo::terrain_sample
