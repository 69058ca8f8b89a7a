// The tiling presets: how an area is cut into tiles for one analysis. Every host tiles an area
// with these numbers, so the kernel owns them and chooses one by analysis type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ql_base/json/value.hpp"

namespace ql_geo::tiling::config {

// Field order is also the key order of the JSON form.
struct TilingConfig {
  double inference_size_m;            // side of a tile's inference square
  std::uint64_t inference_size_cells; // cells along that side
  double context_size_m;              // side of the context square around it
  double step_m;                      // distance between neighbouring tile centres
  std::uint64_t step_cells;           // the step in cells
  double cell_size_m;                 // side of one cell

  friend bool operator==(const TilingConfig&, const TilingConfig&) = default;
};

// Wind analyses overlap inference squares by half a tile and add no context; every other
// analysis places squares edge to edge with 128 m of context on every side.
inline constexpr TilingConfig kWindPreset{512.0, 512, 512.0, 256.0, 256, 1.0};
inline constexpr TilingConfig kOtherPreset{512.0, 512, 768.0, 512.0, 512, 1.0};

// True for an absent or empty type and for "wind-speed" and "pedestrian-wind-comfort", compared
// byte for byte (no trimming, case matters).
bool is_wind(std::optional<std::string_view> analysis_type) noexcept;

TilingConfig get_tiling_config(std::optional<std::string_view> analysis_type) noexcept;

// The compact JSON text of a preset: floats with a fraction ("512.0"), cell counts as integers.
std::string to_json(const TilingConfig& config);

// A preset read back from its JSON value (the text get_tiling_config returned, parsed): the six
// fields in order, the first that is absent, not a number or (cell counts) not a non-negative
// integer literal giving "config missing '{key}'" whatever the cause; then the cell-count
// invariants. Other keys are ignored; float fields are taken as they come.
std::expected<TilingConfig, std::string> from_value(const ql_base::json::Value& value);

}  // namespace ql_geo::tiling::config
