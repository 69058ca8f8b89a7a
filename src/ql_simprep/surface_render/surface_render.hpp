// Render buffers of a joined surface run: one single-precision frame record per surface about a
// common double-precision anchor, the grid dims, and a display value column with its validity
// bitmap and range. The columns are borrowed and read in place; the outputs are spans the caller
// sized once (the host's result arrays), so no value is copied twice.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ql_geo/surface_values_view/surface_values_view.hpp"
#include "ql_simprep/surface_render_error/surface_render_error.hpp"

namespace ql_simprep::surface_render {

using surface_render_error::SurfaceRenderError;
using ql_geo::surface_values_view::ValueView;

struct RenderColumns {
  ValueView values;
  std::span<const double> origin;
  std::span<const double> u_axis;
  std::span<const double> v_axis;
  std::span<const double> grid_size;
  std::span<const std::uint32_t> nu;  // its length is the surface count
  std::span<const std::uint32_t> nv;
  std::span<const std::uint32_t> cell_offsets;
  std::span<const float> outline;  // six per triangle: three (u, v) vertices in cell units
  std::span<const std::uint32_t> outline_offsets;

  std::size_t surfaces() const noexcept { return nu.size(); }
  std::size_t cells() const noexcept;
  bool half() const noexcept { return values.kind() == ql_geo::surface_values::Kind::F16; }
};

struct ValueRange {
  float min = 0.0f;
  float max = 0.0f;
  bool any = false;
};

// Owned buffers, for callers without preallocated outputs.
struct RenderBuffers {
  bool half_output = false;
  std::vector<std::uint16_t> half_values;  // half output
  std::vector<float> values;               // otherwise
  std::vector<float> frames;               // 9 per surface
  std::vector<std::uint32_t> dims;         // 3 per surface
  std::vector<std::uint8_t> validity;
  std::array<double, 3> anchor{};
  ValueRange range;
};

// Every column against the others; the first failure in a fixed order.
std::expected<void, SurfaceRenderError> validate(const RenderColumns& columns);

// Frames (9n) and dims (3n) of validated columns; returns the anchor.
std::expected<std::array<double, 3>, SurfaceRenderError> build_frames(const RenderColumns& columns,
                                                                      std::span<float> frames,
                                                                      std::span<std::uint32_t> dims);

// Writes every display value and validity byte: `half_out` (C entries) for a half column,
// `out` (C entries) otherwise; `validity` has ceil(C / 8) bytes. Large columns are converted in
// chunks on the shared pool; the result never depends on the number of workers.
ValueRange build_values(const ValueView& values, std::span<std::uint16_t> half_out, std::span<float> out,
                        std::span<std::uint8_t> validity);

std::expected<RenderBuffers, SurfaceRenderError> surface_render_buffers(const RenderColumns& columns);

}  // namespace ql_simprep::surface_render
