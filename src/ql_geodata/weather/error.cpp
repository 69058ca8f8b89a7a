/*
 * Builds the readable text of a WeatherError by switching on its code and splicing in whichever
 * stored strings and numbers that code uses. Unsigned slots are written with push_u64 and signed
 * slots with push_i64, so every number's format comes from numtext.
 */
#include "ql_geodata/weather/error.hpp"

#include "ql_base/numtext/numtext.hpp"

namespace ql_geodata::weather {

namespace {

// Short helpers that append a number's decimal text to the message being built, unsigned and
// signed respectively.
void u(std::string& out, std::uint64_t v) { ql_base::numtext::push_u64(out, v); }
void s(std::string& out, std::int64_t v) { ql_base::numtext::push_i64(out, v); }

}  // namespace

// Codes with only text return a concatenation directly; codes that carry numbers build into `out`
// step by step, because the numbers are appended through numtext rather than joined with
// operator+.
std::string WeatherError::message() const {
  std::string out;
  switch (code_) {
    case Code::CatalogMissingStations: return "catalog missing a \"stations\" array";
    case Code::StationMissingWeatherData: return "station missing a \"weatherData\" object";
    case Code::WeatherDataMissingArray: return "weatherData missing a \"" + text1_ + "\" array";
    case Code::NonIntegerCalendar: return "weatherData." + text1_ + " contains a non-integer value";
    // For example, text1 "year", u1 10 and u2 8760 give "weatherData.year has 10 entries, expected
    // 8760 (or 0)".
    case Code::ArrayLength:
      out = "weatherData." + text1_ + " has ";
      u(out, u1_);
      out += " entries, expected ";
      u(out, u2_);
      out += " (or 0)";
      return out;
    case Code::TimePeriodField: return "time_period missing integer field \"" + text1_ + "\"";
    case Code::NoLocation: return "EPW file has no LOCATION header line";
    case Code::BadLocation: return "LOCATION field \"" + text1_ + "\" is malformed or out of range: " + text2_;
    case Code::SubHourly: return "sub-hourly EPW data is not supported: " + text1_;
    case Code::NoDataRows: return "EPW file has no data rows";
    case Code::ShortRow:
      out = "EPW data row ";
      u(out, u1_);
      out += " has ";
      u(out, u2_);
      // The 22 is written into the text itself, not read from a stored field, so it has to be kept
      // equal to the required column count by hand.
      out += " columns, fewer than the required 22";
      return out;
    case Code::CalendarNotInteger:
      out = "EPW row ";
      u(out, u1_);
      out += ": calendar field \"" + text1_ + "\" is not an integer: " + text2_;
      return out;
    case Code::HourOutOfRange:
      out = "EPW row ";
      u(out, u1_);
      out += ": hour ";
      // The hour sits in the signed slot, so a negative hour read from a row prints with its minus
      // sign.
      s(out, s1_);
      out += " is outside the EPW range 1..24";
      return out;
    // Month comes from s1 and day from s2, so row 3 with 2 and 30 gives "EPW row 3: 2/30 is not a
    // calendar date".
    case Code::NotADate:
      out = "EPW row ";
      u(out, u1_);
      out += ": ";
      s(out, s1_);
      out += '/';
      s(out, s2_);
      out += " is not a calendar date";
      return out;
    case Code::TooManyRows:
      out = "EPW file has more than ";
      u(out, u1_);
      out += " data rows";
      return out;
    case Code::TooLarge:
      out = "EPW input is larger than ";
      u(out, u1_);
      out += " bytes";
      return out;
    case Code::BadOption: return "parse option \"" + text1_ + "\" is invalid: " + text2_;
    case Code::DocumentMissing: return "weather document missing \"" + text1_ + "\"";
    case Code::NoValueInWindow:
      out = "field \"" + text1_ + "\" has no value at row ";
      u(out, u1_);
      out += " of the selected window";
      return out;
    case Code::NotFullYear:
      out = "this model needs a full year: the window selects ";
      u(out, u1_);
      out += " rows, not ";
      u(out, u2_);
      return out;
    case Code::NoInputSet: return "no weather input set is defined for analysis type \"" + text1_ + "\"";
    case Code::NoIdentity: return "this document has no provable weather identity: " + text1_;
    case Code::NonFinite:
      out = "field \"" + text1_ + "\" holds a non-finite value at row ";
      u(out, u1_);
      return out;
  }
  // Reached only when code_ holds a value outside the listed enumerators; the result is then an
  // empty string.
  return out;
}

}  // namespace ql_geodata::weather
