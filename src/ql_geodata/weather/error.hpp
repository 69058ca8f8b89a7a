// The one failure type of the weather functions: one variant per message, its text the Python
// ValueError message. Row arguments are 0-based indexes among the data rows; counts and rows
// print unsigned, hour, month and day signed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ql_geodata::weather {

// Each error keeps a code and seven generic slots: two texts, two unsigned numbers and two signed
// numbers. Each factory fills just the slots that its message reads, and leaves the others empty
// or zero.
class WeatherError {
 public:
  // The values are fixed explicitly from 0 to 22 and fit in one byte, so a code number such as 7
  // always names the same variant.
  enum class Code : std::uint8_t {
    CatalogMissingStations = 0,
    StationMissingWeatherData = 1,
    WeatherDataMissingArray = 2,
    NonIntegerCalendar = 3,
    ArrayLength = 4,
    TimePeriodField = 5,
    NoLocation = 6,
    BadLocation = 7,
    SubHourly = 8,
    NoDataRows = 9,
    ShortRow = 10,
    CalendarNotInteger = 11,
    HourOutOfRange = 12,
    NotADate = 13,
    TooManyRows = 14,
    TooLarge = 15,
    BadOption = 16,
    DocumentMissing = 17,
    NoValueInWindow = 18,
    NotFullYear = 19,
    NoInputSet = 20,
    NoIdentity = 21,
    NonFinite = 22,
  };

  // Factories that take no arguments leave every slot at its default, so their message is constant
  // text.
  static WeatherError catalog_missing_stations() { return {Code::CatalogMissingStations}; }
  static WeatherError station_missing_weather_data() { return {Code::StationMissingWeatherData}; }
  static WeatherError weather_data_missing_array(std::string_view name) { return {Code::WeatherDataMissingArray, name}; }
  static WeatherError non_integer_calendar(std::string_view name) { return {Code::NonIntegerCalendar, name}; }
  // The actual length goes in u1 and the expected length in u2, matching the order in which
  // message() prints them.
  static WeatherError array_length(std::string_view name, std::uint64_t len, std::uint64_t expected) {
    return {Code::ArrayLength, name, {}, len, expected};
  }
  static WeatherError time_period_field(std::string_view field) { return {Code::TimePeriodField, field}; }
  static WeatherError no_location() { return {Code::NoLocation}; }
  static WeatherError bad_location(std::string_view key, std::string_view text) {
    return {Code::BadLocation, key, text};
  }
  static WeatherError sub_hourly(std::string_view detail) { return {Code::SubHourly, detail}; }
  static WeatherError no_data_rows() { return {Code::NoDataRows}; }
  // Both numbers are unsigned: the 0-based row index goes in u1 and the column count it found goes
  // in u2.
  static WeatherError short_row(std::uint64_t row, std::uint64_t columns) {
    return {Code::ShortRow, {}, {}, row, columns};
  }
  static WeatherError calendar_not_integer(std::uint64_t row, std::string_view name, std::string_view text) {
    return {Code::CalendarNotInteger, name, text, row};
  }
  // u2 is passed as 0 only to reach the signed slot; the hour goes in s1 so a negative value keeps
  // its sign.
  static WeatherError hour_out_of_range(std::uint64_t row, std::int64_t hour) {
    return {Code::HourOutOfRange, {}, {}, row, 0, hour};
  }
  // Month and day go in s1 and s2 and the row goes in u1, which leaves u2 unused.
  static WeatherError not_a_date(std::uint64_t row, std::int64_t month, std::int64_t day) {
    return {Code::NotADate, {}, {}, row, 0, month, day};
  }
  // u1 holds the configured limit, not the number of rows actually seen; too_large uses u1 in the
  // same way for the byte limit.
  static WeatherError too_many_rows(std::uint64_t max_rows) { return {Code::TooManyRows, {}, {}, max_rows}; }
  static WeatherError too_large(std::uint64_t max_bytes) { return {Code::TooLarge, {}, {}, max_bytes}; }
  static WeatherError bad_option(std::string_view name, std::string_view detail) {
    return {Code::BadOption, name, detail};
  }
  static WeatherError document_missing(std::string_view member) { return {Code::DocumentMissing, member}; }
  static WeatherError no_value_in_window(std::string_view name, std::uint64_t index) {
    return {Code::NoValueInWindow, name, {}, index};
  }
  // The selected row count goes in u1 and the count the model needs goes in u2.
  static WeatherError not_full_year(std::uint64_t selected, std::uint64_t expected) {
    return {Code::NotFullYear, {}, {}, selected, expected};
  }
  static WeatherError no_input_set(std::string_view analysis) { return {Code::NoInputSet, analysis}; }
  static WeatherError no_identity(std::string_view detail) { return {Code::NoIdentity, detail}; }
  static WeatherError non_finite(std::string_view name, std::uint64_t index) {
    return {Code::NonFinite, name, {}, index};
  }

  Code code() const noexcept { return code_; }
  std::string message() const;

 private:
  // Private, so errors can only be made through the named factories. The string_view arguments are
  // copied into owned strings, which lets an error outlive the text it was built from.
  WeatherError(Code code, std::string_view text1 = {}, std::string_view text2 = {}, std::uint64_t u1 = 0,
               std::uint64_t u2 = 0, std::int64_t s1 = 0, std::int64_t s2 = 0)
      : code_(code), text1_(text1), text2_(text2), u1_(u1), u2_(u2), s1_(s1), s2_(s2) {}

  // What each slot below means depends on this code; message() is the only reader that interprets
  // them.
  Code code_;
  std::string text1_;
  std::string text2_;
  std::uint64_t u1_;
  std::uint64_t u2_;
  std::int64_t s1_;
  std::int64_t s2_;
};

}  // namespace ql_geodata::weather
