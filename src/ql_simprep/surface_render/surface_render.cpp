/*
 * Turns a joined surface run's borrowed columns into render buffers. validate checks every
 * column's length and each surface's offsets, grid and outline. build_frames writes nine floats
 * and three dims per surface about one double-precision anchor. build_values converts the display
 * values, in any of four cell kinds, to half or single floats with a validity bitmap and a min/max
 * range. surface_render_buffers runs the three in that order and sizes its own outputs; the other
 * two index columns without bounds checks, so they rely on validate having accepted them.
 */
#include "ql_simprep/surface_render/surface_render.hpp"

#include <bit>
#include <cmath>
#include <string>
#include <limits>

#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/frame/recenter.hpp"

namespace ql_simprep::surface_render {

namespace sv = ql_geo::surface_values_view;

namespace {

// Each chunk is a multiple of 8 values, so each task owns whole validity bytes and no two tasks
// ever write the same byte.
constexpr std::size_t kChunk = 65536;        // whole validity bytes per task: 8192
// Parallel work starts at 262144 values, which is four full chunks; a 200000-value column still
// runs its 4 chunks on the caller.
constexpr std::size_t kSerialLimit = 262143;  // runs up to this many values stay on the caller

// The F16 view holds raw half bit patterns in `bits`; every other kind holds its numbers in
// `values`.
std::size_t value_count(const ValueView& v) {
  return std::visit([](const auto& c) -> std::size_t {
    if constexpr (std::is_same_v<std::decay_t<decltype(c)>, sv::F16View>) return c.bits.size();
    else return c.values.size();
  }, v.cells);
}

// Exact: every half value is a float.
float half_to_float(std::uint16_t h) {
  // Rebuilds the IEEE half: exponent 0 is zero or subnormal, frac × 2^-24; otherwise the exponent
  // is rebiased from 15 to 127 (plus 112) and the 10 fraction bits move to the top of the float's
  // 23. Exponent 31 would map to a finite float, so callers drop infinities and NaNs before
  // calling.
  const std::uint32_t sign = (h & 0x8000u) ? 1u << 31 : 0u;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  const std::uint32_t frac = h & 0x3FFu;
  if (exp == 0) {
    const float mag = std::ldexp(static_cast<float>(frac), -24);
    return sign ? -mag : mag;
  }
  return std::bit_cast<float>(sign | ((exp + 112u) << 23) | (frac << 13));
}

struct ChunkOut {
  std::uint16_t* half;
  float* out;
  std::uint8_t* validity;
};

// Converts cells [begin, end) and writes their validity bytes; `begin` is a multiple of 8.
template <class Cell>
ValueRange convert(std::size_t begin, std::size_t end, ChunkOut o, Cell&& cell) {
  // Starts at +inf and −inf, so the first valid value sets both ends.
  ValueRange r{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), false};
  for (std::size_t byte_start = begin; byte_start < end; byte_start += 8) {
    std::uint8_t byte = 0;
    // The column's last byte may cover fewer than 8 cells; its unused high bits stay 0.
    const std::size_t stop = std::min(end, byte_start + 8);
    for (std::size_t k = byte_start; k < stop; ++k) {
      float shown;
      // The callback writes the cell's output slot itself and returns whether the cell is valid;
      // it sets `shown` only for valid cells.
      if (cell(k, shown)) {
        byte |= static_cast<std::uint8_t>(1u << (k - byte_start));
        r.any = true;
        r.min = std::min(r.min, shown);
        r.max = std::max(r.max, shown);
      }
    }
    // `begin` is a multiple of 8, so byte_start / 8 indexes the whole column's bitmap, not the
    // chunk's.
    o.validity[byte_start / 8] = byte;
  }
  return r;
}

ValueRange convert_chunk(const ValueView& values, std::size_t begin, std::size_t end, ChunkOut o) {
  // Alternative 0 is half, 1 single, 2 scaled 16-bit integers with their own validity bits,
  // anything else double. Each invalid cell is written as 0, so no output slot is left unset.
  switch (values.cells.index()) {
    case 0: {
      const auto bits = std::get<sv::F16View>(values.cells).bits;
      return convert(begin, end, o, [&](std::size_t k, float& shown) {
        std::uint16_t h = bits[k];
        // An all-ones exponent means infinity or NaN; the cell is invalid and stored as half 0.
        if ((h & 0x7C00u) == 0x7C00u) {
          o.half[k] = 0;
          return false;
        }
        // Negative zero becomes positive zero, so both zeros are stored and shown alike.
        if (h == 0x8000u) h = 0;
        o.half[k] = h;
        shown = half_to_float(h);
        return true;
      });
    }
    case 1: {
      const auto v = std::get<sv::F32View>(values.cells).values;
      return convert(begin, end, o, [&](std::size_t k, float& shown) {
        const float x = v[k];
        if (!std::isfinite(x)) {
          o.out[k] = 0.0f;
          return false;
        }
        // x == 0.0f also holds for −0.0, so negative zero is stored as +0.0.
        shown = x == 0.0f ? 0.0f : x;
        o.out[k] = shown;
        return true;
      });
    }
    case 2: {
      const auto& c = std::get<sv::I16View>(values.cells);
      const float divisor = static_cast<float>(c.divisor);
      return convert(begin, end, o, [&](std::size_t k, float& shown) {
        // Bit k % 8 of byte k / 8 marks cell k valid; cell 11 reads bit 3 of byte 1.
        if (!((c.valid[k / 8] >> (k % 8)) & 1u)) {
          o.out[k] = 0.0f;
          return false;
        }
        // A stored 1234 with divisor 100 shows as 12.34. validate keeps the divisor in 1..1000000,
        // so it is never zero.
        shown = static_cast<float>(c.values[k]) / divisor;
        o.out[k] = shown;
        return true;
      });
    }
    default: {
      const auto v = std::get<sv::F64View>(values.cells).values;
      return convert(begin, end, o, [&](std::size_t k, float& shown) {
        // Narrowed first: a finite double beyond float range becomes infinite and so counts as
        // invalid.
        const float x = static_cast<float>(v[k]);
        if (!std::isfinite(x)) {
          o.out[k] = 0.0f;
          return false;
        }
        shown = x == 0.0f ? 0.0f : x;
        o.out[k] = shown;
        return true;
      });
    }
  }
}

// Surface i's three doubles in a column that holds three per surface.
bool finite3(std::span<const double> a, std::size_t i) {
  return std::isfinite(a[3 * i]) && std::isfinite(a[3 * i + 1]) && std::isfinite(a[3 * i + 2]);
}

}  // namespace

std::size_t RenderColumns::cells() const noexcept { return value_count(values); }

// The checks run in this order: column lengths, then the I16 divisor and bitmap size, then the
// offset ends and outline length, then each surface in turn.
std::expected<void, SurfaceRenderError> validate(const RenderColumns& c) {
  using E = SurfaceRenderError;
  const std::size_t n = c.surfaces();
  const std::size_t cells = c.cells();
  const struct {
    const char* name;
    std::size_t got, expected;
  } lengths[] = {{"origin", c.origin.size(), 3 * n},     {"u_axis", c.u_axis.size(), 3 * n},
                 {"v_axis", c.v_axis.size(), 3 * n},     {"grid_size", c.grid_size.size(), n},
                 {"nv", c.nv.size(), n},                 {"cell_offsets", c.cell_offsets.size(), n + 1},
                 {"outline_offsets", c.outline_offsets.size(), n + 1}};
  // Lengths come first because later checks read cell_offsets[n], outline_offsets[n] and three
  // doubles per surface without bounds checks.
  for (const auto& l : lengths)
    if (l.got != l.expected) return std::unexpected(E::column_length(l.name, l.got, l.expected));

  if (const auto* i16 = std::get_if<sv::I16View>(&c.values.cells)) {
    if (i16->divisor < 1 || i16->divisor > 1000000)
      return std::unexpected(E::invalid_values("valueDivisor " + std::to_string(i16->divisor) + " is not in 1..=1000000"));
    // ceil(cells / 8): 13 cells need 2 bytes.
    const std::size_t bytes = cells / 8 + (cells % 8 != 0);
    if (i16->valid.size() != bytes) return std::unexpected(E::column_length("valid", i16->valid.size(), bytes));
  }
  if (c.cell_offsets[0] != 0 || c.cell_offsets[n] != cells)
    return std::unexpected(E::invalid_frame(0, "cell_offsets must start at 0 and end at the cell count"));
  if (c.outline_offsets[0] != 0) return std::unexpected(E::invalid_frame(0, "outline_offsets must start at 0"));
  // The last outline offset is the triangle count, at six floats per triangle.
  const std::uint64_t triangles = c.outline_offsets[n];
  if (c.outline.size() != 6 * triangles) return std::unexpected(E::column_length("outline", c.outline.size(), 6 * triangles));

  for (std::size_t i = 0; i < n; ++i) {
    // Offsets may never decrease and no outline offset may pass the final one, so every surface's
    // slices lie inside their columns.
    if (c.outline_offsets[i + 1] > triangles || c.cell_offsets[i + 1] < c.cell_offsets[i] ||
        c.outline_offsets[i + 1] < c.outline_offsets[i])
      return std::unexpected(E::invalid_frame(i, "cell_offsets or outline_offsets is not a cut"));
    const std::uint32_t nu = c.nu[i], nv = c.nv[i];
    if (nu >= 65536 || nv >= 65536)
      return std::unexpected(E::invalid_frame(i, "nu " + std::to_string(nu) + " and nv " + std::to_string(nv) + " must be at most 65535"));
    const std::uint64_t held = c.cell_offsets[i + 1] - c.cell_offsets[i];
    const std::uint64_t grid = std::uint64_t{nu} * nv;
    // A surface's cell slice must match its grid exactly: nu 3 by nv 4 needs 12 cells.
    if (held != grid)
      return std::unexpected(E::invalid_frame(i, "holds " + std::to_string(held) + " cells, expected nu*nv = " + std::to_string(grid)));
    if (!finite3(c.origin, i) || !finite3(c.u_axis, i) || !finite3(c.v_axis, i))
      return std::unexpected(E::invalid_frame(i, "non-finite origin or axis"));
    const double g = c.grid_size[i];
    // Written as a negation, so NaN fails as well.
    if (!(std::isfinite(g) && g > 0.0))
      return std::unexpected(E::invalid_frame(
          i, "grid_size " + ql_base::numtext::plain_decimal(g) + " must be finite and above 0"));
    const std::size_t t0 = c.outline_offsets[i], t1 = c.outline_offsets[i + 1];
    // A surface with cells but no outline triangles is refused as NoOutline rather than as a frame
    // error.
    if (t0 == t1 && grid > 0) return std::unexpected(E::no_outline());
    // The bound is taken in single precision, as the vertices are.
    const float lo = -0.001f;
    // Vertices may lie up to 0.001 cells outside [0, nu] × [0, nv]; nu 10 allows u up to 10.001.
    const float hi_u = static_cast<float>(nu) + 0.001f;
    const float hi_v = static_cast<float>(nv) + 0.001f;
    for (std::size_t k = 6 * t0; k < 6 * t1; k += 2) {
      const float u = c.outline[k], v = c.outline[k + 1];
      // Every comparison with NaN is false, so non-finite vertices fail here too.
      if (!(u >= lo && u <= hi_u && v >= lo && v <= hi_v))
        return std::unexpected(E::invalid_frame(i, "an outline vertex is not finite or lies outside the grid"));
    }
  }
  return {};
}

std::expected<std::array<double, 3>, SurfaceRenderError> build_frames(const RenderColumns& c, std::span<float> frames,
                                                                      std::span<std::uint32_t> dims) {
  const std::size_t n = c.surfaces();
  // The origin is moved back half grid_size along both axes: origin (0,0,0), u (1,0,0), v (0,1,0)
  // and grid 2 give (−1,−1,0).
  std::vector<double> corners(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const double half = c.grid_size[i] * 0.5;
    for (std::size_t a = 0; a < 3; ++a)
      corners[3 * i + a] = c.origin[3 * i + a] - half * (c.u_axis[3 * i + a] + c.v_axis[3 * i + a]);
  }
  // recenter_f32's `local` values fill each record's first three floats, and its `centroid` is
  // returned as the anchor.
  auto recentred = ql_geo::frame::recenter_f32(corners);
  for (std::size_t i = 0; i < n; ++i) {
    dims[3 * i] = c.nu[i];
    dims[3 * i + 1] = c.nv[i];
    // The third dim is the surface's first cell index in the value column.
    dims[3 * i + 2] = c.cell_offsets[i];
    const double g = c.grid_size[i];
    float* f = frames.data() + 9 * i;
    for (std::size_t a = 0; a < 3; ++a) {
      f[a] = recentred.local[3 * i + a];
      // Each record is corner, u axis × grid_size, v axis × grid_size.
      f[3 + a] = static_cast<float>(c.u_axis[3 * i + a] * g);
      f[6 + a] = static_cast<float>(c.v_axis[3 * i + a] * g);
    }
  }
  // Checked after narrowing: a value finite as a double but beyond float range is infinite here. k
  // / 9 names the surface.
  for (std::size_t k = 0; k < 9 * n; ++k)
    if (!std::isfinite(frames[k]))
      return std::unexpected(SurfaceRenderError::invalid_frame(k / 9, "a frame record does not fit f32"));
  return recentred.centroid;
}

ValueRange build_values(const ValueView& values, std::span<std::uint16_t> half_out, std::span<float> out,
                        std::span<std::uint8_t> validity) {
  const std::size_t cells = value_count(values);
  // ceil(cells / kChunk): 200000 cells make 3 full chunks and one of 3392.
  const std::size_t chunks = (cells + kChunk - 1) / kChunk;
  const ChunkOut o{half_out.data(), out.data(), validity.data()};
  // One range per chunk, written only by its own task, so no locking is needed.
  std::vector<ValueRange> parts(chunks);
  auto run = [&](std::size_t j) {
    parts[j] = convert_chunk(values, j * kChunk, std::min(cells, (j + 1) * kChunk), o);
  };
  if (cells > kSerialLimit) {
    ql_base::parallel::for_each_index(chunks, run);
  } else {
    for (std::size_t j = 0; j < chunks; ++j) run(j);
  }
  ValueRange total{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), false};
  // Chunks are merged in index order, and min and max do not depend on that order, so the worker
  // count never changes the result.
  for (const auto& p : parts) {
    if (!p.any) continue;
    total.any = true;
    total.min = std::min(total.min, p.min);
    total.max = std::max(total.max, p.max);
  }
  // With no valid cell the range is {0, 0, false}, not the infinite start values. An empty column
  // has zero chunks and also ends here.
  if (!total.any) return {};
  return total;
}

std::expected<RenderBuffers, SurfaceRenderError> surface_render_buffers(const RenderColumns& columns) {
  // Validation must come first: build_frames and build_values index the columns unchecked.
  if (auto ok = validate(columns); !ok) return std::unexpected(ok.error());
  RenderBuffers b;
  const std::size_t n = columns.surfaces(), cells = columns.cells();
  b.frames.resize(9 * n);
  b.dims.resize(3 * n);
  auto anchor = build_frames(columns, b.frames, b.dims);
  if (!anchor) return std::unexpected(anchor.error());
  b.anchor = *anchor;
  b.half_output = columns.half();
  (b.half_output ? b.half_values.resize(cells) : b.values.resize(cells));
  b.validity.resize(cells / 8 + (cells % 8 != 0));
  b.range = build_values(columns.values, b.half_values, b.values, b.validity);
  return b;
}

}  // namespace ql_simprep::surface_render
