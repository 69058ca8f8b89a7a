/*
 * Reads a text weather file in the EPW layout into the weather document, by two paths that produce
 * the same members. read_epw does the shared work: it strips a byte order mark and reads the text
 * as UTF-8, or else as Latin-1. It takes the first LOCATION and DATA PERIODS lines, treats every
 * line whose first field is an integer as a data row, and parses each row into compact calendar
 * integers and readings, with NaN marking a missing reading. parse_epw builds a full value tree
 * and takes the identity from it; parse_epw_text writes the hourly arrays straight from the rows
 * and frames the identity with row_identity, which must give the digest the same items in the same
 * order. head_members moves members out of the parsed record, so anything that reads them must run
 * first.
 */
#include "ql_geodata/weather/epw.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/json/utf8.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/unicode/unicode.hpp"
#include "ql_geodata/weather/epw_fields.hpp"
#include "ql_geodata/weather/identity.hpp"

namespace ql_geodata::weather::epw {

namespace {

using ql_base::json::Array;
using ql_base::json::Member;
using ql_base::json::Object;
using ql_base::json::Value;
namespace numtext = ql_base::numtext;
namespace unicode = ql_base::unicode;

// February has 29 days here, so a 29 February row is accepted whatever the year; the leap flag is
// later set from the presence of such a row.
constexpr std::array<std::int64_t, 12> kMonthDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Days before each month, February counted with 29 days.
constexpr std::array<std::int64_t, 12> kDaysBefore = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};

// Calls f(line) for every non-empty piece between CR and LF bytes, until f returns false.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // A CR LF pair leaves an empty piece between the two bytes, which `i > start` skips along with
  // blank lines; reaching the end of the text closes the last piece.
  std::size_t start = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i <= n; ++i) {
    if (i == n || text[i] == '\n' || text[i] == '\r') {
      if (i > start && !f(text.substr(start, i - start))) return;
      start = i + 1;
    }
  }
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // Whitespace is tested per decoded code point, so multi-byte spaces are trimmed as well as
    // ASCII ones.
    auto d = unicode::decode_at(s, i);
    if (!unicode::is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

// Whether the line, left-trimmed and with ASCII letters upper-cased, begins with `tag`.
bool begins_with_tag(std::string_view line, std::string_view tag) noexcept {
  auto s = trim_start(line);
  if (s.size() < tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char c = s[i];
    // Only ASCII letters are folded, so `tag` must be given in upper case; "location, x" matches
    // "LOCATION,".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != tag[i]) return false;
  }
  return true;
}

// The first line that carries the tag, or an empty view when none does; later tagged lines are
// ignored.
std::string_view first_line_tagged(std::string_view text, std::string_view tag) {
  std::string_view found;
  bool seen = false;
  for_each_line(text, [&](std::string_view line) {
    if (begins_with_tag(line, tag)) {
      found = line;
      seen = true;
      return false;
    }
    return true;
  });
  return seen ? found : std::string_view{};
}

// Every comma splits, so empty fields keep their places: "a,,b" gives three parts and a trailing
// comma adds a final empty one, keeping positions aligned with the file's columns.
std::vector<std::string_view> split_trimmed(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ',') {
      parts.push_back(unicode::trim_white_space(line.substr(start, i - start)));
      start = i + 1;
    }
  }
  return parts;
}

// The text before the first comma, or the whole line; data rows are recognised by this piece being
// an integer.
std::string_view first_piece(std::string_view line) noexcept {
  auto comma = line.find(',');
  return comma == std::string_view::npos ? line : line.substr(0, comma);
}

// Non-negative integers are stored as U64 and negative ones as I64.
Value int_value(std::int64_t v) {
  return v >= 0 ? Value(static_cast<std::uint64_t>(v)) : Value(v);
}

// Each byte of 0x80 and above becomes the two-byte UTF-8 form of the same code point: 0xE9 gives
// 0xC3 0xA9.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Also framed into the row identity, so both output paths use this same text.
constexpr std::string_view kHourBasis = "epw-hour-ending-paired-by-index";
// Positions in the reading table of the seven readings the identity covers.
constexpr std::array<std::size_t, 7> kIdentityReadings = {0, 2, 6, 7, 8, 9, 15};

// Hours from the year's start with a 1-based day, skipping 29 February when `leap` is false by
// moving months after February back one day. Jan 1 hour 1 is 1 + 24·1 = 25; in a non-leap year Feb
// 28 hour 24 is 1440 and Mar 1 hour 1 is 1 + 24·(60 − 1 + 1) = 1441.
std::int64_t hour_number(const Row& r, bool leap) {
  const std::int64_t month = r.calendar[1];
  const std::int64_t a = (month <= 2 || leap) ? 0 : -1;
  return r.calendar[3] + 24 * (kDaysBefore[static_cast<std::size_t>(month - 1)] + a + r.calendar[2]);
}

bool contiguous(const std::vector<Row>& rows, bool leap) {
  // Dec 31 hour 24 gives 24 + 24·(335 − 1 + 31) = 8784 without a leap day and 8808 with one; a
  // step from there to 25 (Jan 1 hour 1) wraps the year and still counts as contiguous.
  const std::int64_t last_hour = leap ? 8808 : 8784;
  // With zero or one row there is no step, so the series counts as contiguous.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::int64_t h0 = hour_number(rows[i - 1], leap);
    const std::int64_t h1 = hour_number(rows[i], leap);
    if (!(h1 == h0 + 1 || (h0 == last_hour && h1 == 25))) return false;
  }
  return true;
}

// One data row split, checked and read; `row` is its index among the data rows.
std::expected<Row, WeatherError> parse_row(std::string_view line, std::uint64_t row) {
  // Columns past the table's last are counted but not kept, so `count` can exceed the array's
  // size.
  std::array<std::string_view, epw_fields::kLastColumn + 1> pieces{};
  std::uint64_t count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ',') {
      if (count < pieces.size()) pieces[count] = line.substr(start, i - start);
      ++count;
      start = i + 1;
    }
  }
  if (count < epw_fields::kRequiredColumns) return std::unexpected(WeatherError::short_row(row, count));
  Row out;
  // The first five fields must be integers; one that does not parse fails the row, reporting its
  // trimmed text.
  for (std::size_t k = 0; k < 5; ++k) {
    auto t = unicode::trim_white_space(pieces[k]);
    auto v = numtext::parse_int64(t);
    if (!v) return std::unexpected(WeatherError::calendar_not_integer(row, epw_fields::kCalendar[k], t));
    out.calendar[k] = *v;
  }
  const std::int64_t month = out.calendar[1], day = out.calendar[2], hour = out.calendar[3];
  // calendar[1..3] are month, day and hour, as these checks use them; the hour runs from 1 to 24.
  if (hour < 1 || hour > 24) return std::unexpected(WeatherError::hour_out_of_range(row, hour));
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[static_cast<std::size_t>(month - 1)])
    return std::unexpected(WeatherError::not_a_date(row, month, day));
  for (std::size_t k = 0; k < epw_fields::kReadings.size(); ++k) {
    const auto& field = epw_fields::kReadings[k];
    // A reading starts as NaN and stays so when its column is past the row's end, its text is not
    // a number, the value is not finite or the field table calls it a gap.
    double value = std::numeric_limits<double>::quiet_NaN();
    if (field.column < count) {
      auto x = numtext::parse_decimal(unicode::trim_white_space(pieces[field.column]));
      if (x && std::isfinite(*x) && !epw_fields::is_gap(field, *x)) value = *x;
    }
    out.readings[k] = value;
  }
  return out;
}

}  // namespace

// Null gives the default limits; otherwise only `max_bytes` and `max_rows` are accepted, each of
// JSON kind U64, non-zero and no larger than its bound, so 0, -1, 1.5 and "10" all fail. A
// repeated key keeps its last value.
std::expected<Limits, std::string> parse_options(std::string_view options_json) {
  auto doc = ql_base::json::parse(options_json);
  if (!doc) return std::unexpected(doc.error().message());
  Limits limits;
  if (doc->is_null()) return limits;
  if (!doc->is_object())
    return std::unexpected(WeatherError::bad_option("options", "expected a JSON object or null").message());
  for (const auto& m : doc->as_object()) {
    std::uint64_t bound = 0;
    std::uint64_t* target = nullptr;
    if (m.key == "max_bytes") {
      bound = kMaxBytes;
      target = &limits.max_bytes;
    } else if (m.key == "max_rows") {
      bound = kMaxRows;
      target = &limits.max_rows;
    } else {
      return std::unexpected(WeatherError::bad_option(m.key, "unknown option").message());
    }
    if (m.value.kind() != ql_base::json::Kind::U64 || m.value.as_u64() == 0)
      return std::unexpected(WeatherError::bad_option(m.key, "expected a positive integer").message());
    const std::uint64_t v = m.value.as_u64();
    if (v > bound) {
      std::string detail;
      numtext::push_u64(detail, v);
      detail += " is above the kernel bound ";
      numtext::push_u64(detail, bound);
      return std::unexpected(WeatherError::bad_option(m.key, detail).message());
    }
    *target = v;
  }
  return limits;
}

// A field missing from the line reads as empty text and fails like a non-number; both ends of the
// range are inclusive.
std::expected<double, WeatherError> parse_location(const std::vector<std::string_view>& fields, std::size_t position,
                                                   std::string_view key, double lo, double hi) {
  std::string_view text = position < fields.size() ? fields[position] : std::string_view{};
  auto x = numtext::parse_decimal(text);
  if (!x || !std::isfinite(*x) || *x < lo || *x > hi) return std::unexpected(WeatherError::bad_location(key, text));
  return *x;
}

// Only the first four calendar columns go into a stamp; the fifth is left out.
Value stamp(const Row& row) {
  Object o;
  o.reserve(4);
  for (std::size_t k = 0; k < 4; ++k) o.push_back({std::string(epw_fields::kCalendar[k]), int_value(row.calendar[k])});
  return Value(std::move(o));
}

// Tree form of the series: the five calendar columns, then one array per reading with null for
// NaN, plus `missing`, which lists the row indices of the nulls for each reading that has any.
Series build_series(const std::vector<Row>& rows) {
  Series s;
  for (const auto& r : rows)
    if (r.calendar[1] == 2 && r.calendar[2] == 29) s.is_leap_year = true;

  Object values;
  values.reserve(5 + epw_fields::kReadings.size());
  for (std::size_t k = 0; k < 5; ++k) {
    Array a;
    a.reserve(rows.size());
    for (const auto& r : rows) a.push_back(int_value(r.calendar[k]));
    values.push_back({std::string(epw_fields::kCalendar[k]), Value(std::move(a))});
  }
  Object missing;
  for (std::size_t k = 0; k < epw_fields::kReadings.size(); ++k) {
    Array a;
    a.reserve(rows.size());
    Array gaps;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const double x = rows[i].readings[k];
      if (std::isnan(x)) {
        a.emplace_back(nullptr);
        gaps.push_back(Value(static_cast<std::uint64_t>(i)));
      } else {
        a.emplace_back(x);
      }
    }
    const std::string name(epw_fields::kReadings[k].name);
    values.push_back({name, Value(std::move(a))});
    // A reading without gaps gets no member in `missing`, so a file with every reading present
    // gives an empty object.
    if (!gaps.empty()) missing.push_back({name, Value(std::move(gaps))});
  }
  s.values = Value(std::move(values));
  s.missing = Value(std::move(missing));

  s.contiguous_hourly = contiguous(rows, s.is_leap_year);
  return s;
}

namespace {

// Everything a document is made of, read and checked once; the rows stay compact.
struct Parsed {
  Object location;
  Value data_periods;
  std::vector<Row> rows;
  bool is_leap_year = false;
  bool contiguous_hourly = true;
  bool full_year = false;
};

// The byte limit is checked before the byte order mark is stripped, so its three bytes count
// toward the limit.
std::expected<Parsed, WeatherError> read_epw(std::string_view input, std::uint64_t max_bytes, std::uint64_t max_rows) {
  if (input.size() > max_bytes) return std::unexpected(WeatherError::too_large(max_bytes));
  if (input.size() >= 3 && input.substr(0, 3) == "\xEF\xBB\xBF") input.remove_prefix(3);
  std::string decoded;
  std::string_view text = input;
  // The whole input is kept as UTF-8 or converted byte by byte from Latin-1; a single invalid
  // sequence makes every byte of 0x80 or above read as Latin-1, even in parts that were valid
  // UTF-8.
  if (!ql_base::json::utf8::valid(input)) {
    decoded = latin1_to_utf8(input);
    text = decoded;
  }

  // Location.
  const std::string_view location_line = first_line_tagged(text, "LOCATION,");
  if (location_line.empty()) return std::unexpected(WeatherError::no_location());
  // Field 0 is the tag, fields 1 to 5 are the texts and 6 to 9 the four numbers, so the location
  // object holds 9 members in that order; row_identity relies on this when it reads members 5 to
  // 8.
  const auto fields = split_trimmed(location_line);
  auto text_at = [&](std::size_t p) { return p < fields.size() ? fields[p] : std::string_view{}; };
  Object location;
  location.reserve(9);
  static constexpr std::array<std::string_view, 5> kTexts = {"city", "state", "country", "source", "station_id"};
  for (std::size_t p = 0; p < kTexts.size(); ++p)
    location.push_back({std::string(kTexts[p]), Value(std::string(text_at(p + 1)))});
  struct NumberKey {
    std::string_view key;
    double lo, hi;
  };
  static constexpr std::array<NumberKey, 4> kNumbers = {
      {{"latitude", -90, 90}, {"longitude", -180, 180}, {"time_zone", -12, 12}, {"elevation", -1000, 9999.9}}};
  for (std::size_t p = 0; p < kNumbers.size(); ++p) {
    // Any out-of-range or unreadable number fails the whole file.
    auto x = parse_location(fields, p + 6, kNumbers[p].key, kNumbers[p].lo, kNumbers[p].hi);
    if (!x) return std::unexpected(x.error());
    location.push_back({std::string(kNumbers[p].key), Value(*x)});
  }

  // Declared periods and records per hour.
  Value data_periods(nullptr);
  std::optional<std::int64_t> declared_per_hour;
  const std::string_view periods_line = first_line_tagged(text, "DATA PERIODS,");
  if (!periods_line.empty()) {
    // parts[1] becomes data_periods only when it is an integer, else it stays null; parts[2] is
    // the declared number of records per hour, checked only after the rows have parsed.
    const auto parts = split_trimmed(periods_line);
    if (parts.size() > 1)
      if (auto v = numtext::parse_int64(parts[1])) data_periods = int_value(*v);
    if (parts.size() > 2) declared_per_hour = numtext::parse_int64(parts[2]);
  }

  // Data rows, counted (up to one past the limit) before any is parsed.
  std::vector<std::string_view> lines;
  // A line is a data row when its first field is an integer, so header lines such as LOCATION are
  // passed over. With max_rows 2, a third row is still stored, making three, and the next data
  // line ends the walk, so the too-many error comes without storing the rest.
  for_each_line(text, [&](std::string_view line) {
    if (!numtext::parse_int64(unicode::trim_white_space(first_piece(line)))) return true;
    if (lines.size() > max_rows) return false;
    lines.push_back(line);
    return true;
  });
  if (lines.empty()) return std::unexpected(WeatherError::no_data_rows());
  if (lines.size() > max_rows) return std::unexpected(WeatherError::too_many_rows(max_rows));

  std::vector<Row> rows;
  rows.reserve(lines.size());
  // Rows are parsed in order, and the first bad one fails the file with its index among the data
  // rows.
  for (std::size_t r = 0; r < lines.size(); ++r) {
    auto row = parse_row(lines[r], r);
    if (!row) return std::unexpected(row.error());
    rows.push_back(*row);
  }
  // Checked after the rows, so a bad row is reported before a wrong records-per-hour declaration.
  if (declared_per_hour && *declared_per_hour != 1) {
    std::string detail = "DATA PERIODS declares ";
    numtext::push_i64(detail, *declared_per_hour);
    detail += " records per hour";
    return std::unexpected(WeatherError::sub_hourly(detail));
  }
  // Only adjacent rows are compared; two neighbours with the same month, day and hour are taken as
  // sub-hourly data.
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const auto& a = rows[r - 1].calendar;
    const auto& b = rows[r].calendar;
    if (a[1] == b[1] && a[2] == b[2] && a[3] == b[3]) {
      std::string detail = "row ";
      numtext::push_u64(detail, r);
      detail += " repeats the hour of row ";
      numtext::push_u64(detail, r - 1);
      return std::unexpected(WeatherError::sub_hourly(detail));
    }
  }

  Parsed p;
  p.location = std::move(location);
  p.data_periods = std::move(data_periods);
  p.rows = std::move(rows);
  // The file counts as leap when any row falls on 29 February; no other field is consulted.
  for (const auto& r : p.rows)
    if (r.calendar[1] == 2 && r.calendar[2] == 29) p.is_leap_year = true;
  p.contiguous_hourly = contiguous(p.rows, p.is_leap_year);
  const Row& first = p.rows.front();
  const Row& last = p.rows.back();
  // A full year is contiguous, has 8760 rows (8784 when leap) and runs from 1 January hour 1 to 31
  // December hour 24.
  p.full_year = p.contiguous_hourly && p.rows.size() == (p.is_leap_year ? 8784u : 8760u) && first.calendar[1] == 1 &&
                first.calendar[2] == 1 && first.calendar[3] == 1 && last.calendar[1] == 12 &&
                last.calendar[2] == 31 && last.calendar[3] == 24;
  return p;
}

// Members 1 to 5 of the document (schema, location, period, time, fields).
Object head_members(Parsed& p) {
  // Moves location and data_periods out of `p`, so those members are left moved-from;
  // parse_epw_text frames its identity before calling this.
  Object period;
  period.reserve(8);
  period.push_back({"rows", Value(static_cast<std::uint64_t>(p.rows.size()))});
  // Always 1, since read_epw rejects any other declared rate.
  period.push_back({"records_per_hour", Value(std::uint64_t{1})});
  period.push_back({"is_leap_year", Value(p.is_leap_year)});
  period.push_back({"first", stamp(p.rows.front())});
  period.push_back({"last", stamp(p.rows.back())});
  period.push_back({"full_year", Value(p.full_year)});
  period.push_back({"contiguous_hourly", Value(p.contiguous_hourly)});
  period.push_back({"data_periods", std::move(p.data_periods)});

  Object time;
  time.push_back({"hour_basis", Value(std::string(kHourBasis))});
  time.push_back({"epw_hour_range", Value(std::string("1-24"))});

  Array names;
  names.reserve(34);
  for (auto n : epw_fields::kCalendar) names.emplace_back(std::string(n));
  for (const auto& f : epw_fields::kReadings) names.emplace_back(std::string(f.name));

  Object doc;
  doc.reserve(8);
  doc.push_back({"schema", Value(std::string("ql.weather/1"))});
  doc.push_back({"location", Value(std::move(p.location))});
  doc.push_back({"period", Value(std::move(period))});
  doc.push_back({"time", Value(std::move(time))});
  doc.push_back({"fields", Value(std::move(names))});
  return doc;
}

// The identity member: the identity scheme's version beside the digest text.
Value identity_member(std::string value) {
  Object o;
  o.push_back({"version", Value(std::string(identity::kVersion))});
  o.push_back({"value", Value(std::move(value))});
  return Value(std::move(o));
}

// The identity input framed straight from the rows, item for item as the document identity
// frames the document these rows make (the parse tests hold the two to the same text).
std::string row_identity(const Parsed& p, const Object& location) {
  std::string buffer;
  std::string scratch;
  buffer.reserve(p.rows.size() * 11 * 8 + 256);
  // Items are framed in a fixed order: the version, the four location numbers, the hour basis, the
  // row count, the leap flag, the records per hour, then the first four calendar columns and the
  // seven covered readings, each column's name before its per-row values.
  identity::frame(buffer, identity::kVersion);
  for (std::size_t k = 5; k < 9; ++k) {
    scratch.clear();
    run_identity::number_text(scratch, location[k].value);
    identity::frame(buffer, scratch);
  }
  identity::frame(buffer, kHourBasis);
  scratch.clear();
  numtext::push_u64(scratch, p.rows.size());
  identity::frame(buffer, scratch);
  identity::frame(buffer, p.is_leap_year ? "true" : "false");
  identity::frame(buffer, "1");
  for (std::size_t k = 0; k < 4; ++k) {
    identity::frame(buffer, epw_fields::kCalendar[k]);
    for (const auto& r : p.rows) {
      scratch.clear();
      numtext::push_i64(scratch, r.calendar[k]);
      identity::frame(buffer, scratch);
    }
  }
  for (std::size_t k : kIdentityReadings) {
    identity::frame(buffer, epw_fields::kReadings[k].name);
    for (const auto& r : p.rows) {
      const double x = r.readings[k];
      // A missing reading is framed as the text "null", the same as the document's null.
      if (std::isnan(x)) {
        identity::frame(buffer, "null");
      } else {
        scratch.clear();
        run_identity::number_text(scratch, Value(x));
        identity::frame(buffer, scratch);
      }
    }
  }
  return identity::digest_text(buffer);
}

}  // namespace

// The identity is taken from the finished tree before the identity member is appended, and that
// member is appended last.
std::expected<Value, WeatherError> parse_epw(std::string_view input, std::uint64_t max_bytes, std::uint64_t max_rows) {
  auto parsed = read_epw(input, max_bytes, max_rows);
  if (!parsed) return std::unexpected(parsed.error());
  Series series = build_series(parsed->rows);
  Object doc = head_members(*parsed);
  doc.push_back({"values", std::move(series.values)});
  doc.push_back({"missing", std::move(series.missing)});
  Value document(std::move(doc));
  auto id = identity::weather_identity(document);
  if (!id) return std::unexpected(id.error());
  document.as_object().push_back({"identity", identity_member(std::move(*id))});
  return document;
}

std::expected<std::string, std::string> parse_epw_text(std::string_view text, std::string_view options_json) {
  auto limits = parse_options(options_json);
  if (!limits) return std::unexpected(std::move(limits.error()));
  auto parsed = read_epw(text, limits->max_bytes, limits->max_rows);
  if (!parsed) return std::unexpected(parsed.error().message());
  // The small members go through the value writer; the hourly arrays, their gaps and the identity
  // are written and framed straight from the compact rows, so no per-reading tree is built.
  const std::string id = row_identity(*parsed, parsed->location);
  // row_identity has already run, since head_members moves the location out of `parsed`.
  Object head = head_members(*parsed);
  head.push_back({"identity", identity_member(id)});
  // The head, with the identity last, goes through the plain writer once; the hourly members are
  // spliced in before the identity below.
  std::string tail_text = ql_base::json::to_plain(Value(std::move(head)));
  const auto& rows = parsed->rows;
  std::string out;
  out.reserve(tail_text.size() + rows.size() * 34 * 10 + 4096);
  // Everything before the identity member, then values and missing, then the identity.
  const std::size_t cut = tail_text.rfind(",\"identity\":");
  // rfind lands on the member key: within a string value every quote is escaped, so this text
  // appears nowhere else, and the identity is the last member.
  out.append(tail_text, 0, cut);
  out += ",\"values\":{";
  for (std::size_t k = 0; k < 5; ++k) {
    if (k) out += ',';
    ql_base::json::push_string(out, epw_fields::kCalendar[k]);
    out += ":[";
    // Each calendar column is written as plain integers, one per row.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i) out += ',';
      numtext::push_i64(out, rows[i].calendar[k]);
    }
    out += ']';
  }
  for (std::size_t k = 0; k < epw_fields::kReadings.size(); ++k) {
    out += ',';
    ql_base::json::push_string(out, epw_fields::kReadings[k].name);
    out += ":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i) out += ',';
      const double x = rows[i].readings[k];
      if (std::isnan(x)) {
        out += "null";
      } else {
        // Rendered into a stack buffer of kMaxText bytes, so no temporary string is made per
        // reading.
        char buf[numtext::kMaxText];
        out.append(buf, numtext::write_rendered(buf, x));
      }
    }
    out += ']';
  }
  out += "},\"missing\":{";
  bool any = false;
  // A reading's member in `missing` opens at its first gap, and readings without gaps write
  // nothing; `any` decides whether a comma comes before the next member.
  for (std::size_t k = 0; k < epw_fields::kReadings.size(); ++k) {
    bool opened = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!std::isnan(rows[i].readings[k])) continue;
      if (!opened) {
        if (any) out += ',';
        ql_base::json::push_string(out, epw_fields::kReadings[k].name);
        out += ":[";
        opened = any = true;
      } else {
        out += ',';
      }
      numtext::push_u64(out, i);
    }
    if (opened) out += ']';
  }
  out += '}';
  // The rest from the cut: the identity member and the document's closing brace.
  out.append(tail_text, cut);
  return out;
}

}  // namespace ql_geodata::weather::epw
