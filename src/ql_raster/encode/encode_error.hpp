// The failures of turning a grid into a PNG image, with their texts.
#pragma once

#include <string>
#include <utility>

namespace ql_raster::encode {

struct EncodeError {
  enum class Kind { AutoRangeNoData, Png };
  Kind kind = Kind::Png;
  std::string detail;  // the encoder's own message (Png only)

  static EncodeError auto_range_no_data() { return {Kind::AutoRangeNoData, {}}; }
  static EncodeError png(std::string message) { return {Kind::Png, std::move(message)}; }

  std::string message() const {
    if (kind == Kind::AutoRangeNoData) return "range=Auto but grid is entirely no-data (NaN)";
    return "png encode: " + detail;
  }
};

}  // namespace ql_raster::encode
