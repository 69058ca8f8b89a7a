// The refusals of the render-buffer kernel; their texts reach the host unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace ql_simprep::surface_render_error {

struct SurfaceRenderError {
  enum class Kind { NoOutline, ColumnLength, InvalidValues, InvalidFrame };
  Kind kind = Kind::NoOutline;
  const char* column = "";   // ColumnLength
  std::uint64_t got = 0;     // ColumnLength
  std::uint64_t expected = 0;
  std::uint64_t index = 0;   // InvalidFrame: the surface
  std::string text;          // InvalidValues, InvalidFrame

  static SurfaceRenderError no_outline() { return {}; }
  static SurfaceRenderError column_length(const char* column, std::uint64_t got, std::uint64_t expected) {
    return {Kind::ColumnLength, column, got, expected, 0, {}};
  }
  static SurfaceRenderError invalid_values(std::string text) {
    return {Kind::InvalidValues, "", 0, 0, 0, std::move(text)};
  }
  static SurfaceRenderError invalid_frame(std::uint64_t index, std::string text) {
    return {Kind::InvalidFrame, "", 0, 0, index, std::move(text)};
  }

  std::string message() const;
};

}  // namespace ql_simprep::surface_render_error
