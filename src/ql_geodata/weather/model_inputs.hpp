// The hourly arrays one analysis's model reads, cut to the request's time window and named as the
// request payload names them. Requests the model cannot serve are refused here, before anything is
// submitted: no input set, a solar model where none is read, a gap inside the window, or less than
// a full year for the model that needs one.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "ql_base/json/value.hpp"
#include "ql_geodata/weather/error.hpp"

namespace ql_geodata::weather::model_inputs {

// Document field name to payload name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> NAMES = {{
    {"horizontalQuenlorRadiationIntensity", "horizontal_quenlor_radiation_intensity"},
    {"diffuseHorizontalRadiation", "diffuse_horizontal_radiation"},
    {"directNormalRadiation", "direct_normal_radiation"},
    {"globalHorizontalRadiation", "global_horizontal_radiation"},
    {"dryBulbTemperature", "dry_bulb_temperature"},
    {"windSpeed", "wind_speed"},
    {"relativeHumidity", "relative_humidity"},
}};

// The selected arrays as compact JSON text, or the WeatherError of the request.
std::expected<std::string, WeatherError> model_inputs(const ql_base::json::Value& document,
                                                      const ql_base::json::Value& request);

// Both documents read (the weather document first), then selected; the failure's message otherwise.
// The weather document is streamed: only `period` and the set's arrays are kept, every other
// array is counted; the result and every failure are those of model_inputs over the two trees.
std::expected<std::string, std::string> model_inputs_text(std::string_view document_json,
                                                          std::string_view request_json);
// The same over two value trees (the reference the streamed route is checked against).
std::expected<std::string, std::string> model_inputs_tree_text(std::string_view document_json,
                                                               std::string_view request_json);

}  // namespace ql_geodata::weather::model_inputs
