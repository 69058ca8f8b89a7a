/*
 * Selects the hourly rows of a station's weatherData that fall in a time window, and cuts its
 * arrays to them. read_window reads the six integer bounds. select_rows (from a tree) or
 * select_rows_from (from prepared columns and member shapes) validates the month, day and hour
 * arrays and every array's length, then builds a row mask through keeps. filter_array and
 * filter_hours apply the mask, and filter_hours_text wraps them text to text. A window whose start
 * lies after its end wraps around the year's end or midnight.
 */
#include "ql_geodata/weather/stations.hpp"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"

namespace ql_geodata::weather::stations {
namespace {

namespace json = ql_base::json;

// Accepts I64, or U64 up to INT64_MAX; anything else, F64 included, gives nullopt.
std::optional<std::int64_t> as_int64(const json::Value& v) noexcept {
  if (v.kind() == json::Kind::I64) return v.as_i64();
  if (v.kind() == json::Kind::U64 && v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.as_u64());
  return std::nullopt;
}

// With equal months, only that month's day range is kept: start 3/10 and end 3/5 keep nothing.
// Otherwise the month range is inclusive and may wrap, and day bounds apply only in the first and
// last month. Example: 11/15 to 2/10 drops 11/14 and 2/11 but keeps 12/31.
bool date_kept(const Window& w, std::int64_t m, std::int64_t d) noexcept {
  const std::int64_t sm = w.start_month, em = w.end_month;
  if (sm == em) return m == sm && w.start_day <= d && d <= w.end_day;
  const bool in_months = sm < em ? (sm <= m && m <= em) : (m >= sm || m <= em);
  if (!in_months) return false;
  if (m == sm && d < w.start_day) return false;
  if (m == em && d > w.end_day) return false;
  return true;
}

// Wide enough that an EPW hour of the lowest integer still becomes its hour of the day exactly.
using Wide = __int128;

// Equal bounds keep one hour. A start after the end wraps midnight: 22 to 2 keeps 22, 23, 0, 1 and
// 2.
bool hour_kept(const Window& w, Wide h) noexcept {
  const Wide sh = w.start_hour, eh = w.end_hour;
  if (sh == eh) return h == sh;
  if (sh < eh) return sh <= h && h <= eh;
  return h >= sh || h <= eh;
}

}  // namespace

// Every bound must be present and fit in int64; the first failure in kNames order is reported. No
// calendar range is enforced here.
std::expected<Window, WeatherError> read_window(const json::Value& time_period) {
  static constexpr std::array<std::string_view, 6> kNames = {"start_month", "start_day", "start_hour",
                                                             "end_month",   "end_day",   "end_hour"};
  std::array<std::int64_t, 6> v{};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const json::Value* m = time_period.find(kNames[i]);
    auto x = m ? as_int64(*m) : std::nullopt;
    if (!x) return std::unexpected(WeatherError::time_period_field(kNames[i]));
    v[i] = *x;
  }
  return Window{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// EPW hour 1 matches window hour 0, and EPW hour 24 matches window hour 23.
bool keeps(const Window& w, std::int64_t month, std::int64_t day, std::int64_t epw_hour) noexcept {
  // EPW hours 1..24 become hours of the day 0..23 before any comparison.
  return date_kept(w, month, day) && hour_kept(w, static_cast<Wide>(epw_hour) - 1);
}

// An absent or non-array member fails as missing. The first element that is not an int64 integer
// fails the whole array.
std::expected<std::vector<std::int64_t>, WeatherError> int_array(const json::Value& weather_data,
                                                                 std::string_view name) {
  const json::Value* a = weather_data.find(name);
  if (!a || !a->is_array()) return std::unexpected(WeatherError::weather_data_missing_array(name));
  std::vector<std::int64_t> out;
  out.reserve(a->as_array().size());
  for (const json::Value& e : a->as_array()) {
    auto x = as_int64(e);
    if (!x) return std::unexpected(WeatherError::non_integer_calendar(name));
    out.push_back(*x);
  }
  return out;
}

std::expected<Selection, WeatherError> select_rows_from(const IntColumn& month, const IntColumn& day,
                                                        const IntColumn& hour, const std::vector<MemberShape>& members,
                                                        const Window& window) {
  // Errors follow month, day, hour order, with Missing checked before NotInteger in each column.
  const std::pair<std::string_view, const IntColumn*> calendar[] = {{"month", &month}, {"day", &day}, {"hour", &hour}};
  for (const auto& [name, column] : calendar) {
    if (column->state == IntColumn::State::Missing)
      return std::unexpected(WeatherError::weather_data_missing_array(name));
    if (column->state == IntColumn::State::NotInteger) return std::unexpected(WeatherError::non_integer_calendar(name));
  }
  // Month's length sets n, and day and hour are measured against it.
  const std::size_t n = month.values.size();
  if (day.values.size() != n) return std::unexpected(WeatherError::array_length("day", day.values.size(), n));
  if (hour.values.size() != n) return std::unexpected(WeatherError::array_length("hour", hour.values.size(), n));
  // Every other array must have n elements or none. Non-array members are never length-checked.
  // Example: n = 8760 with an 8759-element array gives array_length(name, 8759, 8760).
  for (const MemberShape& m : members)
    if (m.is_array && m.length != n && m.length != 0)
      return std::unexpected(WeatherError::array_length(m.name, m.length, n));
  Selection s;
  s.n = n;
  s.mask.resize(n);
  // `kept` sums the mask, so it equals the number of true entries.
  for (std::size_t i = 0; i < n; ++i) {
    const bool k = keeps(window, month.values[i], day.values[i], hour.values[i]);
    s.mask[i] = k;
    s.kept += k;
  }
  return s;
}

std::expected<Selection, WeatherError> select_rows(const json::Value* weather_data, const Window& window) {
  // An absent or non-object weatherData fails here, before any array is read.
  if (!weather_data || !weather_data->is_object()) return std::unexpected(WeatherError::station_missing_weather_data());
  // int_array's own errors come in the calendar order, each before the next array is looked at.
  IntColumn columns[3];
  const std::string_view names[3] = {"month", "day", "hour"};
  for (int c = 0; c < 3; ++c) {
    auto a = int_array(*weather_data, names[c]);
    if (!a) return std::unexpected(std::move(a.error()));
    columns[c] = {IntColumn::State::Ok, std::move(*a)};
  }
  std::vector<MemberShape> members;
  members.reserve(weather_data->as_object().size());
  // Shapes are taken in the object's member order, so the first length error matches that order.
  for (const auto& m : weather_data->as_object())
    members.push_back({m.key, m.value.is_array(), m.value.is_array() ? m.value.as_array().size() : 0});
  return select_rows_from(columns[0], columns[1], columns[2], members, window);
}

json::Array filter_array(const json::Array& values, const Selection& selection) {
  json::Array out;
  // select_rows leaves only empty arrays with a size other than n, and those stay empty.
  if (values.size() != selection.n) return out;  // the empty array
  out.reserve(selection.kept);
  for (std::size_t i = 0; i < values.size(); ++i)
    if (selection.mask[i]) out.push_back(values[i]);
  return out;
}

std::expected<json::Value, WeatherError> filter_hours(const json::Value& station, const json::Value& time_period) {
  auto window = read_window(time_period);
  if (!window) return std::unexpected(std::move(window.error()));
  const json::Value* weather_data = station.find("weatherData");
  auto selection = select_rows(weather_data, *window);
  if (!selection) return std::unexpected(std::move(selection.error()));
  json::Object out;
  out.reserve(station.as_object().size());
  // Station members are copied in order. Only the member whose address equals the one find
  // returned is rebuilt; its arrays are filtered and its other values copied unchanged.
  for (const auto& m : station.as_object()) {
    if (&m.value != weather_data) {
      out.push_back({m.key, m.value});
      continue;
    }
    json::Object filtered;
    filtered.reserve(weather_data->as_object().size());
    for (const auto& w : weather_data->as_object()) {
      if (w.value.is_array()) filtered.push_back({w.key, json::Value(filter_array(w.value.as_array(), *selection))});
      else filtered.push_back({w.key, w.value});
    }
    out.push_back({m.key, json::Value(std::move(filtered))});
  }
  return json::Value(std::move(out));
}

std::expected<std::string, std::string> filter_hours_text(std::string_view station_json,
                                                          std::string_view time_period_json) {
  // The station text is parsed before the period text, so a station grammar error is reported
  // first.
  auto station = json::parse(station_json);
  if (!station) return std::unexpected(station.error().message());
  auto period = json::parse(time_period_json);
  if (!period) return std::unexpected(period.error().message());
  auto out = filter_hours(*station, *period);
  if (!out) return std::unexpected(out.error().message());
  return json::to_plain(*out);
}

}  // namespace ql_geodata::weather::stations
