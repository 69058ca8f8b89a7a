/*
 * Builds and fills the numeric and categorical canvases of an area run, places each tile's centre
 * crop on them, and blanks runs of cells for the polygon clip. A numeric canvas is made by
 * `empty_like` in the first tile's kind. Before each numeric placement, `needs_promotion` decides
 * whether `promote` must widen the canvas to f64, and only then may `place_crop` run. `place_crop`
 * copies rows straight when the kinds match and converts cell by cell onto f64 otherwise. `clip`
 * drives `blank_run` through the clip module's run callback, writing each kind's own missing
 * marker.
 */
#include "ql_geo/area_grid_canvas/area_grid_canvas.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/tiling/clip/clip.hpp"

namespace ql_geo::area_grid_canvas {
namespace {

using namespace surface_values;

constexpr std::uint16_t kHalfMissing = area_grid_tile::kHalfMissing;

// S cells of tile row W + j, from tile column W, to canvas row row_offset + j from col_offset.
template <class T>
void copy_rows(std::vector<T>& canvas, const std::vector<T>& tile, const CropGeometry& g) {
  // Row j of the crop starts at tile cell (W + j)·U + W. For example, U = 256 and S = 128 give W =
  // 64, so row 0 reads from tile cell 64·256 + 64; tile (1, 2) lands at canvas row 128 + j, column
  // 256.
  for (std::uint64_t j = 0; j < g.step; ++j) {
    const T* from = tile.data() + (g.offset + j) * g.tile_side + g.offset;
    T* to = canvas.data() + (g.row_offset + j) * g.width + g.col_offset;
    std::memcpy(to, from, g.step * sizeof(T));
  }
}

// The cells [from, from + n) of a frame's value section that its bitmap marks missing, given
// `missing` in the canvas row `to` that received them. A bitmap byte of eight present cells (the
// common case) is passed over whole.
template <class T>
void mark_missing_run(T* to, const std::uint8_t* valid, std::size_t from, std::size_t n, T missing) noexcept {
  // The skip needs a byte-aligned cell index, eight cells left in the run and a full byte. For
  // example, from = 70 and n = 20 checks cells 70 and 71 one by one, then tests byte 9 as a whole
  // for cells 72–79.
  std::size_t k = 0;
  while (k < n) {
    const std::size_t i = from + k;
    if ((i & 7) == 0 && k + 8 <= n && valid[i >> 3] == 0xFFU) {
      k += 8;
      continue;
    }
    if (!bit(valid, i)) to[k] = missing;
    ++k;
  }
}

// The S cells of each crop row copied as stored from a frame's value section, then its missing
// cells marked.
template <class T>
void copy_frame_rows(std::vector<T>& canvas, const area_grid_tile::FrameTile& tile, const CropGeometry& g,
                     T missing) {
  for (std::uint64_t j = 0; j < g.step; ++j) {
    // The same row start as `copy_rows`, here as a cell index into the raw value bytes and the
    // bitmap.
    const std::size_t src = (g.offset + j) * g.tile_side + g.offset;
    T* to = canvas.data() + (g.row_offset + j) * g.width + g.col_offset;
    std::memcpy(to, tile.values + src * sizeof(T), g.step * sizeof(T));
    // The memcpy first writes whatever the frame stores under missing cells; this pass then
    // overwrites those cells with the kind's marker.
    mark_missing_run<T>(to, tile.valid, src, g.step, missing);
  }
}

template <class T>
T load(const std::uint8_t* values, std::size_t i) noexcept {
  // Copied through memcpy because the frame's value bytes need not be aligned for T.
  T v;
  std::memcpy(&v, values + i * sizeof(T), sizeof v);
  return v;
}

void set_bit(std::uint8_t* bits, std::size_t i) noexcept { bits[i >> 3] |= static_cast<std::uint8_t>(1U << (i & 7)); }

// Clears bits [begin, end): whole bytes at once between the partial ones at either end.
void clear_bits(std::uint8_t* bits, std::size_t begin, std::size_t end) noexcept {
  // For example, begin = 5 and end = 30 clears bits 5–7 one at a time, then bytes 1 and 2 (bits
  // 8–23) with memset, then bits 24–29 one at a time.
  while (begin < end && (begin & 7)) {
    bits[begin >> 3] &= static_cast<std::uint8_t>(~(1U << (begin & 7)));
    ++begin;
  }
  // When only a partial byte remains, begin may already be past end; the check is then skipped by
  // the prior loop leaving begin == end.
  if (end - begin >= 8) {
    const std::size_t bytes = (end - begin) / 8;
    std::memset(bits + (begin >> 3), 0, bytes);
    begin += bytes * 8;
  }
  for (; begin < end; ++begin) bits[begin >> 3] &= static_cast<std::uint8_t>(~(1U << (begin & 7)));
}

// `cells` copies of `fill` in a fresh list. The first touch of its pages is most of what making a
// large canvas costs: they are mapped first, as large pages where the system has them and on the
// shared pool, and then filled.
template <class T>
std::vector<T> fresh(std::size_t cells, T fill) {
  std::vector<T> v;
  v.reserve(cells);
  // Run on the reserved but still empty buffer, so the later resize writes pages that are already
  // mapped.
  ql_base::parallel::prefault(v.data(), cells * sizeof(T));
  v.resize(cells, fill);
  return v;
}

}  // namespace

ValueColumn empty_like(Kind kind, std::uint32_t divisor, std::size_t cells) {
  switch (kind) {
    // Every cell starts missing: the half NaN, the float or double quiet NaN, or for i16 zero
    // values with all validity bits clear, so no cell counts as present until a tile sets it.
    case Kind::F16: return ValueColumn::f16(fresh<std::uint16_t>(cells, kHalfMissing));
    case Kind::F32: return ValueColumn::f32(fresh<float>(cells, std::numeric_limits<float>::quiet_NaN()));
    case Kind::I16:
      return ValueColumn::i16(fresh<std::int16_t>(cells, 0), fresh<std::uint8_t>(bitmap_bytes(cells), 0), divisor);
    case Kind::F64: break;
  }
  // F64 breaks out of the switch to this shared return.
  return ValueColumn::f64(fresh<double>(cells, std::numeric_limits<double>::quiet_NaN()));
}

bool needs_promotion(const ValueColumn& canvas, const GridTile& tile) noexcept {
  // An f64 canvas takes every numeric kind through conversion, so it never needs widening.
  if (canvas.kind() == Kind::F64) return false;
  if (canvas.kind() != tile.value_kind()) return true;
  if (canvas.kind() == Kind::I16)
    return std::get<I16Cells>(canvas.cells()).divisor != std::get<I16Cells>(tile.cells).divisor;
  return false;
}

bool needs_promotion(const ValueColumn& canvas, const area_grid_tile::FrameTile& tile) noexcept {
  if (canvas.kind() == Kind::F64) return false;
  if (canvas.kind() != tile.kind) return true;
  if (canvas.kind() == Kind::I16) return std::get<I16Cells>(canvas.cells()).divisor != tile.divisor;
  return false;
}

void promote(ValueColumn& canvas) {
  if (canvas.kind() == Kind::F64) return;
  // `values_f64` yields each cell's physical value, and the canvas column is then replaced whole.
  std::vector<double> wide = canvas.values_f64();
  canvas = ValueColumn::f64(std::move(wide));
}

void place_crop(ValueColumn& canvas, const GridTile& tile, const CropGeometry& g) {
  // An empty crop writes nothing.
  if (g.step == 0) return;
  auto& cells = canvas.cells();
  if (canvas.kind() == tile.value_kind()) {
    switch (canvas.kind()) {
      case Kind::F16: copy_rows(std::get<F16Cells>(cells).bits, std::get<F16Cells>(tile.cells).bits, g); return;
      case Kind::F32: copy_rows(std::get<F32Cells>(cells).values, std::get<F32Cells>(tile.cells).values, g); return;
      case Kind::F64: copy_rows(std::get<F64Cells>(cells).values, std::get<F64Cells>(tile.cells).values, g); return;
      case Kind::I16: {
        // Only cells the tile has a value for are written: a missing tile cell stores the wire's
        // zero, which must not stand in for a value an earlier tile placed there.
        auto& to = std::get<I16Cells>(cells);
        const auto& from = std::get<I16Cells>(tile.cells);
        for (std::uint64_t j = 0; j < g.step; ++j) {
          const std::size_t src = (g.offset + j) * g.tile_side + g.offset;
          const std::size_t dst = (g.row_offset + j) * g.width + g.col_offset;
          for (std::uint64_t k = 0; k < g.step; ++k) {
            if (!bit(from.valid.data(), src + k)) continue;
            to.values[dst + k] = from.values[src + k];
            set_bit(to.valid.data(), dst + k);
          }
        }
        return;
      }
    }
  }
  // Reached only when kinds differ, which the caller makes safe by promoting first; a non-f64
  // canvas here would make `std::get` throw `std::bad_variant_access`.
  auto& wide = std::get<F64Cells>(cells).values;  // any other kind lands on an f64 canvas
  for (std::uint64_t j = 0; j < g.step; ++j) {
    const std::size_t src = (g.offset + j) * g.tile_side + g.offset;
    double* to = wide.data() + (g.row_offset + j) * g.width + g.col_offset;
    // `get_f64` gives the tile cell's physical value.
    for (std::uint64_t k = 0; k < g.step; ++k) to[k] = tile.get_f64(src + k);
  }
}

void place_crop(ValueColumn& canvas, const area_grid_tile::FrameTile& tile, const CropGeometry& g) {
  if (g.step == 0) return;
  auto& cells = canvas.cells();
  if (canvas.kind() == tile.kind) {
    switch (canvas.kind()) {
      case Kind::F16: copy_frame_rows(std::get<F16Cells>(cells).bits, tile, g, kHalfMissing); return;
      case Kind::F32:
        copy_frame_rows(std::get<F32Cells>(cells).values, tile, g, std::numeric_limits<float>::quiet_NaN());
        return;
      case Kind::F64:
        copy_frame_rows(std::get<F64Cells>(cells).values, tile, g, std::numeric_limits<double>::quiet_NaN());
        return;
      case Kind::I16: {
        auto& to = std::get<I16Cells>(cells);
        for (std::uint64_t j = 0; j < g.step; ++j) {
          const std::size_t src = (g.offset + j) * g.tile_side + g.offset;
          const std::size_t dst = (g.row_offset + j) * g.width + g.col_offset;
          for (std::uint64_t k = 0; k < g.step; ++k) {
            // As in the owned-tile path, an i16 cell whose bit is clear keeps what an earlier tile
            // placed.
            if (!bit(tile.valid, src + k)) continue;
            to.values[dst + k] = load<std::int16_t>(tile.values, src + k);
            set_bit(to.valid.data(), dst + k);
          }
        }
        return;
      }
    }
  }
  // Any other kind lands on an f64 canvas, each cell as its physical value.
  auto& wide = std::get<F64Cells>(cells).values;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (std::uint64_t j = 0; j < g.step; ++j) {
    const std::size_t src = (g.offset + j) * g.tile_side + g.offset;
    double* to = wide.data() + (g.row_offset + j) * g.width + g.col_offset;
    for (std::uint64_t k = 0; k < g.step; ++k) {
      const std::size_t i = src + k;
      if (!bit(tile.valid, i)) {
        to[k] = kNaN;
        continue;
      }
      switch (tile.kind) {
        case Kind::F16: to[k] = half_to_f64(load<std::uint16_t>(tile.values, i)); break;
        case Kind::F32: to[k] = static_cast<double>(load<float>(tile.values, i)); break;
        case Kind::I16:
          // The stored integer scaled by the frame's divisor. For example, 1234 at divisor 100
          // gives 12.34.
          to[k] = static_cast<double>(load<std::int16_t>(tile.values, i)) / static_cast<double>(tile.divisor);
          break;
        case Kind::F64: to[k] = load<double>(tile.values, i); break;
      }
    }
  }
}

std::expected<void, std::string> CategoricalCanvas::place(const area_grid_tile::CategoricalCells& tile,
                                                          const CropGeometry& g) {
  constexpr std::uint32_t kNoCode = area_grid_tile::CategoricalCells::kNoCode;
  // Tile code to canvas code, indexed by tile label position. kNoCode means no cell of the tile
  // uses that label.
  std::vector<std::uint32_t> mapped(tile.labels.size(), kNoCode);
  for (std::uint32_t code : tile.codes)
    if (code < mapped.size()) mapped[code] = 0;  // used; the canvas code comes below
  // New labels get codes in tile label order. `index_.insert` returns the code of the label just
  // appended to `labels_`, whose deque storage keeps the indexed strings in place.
  for (std::size_t k = 0; k < mapped.size(); ++k) {
    if (mapped[k] == kNoCode) continue;
    const std::uint32_t found = index_.find(tile.labels[k]);
    if (found != tiling::categorical::LabelIndex::kNone) {
      mapped[k] = found;
      continue;
    }
    // On this error, labels already appended in this call remain, and no crop cell has been
    // written.
    if (labels_.size() >= kMaxLabels) return std::unexpected(std::string("an area holds more than 65535 class labels"));
    labels_.push_back(tile.labels[k]);
    mapped[k] = index_.insert(labels_.back());
  }
  for (std::uint64_t j = 0; j < g.step; ++j) {
    const std::size_t src = (g.offset + j) * g.tile_side + g.offset;
    std::uint16_t* to = codes_.data() + (g.row_offset + j) * g.width + g.col_offset;
    for (std::uint64_t k = 0; k < g.step; ++k) {
      const std::uint32_t code = tile.codes[src + k];
      // A tile code with no entry in the label table becomes kMissing.
      to[k] = code < mapped.size() ? static_cast<std::uint16_t>(mapped[code]) : kMissing;
    }
  }
  return {};
}

void blank_run(ValueColumn& canvas, std::uint64_t width, std::uint64_t r, std::uint64_t c0, std::uint64_t c1) noexcept {
  // Flat cell indices of the run. For example, width 100, r = 3, c0 = 10 and c1 = 20 give cells
  // [310, 320).
  const std::size_t begin = r * width + c0, end = r * width + c1;
  switch (canvas.kind()) {
    case Kind::F16: {
      auto& v = std::get<F16Cells>(canvas.cells()).bits;
      std::fill(v.begin() + begin, v.begin() + end, kHalfMissing);
      return;
    }
    case Kind::F32: {
      auto& v = std::get<F32Cells>(canvas.cells()).values;
      std::fill(v.begin() + begin, v.begin() + end, std::numeric_limits<float>::quiet_NaN());
      return;
    }
    case Kind::F64: {
      auto& v = std::get<F64Cells>(canvas.cells()).values;
      std::fill(v.begin() + begin, v.begin() + end, std::numeric_limits<double>::quiet_NaN());
      return;
    }
    case Kind::I16: clear_bits(std::get<I16Cells>(canvas.cells()).valid.data(), begin, end); return;
  }
}

void clip(ValueColumn& canvas, std::uint64_t rows, std::uint64_t cols, std::span<const std::pair<double, double>> ring,
          double cell_size_m) {
  // `clip_runs` takes a plain function pointer and a context pointer. The captureless lambda below
  // converts to that pointer, and this struct carries the canvas and width through `void*`.
  struct Ctx {
    ValueColumn* canvas;
    std::uint64_t width;
  } ctx{&canvas, cols};
  tiling::clip::clip_runs(rows, cols, ring, 0.0, 0.0, cell_size_m, &ctx,
                          [](void* p, std::uint64_t r, std::uint64_t c0, std::uint64_t c1) {
                            auto& c = *static_cast<Ctx*>(p);
                            blank_run(*c.canvas, c.width, r, c0, c1);
                          });
}

}  // namespace ql_geo::area_grid_canvas
