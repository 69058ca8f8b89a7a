/*
 * Parses one colour-scale registry entry from JSON text into its colours, its steps (none, numbers
 * or labels) and the binned flag, checking the rules in a fixed order so that the first failure
 * returned is always the earliest rule broken. It also exposes the linear percentile of a sorted
 * span by handing the span to the shared order-statistics formula.
 */
#include "ql_raster/registry_cmap/registry_cmap.hpp"

#include <cmath>

#include "ql_base/json/reader.hpp"
#include "ql_raster/order_stats/order_stats.hpp"

namespace ql_raster::registry_cmap {

namespace json = ql_base::json;
using registry_lut::RegistryError;

namespace {

// A colour channel: a JSON number without a fractional part within 0..255 (12.0 passes).
bool channel(const json::Value& v, std::uint8_t& out) {
  // Only whole numbers count: an unsigned integer up to 255, or a double with no fractional part
  // in 0..255, so 12.0 gives 12 while 12.5 and 256.0 fail.
  switch (v.kind()) {
    case json::Kind::U64:
      if (v.as_u64() > 255) return false;
      out = static_cast<std::uint8_t>(v.as_u64());
      return true;
    case json::Kind::I64: return false;  // negative
    case json::Kind::F64: {
      const double d = v.as_f64();
      // The negated range test also rejects NaN, because both comparisons are false for it.
      if (!(d >= 0.0 && d <= 255.0) || std::floor(d) != d) return false;
      out = static_cast<std::uint8_t>(d);
      return true;
    }
    default: return false;
  }
}

}  // namespace

std::expected<RegistryConfig, RegistryError> RegistryConfig::parse(std::string_view json_text) {
  auto doc = json::parse(json_text);
  if (!doc) return std::unexpected(RegistryError::json_syntax(doc.error().message()));
  if (!doc->is_object()) return std::unexpected(RegistryError::config("config must be a JSON object"));
  RegistryConfig cfg;

  const json::Value* colors = doc->find("colors");
  if (!colors) return std::unexpected(RegistryError::config("config has no `colors`"));
  if (!colors->is_array()) return std::unexpected(RegistryError::config("`colors` must be an array of RGB triples"));
  const auto& list = colors->as_array();
  // Read (and checked) whole before the count is judged; the list was already bounded by the
  // document's own size.
  for (const json::Value& c : list) {
    colormap::Rgb rgb{};
    // Entries longer than three elements are accepted; only the first three are checked and kept.
    bool ok = c.is_array() && c.as_array().size() >= 3;
    for (std::size_t k = 0; ok && k < 3; ++k) ok = channel(c.as_array()[k], rgb[k]);
    if (!ok) return std::unexpected(RegistryError::config("`colors` entries must be [r, g, b] whole numbers in 0..=255"));
    // Every entry is validated, but only the first 256 are stored, so a bad colour at position 300
    // is reported before the count error.
    if (cfg.colors.size() < 256) cfg.colors.push_back(rgb);
  }
  // The count is judged only after every entry has passed, so an empty list or 257 good entries
  // fails here.
  if (list.empty() || list.size() > 256)
    return std::unexpected(RegistryError::config("`colors` must hold between 1 and 256 entries"));

  const json::Value* steps = doc->find("steps");
  // An absent key, null and an empty array all mean no steps, which also guarantees front() below
  // has an element.
  if (!steps || steps->is_null() || (steps->is_array() && steps->as_array().empty())) {
    cfg.steps = NoSteps{};
  } else if (!steps->is_array()) {
    return std::unexpected(RegistryError::config("`steps` must be an array or null"));
  } else if (steps->as_array().front().is_string()) {
    LabelSteps labels;
    labels.reserve(steps->as_array().size());
    for (const json::Value& s : steps->as_array()) {
      if (!s.is_string())
        return std::unexpected(
            RegistryError::config("`steps` mixes strings and non-strings; the reference would fail on the same input"));
      labels.push_back(s.as_string());
    }
    cfg.steps = std::move(labels);
  } else {
    NumberSteps numbers;
    numbers.reserve(steps->as_array().size());
    for (const json::Value& s : steps->as_array()) {
      if (!s.is_number())
        return std::unexpected(
            RegistryError::config("`steps` mixes numbers and non-numbers; the reference would fail on the same input"));
      numbers.push_back(s.to_double());
    }
    cfg.steps = std::move(numbers);
  }

  const json::Value* interp = doc->find("colorInterpolation");
  // An absent key, a non-string or any other text all give a non-binned entry.
  cfg.binned = interp && interp->is_string() && interp->as_string() == "binned";
  return cfg;
}

double percentile(std::span<const double> sorted, double p) {
  // The span must be non-empty and ascending, since the formula reads index size() - 1.
  return order_stats::percentile_with(sorted.size(), p, [&](std::size_t i) { return sorted[i]; });
}

}  // namespace ql_raster::registry_cmap
