/*
 * Computes two content digests: weather_identity over a weather document, and weather_run_identity
 * over a run's inputs. Each one walks a fixed list of members in a fixed order and appends every
 * item to one buffer as a length-prefixed frame. It then hashes that buffer with SHA-256 and
 * writes the result as "sha256:" followed by hex. Numbers pass through number_text, so the same
 * value always gives the same frame. A member that is missing or of the wrong kind stops the walk
 * with an error that names its dotted path.
 */
#include "ql_geodata/weather/identity.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "ql_base/digest/digest.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geodata::weather {

namespace {

using ql_base::json::Kind;
using ql_base::json::Value;

// Only these four calendar arrays are framed; minute does not take part in the identity.
constexpr std::array<std::string_view, 4> kCalendar = {"year", "month", "day", "hour"};
constexpr std::array<std::string_view, 7> kReadings = {
    "dryBulbTemperature",         "relativeHumidity",       "horizontalQuenlorRadiationIntensity",
    "globalHorizontalRadiation",  "directNormalRadiation",  "diffuseHorizontalRadiation",
    "windSpeed"};
// Window members are framed in this order, whatever order they have in the JSON object.
constexpr std::array<std::string_view, 6> kWindowOrder = {"start_month", "start_day", "start_hour",
                                                          "end_month",   "end_day",   "end_hour"};

// A JSON integer within the signed 64-bit range.
bool as_i64(const Value& v, std::int64_t& out) {
  // I64 values are taken as they are; U64 values are accepted only up to INT64_MAX, so 2^63 and
  // above fail.
  if (v.kind() == Kind::I64) {
    out = v.as_i64();
    return true;
  }
  if (v.kind() == Kind::U64 && v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.as_u64());
    return true;
  }
  return false;
}

// For example, -5 becomes "2:-5".
void frame_i64(std::string& buffer, std::int64_t v) {
  std::string t;
  ql_base::numtext::push_i64(t, v);
  identity::frame(buffer, t);
}

// Reuses the caller's scratch string to avoid an allocation per number; it is cleared first
// because number_text appends.
void frame_number(std::string& buffer, const Value& v, std::string& scratch) {
  scratch.clear();
  run_identity::number_text(scratch, v);
  identity::frame(buffer, scratch);
}

// For a label "period.rows" this gives the detail `no "period.rows"`.
WeatherError missing(std::string_view label) {
  std::string d = "no \"";
  d += label;
  d += '"';
  return WeatherError::no_identity(d);
}

// A location-like number member: any JSON number.
std::expected<void, WeatherError> frame_location_number(std::string& buffer, const Value& object,
                                                        std::string_view key, std::string& scratch) {
  // The key doubles as the label, so a missing member is reported by its bare name, such as
  // "latitude".
  auto v = run_identity::member(object, key, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number()) {
    std::string d = "\"";
    d += key;
    d += "\" is not a finite number";
    return std::unexpected(WeatherError::no_identity(d));
  }
  frame_number(buffer, **v, scratch);
  return {};
}

}  // namespace

namespace identity {

// Writes the byte length in decimal, a colon, then the bytes, so "UTC" becomes "3:UTC". The length
// prefix keeps "ab"+"c" (2:ab1:c) distinct from "a"+"bc" (1:a2:bc).
void frame(std::string& buffer, std::string_view item) {
  ql_base::numtext::push_u64(buffer, item.size());
  buffer += ':';
  buffer += item;
}

std::string digest_text(std::string_view buffer) {
  auto d = ql_base::digest::sha256(buffer);
  std::string out = "sha256:";
  ql_base::digest::push_hex(out, d);
  return out;
}

// The frames go in this order: version text, four location numbers, hour basis, row count, leap
// flag and records per hour. After that come each calendar array and each reading array, and each
// array's name frame precedes its entries. All four top-level members are looked up before
// anything is framed.
std::expected<std::string, WeatherError> framed_input(const Value& document) {
  using run_identity::member;
  auto location = member(document, "location", "location");
  if (!location) return std::unexpected(location.error());
  auto period = member(document, "period", "period");
  if (!period) return std::unexpected(period.error());
  auto time = member(document, "time", "time");
  if (!time) return std::unexpected(time.error());
  auto values = member(document, "values", "values");
  if (!values) return std::unexpected(values.error());

  std::string buffer;
  std::string scratch;
  frame(buffer, kVersion);
  for (std::string_view key : {"latitude", "longitude", "time_zone", "elevation"})
    if (auto r = frame_location_number(buffer, **location, key, scratch); !r) return std::unexpected(r.error());

  auto basis = member(**time, "hour_basis", "time.hour_basis");
  if (!basis) return std::unexpected(basis.error());
  if (!(*basis)->is_string())
    return std::unexpected(WeatherError::no_identity("time.hour_basis is not a string"));
  frame(buffer, (*basis)->as_string());

  auto rows = member(**period, "rows", "period.rows");
  if (!rows) return std::unexpected(rows.error());
  // Only the U64 kind is accepted here, unlike records_per_hour, which also takes I64 through
  // as_i64.
  if ((*rows)->kind() != Kind::U64) return std::unexpected(WeatherError::no_identity("period.rows is not an integer"));
  scratch.clear();
  ql_base::numtext::push_u64(scratch, (*rows)->as_u64());
  frame(buffer, scratch);

  auto leap = member(**period, "is_leap_year", "period.is_leap_year");
  if (!leap) return std::unexpected(leap.error());
  if (!(*leap)->is_bool())
    return std::unexpected(WeatherError::no_identity("period.is_leap_year is not a boolean"));
  // The flag is framed as the literal words, so true gives "4:true".
  frame(buffer, (*leap)->as_bool() ? "true" : "false");

  auto rph = member(**period, "records_per_hour", "period.records_per_hour");
  if (!rph) return std::unexpected(rph.error());
  std::int64_t rph_value = 0;
  if (!as_i64(**rph, rph_value))
    return std::unexpected(WeatherError::no_identity("period.records_per_hour is not an integer"));
  frame_i64(buffer, rph_value);

  // The array's name is framed before the lookup, so the buffer marks where each array's entries
  // begin.
  auto array = [&](std::string_view name) -> std::expected<const Value*, WeatherError> {
    frame(buffer, name);
    std::string label = "values.";
    label += name;
    auto a = member(**values, name, label);
    if (!a) return std::unexpected(a.error());
    if (!(*a)->is_array()) return std::unexpected(WeatherError::no_identity(label + " is not an array"));
    return *a;
  };
  for (auto name : kCalendar) {
    auto a = array(name);
    if (!a) return std::unexpected(a.error());
    for (const auto& e : (*a)->as_array()) {
      std::int64_t v = 0;
      if (!as_i64(e, v)) return std::unexpected(WeatherError::non_integer_calendar(name));
      frame_i64(buffer, v);
    }
  }
  for (auto name : kReadings) {
    auto a = array(name);
    if (!a) return std::unexpected(a.error());
    const auto& items = (*a)->as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& e = items[i];
      // A gap is framed as the text "null", which number_text never produces for a number. Any
      // other non-number entry fails with its index.
      if (e.is_null()) {
        frame(buffer, "null");
      } else if (e.is_number()) {
        frame_number(buffer, e, scratch);
      } else {
        return std::unexpected(WeatherError::non_finite(name, i));
      }
    }
  }
  return buffer;
}

std::expected<std::string, WeatherError> weather_identity(const Value& document) {
  auto buffer = framed_input(document);
  if (!buffer) return std::unexpected(buffer.error());
  return digest_text(*buffer);
}

}  // namespace identity

namespace run_identity {

// Integers are framed through their double value, so an integer and a float with the same value
// give the same text.
void number_text(std::string& out, const Value& number) {
  double x = number.to_double();
  // -0.0 compares equal to 0.0, so this assignment replaces negative zero with positive zero
  // before writing.
  if (x == 0.0) x = 0.0;  // negative zero is written as 0
  ql_base::numtext::push_plain_decimal(out, x);
}

// The key is used for the lookup and the label only in the error, so nested members can report
// their full path.
std::expected<const Value*, WeatherError> member(const Value& object, std::string_view key, std::string_view label) {
  const Value* v = object.find(key);
  if (!v) return std::unexpected(missing(label));
  return v;
}

// The frames go in this order: version text, latitude and longitude from the top level, then the
// six window integers. They are followed by the number of columns and then each column in key
// order. Each column is framed as its key, its length and its numbers, so two inputs that differ
// only in member order give the same digest.
std::expected<std::string, WeatherError> run_framed_input(const Value& inputs) {
  auto window = member(inputs, "window", "window");
  if (!window) return std::unexpected(window.error());
  auto columns = member(inputs, "columns", "columns");
  if (!columns) return std::unexpected(columns.error());
  if (!(*columns)->is_object())
    return std::unexpected(WeatherError::no_identity("\"columns\" is not an object"));

  std::string buffer;
  std::string scratch;
  identity::frame(buffer, kVersion);
  for (std::string_view key : {"latitude", "longitude"})
    if (auto r = frame_location_number(buffer, inputs, key, scratch); !r) return std::unexpected(r.error());

  for (auto key : kWindowOrder) {
    std::string label = "window.";
    label += key;
    auto v = member(**window, key, label);
    if (!v) return std::unexpected(v.error());
    std::int64_t x = 0;
    if (!as_i64(**v, x)) return std::unexpected(WeatherError::no_identity(label + " is not an integer"));
    frame_i64(buffer, x);
  }

  const auto& members = (*columns)->as_object();
  scratch.clear();
  ql_base::numtext::push_u64(scratch, members.size());
  identity::frame(buffer, scratch);

  // Pointers are sorted so that the members themselves are not copied.
  std::vector<const ql_base::json::Member*> order;
  order.reserve(members.size());
  for (const auto& m : members) order.push_back(&m);
  // Byte order (std::string compares as unsigned char through char_traits<char>::compare).
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key) < std::string_view(b->key);
  });
  for (const auto* m : order) {
    identity::frame(buffer, m->key);
    if (!m->value.is_array())
      return std::unexpected(WeatherError::no_identity("columns." + m->key + " is not an array"));
    const auto& items = m->value.as_array();
    scratch.clear();
    ql_base::numtext::push_u64(scratch, items.size());
    identity::frame(buffer, scratch);
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Only numbers are allowed here; a null or any other kind fails, naming the column key and
      // the index.
      if (!items[i].is_number()) return std::unexpected(WeatherError::non_finite(m->key, i));
      frame_number(buffer, items[i], scratch);
    }
  }
  return buffer;
}

// Uses the same digest format as weather_identity, but over the run buffer.
std::expected<std::string, WeatherError> weather_run_identity(const Value& inputs) {
  auto buffer = run_framed_input(inputs);
  if (!buffer) return std::unexpected(buffer.error());
  return identity::digest_text(*buffer);
}

}  // namespace run_identity

}  // namespace ql_geodata::weather
