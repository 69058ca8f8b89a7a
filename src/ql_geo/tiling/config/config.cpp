/*
 * Chooses a tiling preset from an analysis type and converts a preset to and from its JSON form.
 * to_json writes the six fields in struct order. from_value reads the same keys back in that
 * order, reports the first that is absent or has the wrong kind, then checks the cell-count
 * invariants, so a value that passes always satisfies 0 < step_cells <= inference_size_cells.
 */
#include "ql_geo/tiling/config/config.hpp"

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/value.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geo::tiling::config {

bool is_wind(std::optional<std::string_view> analysis_type) noexcept {
  // An absent type and an empty string both count as wind, so a caller that names no analysis gets
  // kWindPreset.
  if (!analysis_type || analysis_type->empty()) return true;
  return *analysis_type == "wind-speed" || *analysis_type == "pedestrian-wind-comfort";
}

TilingConfig get_tiling_config(std::optional<std::string_view> analysis_type) noexcept {
  // Both presets are compile-time constants, so this returns a copy and cannot fail.
  return is_wind(analysis_type) ? kWindPreset : kOtherPreset;
}

std::string to_json(const TilingConfig& c) {
  using ql_base::json::Member;
  using ql_base::json::Value;
  ql_base::json::Object o;
  // Six is exactly the number of members pushed below, so the object never grows past this
  // reservation.
  o.reserve(6);
  o.push_back(Member{"inference_size_m", Value(c.inference_size_m)});
  o.push_back(Member{"inference_size_cells", Value(c.inference_size_cells)});
  o.push_back(Member{"context_size_m", Value(c.context_size_m)});
  o.push_back(Member{"step_m", Value(c.step_m)});
  o.push_back(Member{"step_cells", Value(c.step_cells)});
  o.push_back(Member{"cell_size_m", Value(c.cell_size_m)});
  return ql_base::json::to_plain(Value(std::move(o)));
}

std::expected<TilingConfig, std::string> from_value(const ql_base::json::Value& value) {
  using ql_base::json::Kind;
  TilingConfig c{};
  auto missing = [](const char* key) { return std::unexpected(std::string("config missing '") + key + "'"); };
  auto f64 = [&](const char* key, double& out) {
    const ql_base::json::Value* v = value.find(key);
    // Any numeric kind is accepted for float fields, so an integer literal such as 512 is read as
    // 512.0.
    if (!v || !v->is_number()) return false;
    out = v->to_double();
    return true;
  };
  auto cells = [&](const char* key, std::uint64_t& out) {
    const ql_base::json::Value* v = value.find(key);
    // Only a U64 value passes, so 512.0 or -1 in a cell field fails here and is reported as
    // "config missing" even though the key is present.
    if (!v || v->kind() != Kind::U64) return false;
    out = v->as_u64();
    return true;
  };
  if (!f64("inference_size_m", c.inference_size_m)) return missing("inference_size_m");
  if (!cells("inference_size_cells", c.inference_size_cells)) return missing("inference_size_cells");
  if (!f64("context_size_m", c.context_size_m)) return missing("context_size_m");
  if (!f64("step_m", c.step_m)) return missing("step_m");
  if (!cells("step_cells", c.step_cells)) return missing("step_cells");
  if (!f64("cell_size_m", c.cell_size_m)) return missing("cell_size_m");
  // Checked after all six keys are read, so a missing key is reported before any invariant
  // failure.
  if (c.inference_size_cells == 0) return std::unexpected(std::string("inference_size_cells must be > 0"));
  // Both presets pass: wind has step_cells 256 against 512, and the other preset has 512 against
  // 512. A step of 0, or of 600 against 512, is rejected with both numbers in the message.
  if (c.step_cells == 0 || c.step_cells > c.inference_size_cells) {
    std::string m = "step_cells must satisfy 0 < step_cells <= inference_size_cells, got step_cells=";
    ql_base::numtext::push_u64(m, c.step_cells);
    m += " > inference_size_cells=";
    ql_base::numtext::push_u64(m, c.inference_size_cells);
    return std::unexpected(std::move(m));
  }
  return c;
}

}  // namespace ql_geo::tiling::config
