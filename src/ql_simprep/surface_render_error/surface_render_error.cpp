/*
 * Builds each error kind's text from the fields that kind fills.
 */
#include "ql_simprep/surface_render_error/surface_render_error.hpp"


namespace ql_simprep::surface_render_error {

std::string SurfaceRenderError::message() const {
  switch (kind) {
    case Kind::NoOutline:
      return "no outline: this join has no synthesized layout";
    case Kind::ColumnLength:
      return std::string("column `") + column + "` has " + std::to_string(got) + " entries, expected " +
             std::to_string(expected);
    case Kind::InvalidValues:
      return "values: " + text;
    case Kind::InvalidFrame:
      return "frame " + std::to_string(index) + ": " + text;
  }
  // Reached only for a kind value outside the enumerators; it yields an empty text.
  return {};
}

}  // namespace ql_simprep::surface_render_error
