/*
 * Checks the weather module's error texts, its identity framing and number text, and EPW parsing.
 * The first test ties each error variant to its numeric code and exact message. The second drives
 * the length-prefixed frame writer and the canonical number text directly. The last two parse
 * small EPW texts and check that the JSON written out agrees with its own embedded identity and
 * with the value tree built from the same text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geodata/weather/epw.hpp"
#include "ql_geodata/weather/error.hpp"
#include "ql_geodata/weather/identity.hpp"

namespace {

using ql_geodata::weather::WeatherError;

// Every variant's text with its arguments filled in order; rows and counts unsigned, calendar
// values signed.
TEST(Weather, ErrorTexts) {
  // Rows are in code order: row i must be the variant whose code() is i, so a new variant's row
  // goes at the position of its code.
  const std::vector<std::pair<WeatherError, std::string>> table = {
      {WeatherError::catalog_missing_stations(), "catalog missing a \"stations\" array"},
      {WeatherError::station_missing_weather_data(), "station missing a \"weatherData\" object"},
      {WeatherError::weather_data_missing_array("hour"), "weatherData missing a \"hour\" array"},
      {WeatherError::non_integer_calendar("day"), "weatherData.day contains a non-integer value"},
      {WeatherError::array_length("windSpeed", 3, 8760), "weatherData.windSpeed has 3 entries, expected 8760 (or 0)"},
      {WeatherError::time_period_field("start_hour"), "time_period missing integer field \"start_hour\""},
      {WeatherError::no_location(), "EPW file has no LOCATION header line"},
      {WeatherError::bad_location("latitude", "91"), "LOCATION field \"latitude\" is malformed or out of range: 91"},
      {WeatherError::sub_hourly("row 2 repeats the hour of row 1"),
       "sub-hourly EPW data is not supported: row 2 repeats the hour of row 1"},
      {WeatherError::no_data_rows(), "EPW file has no data rows"},
      {WeatherError::short_row(0, 21), "EPW data row 0 has 21 columns, fewer than the required 22"},
      {WeatherError::calendar_not_integer(4, "month", "x"), "EPW row 4: calendar field \"month\" is not an integer: x"},
      {WeatherError::hour_out_of_range(18446744073709551615ull, -3),
       "EPW row 18446744073709551615: hour -3 is outside the EPW range 1..24"},
      {WeatherError::not_a_date(1, -2, 30), "EPW row 1: -2/30 is not a calendar date"},
      {WeatherError::too_many_rows(8784), "EPW file has more than 8784 data rows"},
      {WeatherError::too_large(16777216), "EPW input is larger than 16777216 bytes"},
      {WeatherError::bad_option("max_rows", "unknown option"), "parse option \"max_rows\" is invalid: unknown option"},
      {WeatherError::document_missing("values"), "weather document missing \"values\""},
      {WeatherError::no_value_in_window("windSpeed", 7), "field \"windSpeed\" has no value at row 7 of the selected window"},
      {WeatherError::not_full_year(100, 8760), "this model needs a full year: the window selects 100 rows, not 8760"},
      {WeatherError::no_input_set("wind"), "no weather input set is defined for analysis type \"wind\""},
      {WeatherError::no_identity("no \"period\""), "this document has no provable weather identity: no \"period\""},
      {WeatherError::non_finite("windSpeed", 3), "field \"windSpeed\" holds a non-finite value at row 3"},
  };
  // The count is fixed, so adding or dropping a row without updating it fails here.
  ASSERT_EQ(table.size(), 23u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    // code() is the variant's position in declaration order, starting at 0 for
    // catalog_missing_stations.
    EXPECT_EQ(static_cast<std::size_t>(table[i].first.code()), i);
    EXPECT_EQ(table[i].first.message(), table[i].second);
  }
}

// The framing: byte count, colon, bytes; the version tag opens the buffer as "21:".
TEST(Weather, FramesAndNumberTexts) {
  std::string b;
  // An empty byte string still gets its "0:" frame, so frames written back to back stay apart: ""
  // then "ab" give "0:" followed by "2:ab".
  ql_geodata::weather::identity::frame(b, "");
  ql_geodata::weather::identity::frame(b, "ab");
  EXPECT_EQ(b, "0:2:ab");
  // Canonical number text drops the fraction of an integral value ("13.0" gives "13") and prints
  // negative zero as "0". Exponents are written out as plain digits: 1e21 becomes a 1 and 21
  // zeros, and 1e-7 becomes 0.0000001.
  for (auto [text, want] : std::vector<std::pair<const char*, const char*>>{
           {"13", "13"}, {"13.0", "13"}, {"-0.0", "0"}, {"52.5", "52.5"}, {"1e21", "1000000000000000000000"},
           {"1e-7", "0.0000001"}, {"-5", "-5"}}) {
    // The literal goes through the JSON reader first, so number_text formats the parsed value.
    auto v = ql_base::json::parse(text);
    ASSERT_TRUE(v);
    std::string out;
    ql_geodata::weather::run_identity::number_text(out, *v);
    EXPECT_EQ(out, want) << text;
  }
}

// A parsed document's embedded identity is the identity of that document read back.
TEST(Weather, ParsedDocumentCarriesItsIdentity) {
  // A LOCATION header, then three hourly rows for hours 1 to 3 of one day. Each row has 35
  // columns, above the 22 that short_row requires.
  std::string text = "LOCATION,A,B,C,D,E,1,2,3,4\n";
  for (int h = 1; h <= 3; ++h)
    text += "2001,1,1," + std::to_string(h) + ",60,x,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29\n";
  // The second argument is option text; "null" here and "{}" below are both accepted, as the
  // success checks show.
  auto doc = ql_geodata::weather::epw::parse_epw_text(text, "null");
  ASSERT_TRUE(doc) << doc.error();
  auto value = ql_base::json::parse(*doc);
  ASSERT_TRUE(value);
  auto id = ql_geodata::weather::identity::weather_identity(*value);
  ASSERT_TRUE(id);
  // The identity stored under identity.value must equal the one recomputed from the document read
  // back, so writing and reading agree on it.
  EXPECT_EQ(value->find("identity")->find("value")->as_string(), *id);
  EXPECT_EQ(id->size(), 71u);
}

// The written text and the value tree of the same file agree byte for byte, gaps included.
TEST(Weather, WrittenTextMatchesTree) {
  // Edge cases in one file: a leading UTF-8 byte-order mark, CRLF line ends, a row ending in a
  // lone CR, a leap-day date, an empty field, and cells reading nan and 1e999.
  std::string text = "\xEF\xBB\xBFLOCATION,Z\xFCrich,B,C,D,E,-0.0,2,3,1e1\r\nDATA PERIODS,x,1\r\n";
  text += "2000,2,29,1,60,x,99.9,,999,nan,1e999,6,7,8,9,10,999900,12,13,14,15,999,17\r";
  text += "2000,2,29,2,60,x,-1.5,2,3,4,5,6,7,8,9,10,11,12,13,14,15,0.000001,17,18,19,20,9,22,23,0.999\n";
  auto written = ql_geodata::weather::epw::parse_epw_text(text, "{}");
  ASSERT_TRUE(written) << written.error();
  // Builds the value tree from the same text; the writer's output must equal this tree rendered by
  // to_plain.
  auto tree = ql_geodata::weather::epw::parse_epw(text, 1000, 10);
  ASSERT_TRUE(tree);
  EXPECT_EQ(*written, ql_base::json::to_plain(*tree));
}

}  // namespace
