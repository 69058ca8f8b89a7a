#include "ql_geodata/weather/model_inputs.hpp"

#include <span>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geodata/weather/stations.hpp"

namespace ql_geodata::weather::model_inputs {
namespace {

namespace json = ql_base::json;

constexpr std::array<std::string_view, 2> kEnergyBalance = {"dryBulbTemperature", "globalHorizontalRadiation"};
constexpr std::array<std::string_view, 4> kIrradiance = {"diffuseHorizontalRadiation", "directNormalRadiation",
                                                         "dryBulbTemperature", "globalHorizontalRadiation"};
constexpr std::array<std::string_view, 2> kSolarRadiation = {"diffuseHorizontalRadiation", "directNormalRadiation"};
constexpr std::array<std::string_view, 7> kThermalComfort = {
    "horizontalQuenlorRadiationIntensity", "diffuseHorizontalRadiation", "directNormalRadiation",
    "globalHorizontalRadiation",           "dryBulbTemperature",         "windSpeed",
    "relativeHumidity"};

struct InputSet {
  std::span<const std::string_view> fields;
  bool full_year = false;
};

std::string_view payload_name(std::string_view field) {
  for (const auto& [doc, payload] : NAMES)
    if (doc == field) return payload;
  return field;  // every field of every set has a row
}

std::expected<InputSet, WeatherError> input_set(const json::Value& request, std::string_view analysis) {
  const json::Value* solar = request.find("solar_model");
  if (solar && solar->is_string()) {
    const std::string& model = solar->as_string();
    if (analysis != "energy-balance")
      return std::unexpected(WeatherError::bad_option(
          "solar_model", "only \"energy-balance\" reads a solar model; \"" + std::string(analysis) + "\" does not"));
    if (model == "legacy-flat") return InputSet{kEnergyBalance, false};
    if (model == "irradiance") return InputSet{kIrradiance, true};
    return std::unexpected(
        WeatherError::bad_option("solar_model", "expected \"irradiance\" or \"legacy-flat\", got \"" + model + "\""));
  }
  if (analysis == "energy-balance") return InputSet{kEnergyBalance, false};
  if (analysis == "solar-radiation") return InputSet{kSolarRadiation, false};
  if (analysis == "thermal-comfort-index" || analysis == "thermal-comfort-statistics")
    return InputSet{kThermalComfort, false};
  return std::unexpected(WeatherError::no_input_set(analysis));
}

std::uint64_t full_year_rows(const json::Value& document) {
  const json::Value* period = document.find("period");
  const json::Value* leap = period ? period->find("is_leap_year") : nullptr;
  return leap && leap->is_bool() && leap->as_bool() ? 8784 : 8760;
}

}  // namespace

std::expected<std::string, WeatherError> model_inputs(const json::Value& document, const json::Value& request) {
  const json::Value* analysis = request.find("analysis_type");
  if (!analysis || !analysis->is_string()) return std::unexpected(WeatherError::time_period_field("analysis_type"));
  auto set = input_set(request, analysis->as_string());
  if (!set) return std::unexpected(std::move(set.error()));
  const json::Value* time_period = request.find("time_period");
  if (!time_period) return std::unexpected(WeatherError::time_period_field("time_period"));
  const json::Value* values = document.find("values");
  if (!values) return std::unexpected(WeatherError::document_missing("values"));
  const std::uint64_t year_rows = full_year_rows(document);

  // The hour filter over `values` as a station's weatherData; only the set's arrays are cut.
  auto window = stations::read_window(*time_period);
  if (!window) return std::unexpected(std::move(window.error()));
  auto selection = stations::select_rows(values, *window);
  if (!selection) return std::unexpected(std::move(selection.error()));
  const std::size_t n = selection->kept;

  std::string out;
  out.push_back('{');
  bool first = true;
  for (std::string_view field : set->fields) {
    const json::Value* array = values->find(field);
    if (!array || !array->is_array()) return std::unexpected(WeatherError::weather_data_missing_array(field));
    const json::Array& all = array->as_array();
    // An empty array stays empty through the filter; any other reaching here has n rows.
    const std::size_t len = all.empty() ? 0 : n;
    if (len != n) return std::unexpected(WeatherError::array_length(field, len, n));
    if (!first) out.push_back(',');
    first = false;
    json::push_string(out, payload_name(field));
    out += ":[";
    std::size_t k = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!selection->mask[i]) continue;
      if (all[i].is_null()) return std::unexpected(WeatherError::no_value_in_window(field, k));
      if (k++) out.push_back(',');
      json::write_plain(out, all[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  if (set->full_year && n != year_rows) return std::unexpected(WeatherError::not_full_year(n, year_rows));
  return out;
}

std::expected<std::string, std::string> model_inputs_text(std::string_view document_json,
                                                          std::string_view request_json) {
  auto document = json::parse(document_json);
  if (!document) return std::unexpected(document.error().message());
  auto request = json::parse(request_json);
  if (!request) return std::unexpected(request.error().message());
  auto out = model_inputs(*document, *request);
  if (!out) return std::unexpected(out.error().message());
  return std::move(*out);
}

}  // namespace ql_geodata::weather::model_inputs
