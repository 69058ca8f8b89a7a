// One resolved colour-scale registry entry (a `visualConfigurations` entry: `colors`, `steps`,
// `colorInterpolation`) read from its JSON text, and the linear percentile every colour range
// of the renderer uses.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_raster/colormap/colormap.hpp"
#include "ql_raster/registry_lut/registry_error.hpp"

namespace ql_raster::registry_cmap {

struct NoSteps {};
using NumberSteps = std::vector<double>;
using LabelSteps = std::vector<std::string>;
// none, numbers, labels (in that order).
using Steps = std::variant<NoSteps, NumberSteps, LabelSteps>;

struct RegistryConfig {
  Steps steps;
  std::vector<colormap::Rgb> colors;  // 1..256 entries, in entry order
  bool binned = false;                // `colorInterpolation` is exactly "binned"

  // Reads the entry; the first failure in the order of the rules is returned: JSON syntax,
  // not an object, `colors` absent or not an array, a bad colour, the colour count, `steps`.
  static std::expected<RegistryConfig, registry_lut::RegistryError> parse(std::string_view json_text);
};

// The linear percentile of a non-empty ascending list at p percent (NumPy's linear method,
// bit for bit).
double percentile(std::span<const double> sorted, double p);

}  // namespace ql_raster::registry_cmap
