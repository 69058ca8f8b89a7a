/*
 * Builds the JSON object of hourly arrays that one analysis's model reads. The request's
 * analysis_type and optional solar_model choose an InputSet. Each of the set's arrays in the
 * document's `values` is cut to the rows the stations window keeps and renamed through NAMES.
 * model_inputs works on parsed trees. model_inputs_text streams the weather document once: it
 * keeps the calendar columns, every member's shape and the raw text of the set's arrays, then
 * passes these to stations::select_rows_from and reads again only the kept elements. The streamed
 * route runs its checks in the same order as the tree route.
 */
#include "ql_geodata/weather/model_inputs.hpp"

#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/pull.hpp"
#include "ql_base/json/pull_value.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geodata/weather/stations.hpp"

namespace ql_geodata::weather::model_inputs {
namespace {

namespace json = ql_base::json;

// The set for "energy-balance" with no string solar_model, or with "legacy-flat". Output members
// follow this array's order, not the document's order.
constexpr std::array<std::string_view, 2> kEnergyBalance = {"dryBulbTemperature", "globalHorizontalRadiation"};
// The set for the "irradiance" solar model, and the only one that input_set marks full_year.
constexpr std::array<std::string_view, 4> kIrradiance = {"diffuseHorizontalRadiation", "directNormalRadiation",
                                                         "dryBulbTemperature", "globalHorizontalRadiation"};
constexpr std::array<std::string_view, 2> kSolarRadiation = {"diffuseHorizontalRadiation", "directNormalRadiation"};
// One set serves both thermal-comfort analysis types.
constexpr std::array<std::string_view, 7> kThermalComfort = {
    "horizontalQuenlorRadiationIntensity", "diffuseHorizontalRadiation", "directNormalRadiation",
    "globalHorizontalRadiation",           "dryBulbTemperature",         "windSpeed",
    "relativeHumidity"};

// `fields` views one of the constexpr arrays above, so the span outlives any call. `full_year`
// makes the caller refuse a window that does not keep exactly one year of hours.
struct InputSet {
  std::span<const std::string_view> fields;
  bool full_year = false;
};

// Linear lookup in NAMES by document field name.
std::string_view payload_name(std::string_view field) {
  for (const auto& [doc, payload] : NAMES)
    if (doc == field) return payload;
  return field;  // every field of every set has a row
}

// solar_model counts only when it is a string; any other kind is ignored and the analysis alone
// decides. Example: "solar-radiation" with "irradiance" fails bad_option, while "energy-balance"
// with "irradiance" gives the full-year kIrradiance set.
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
  // With no solar model, the analysis name alone picks the set; any unlisted name fails
  // no_input_set.
  if (analysis == "energy-balance") return InputSet{kEnergyBalance, false};
  if (analysis == "solar-radiation") return InputSet{kSolarRadiation, false};
  if (analysis == "thermal-comfort-index" || analysis == "thermal-comfort-statistics")
    return InputSet{kThermalComfort, false};
  return std::unexpected(WeatherError::no_input_set(analysis));
}

// 8784 (366 × 24) only when period.is_leap_year is the boolean true. An absent period, an absent
// flag or a non-boolean flag all give 8760 (365 × 24).
std::uint64_t full_year_rows(const json::Value& document) {
  const json::Value* period = document.find("period");
  const json::Value* leap = period ? period->find("is_leap_year") : nullptr;
  return leap && leap->is_bool() && leap->as_bool() ? 8784 : 8760;
}

}  // namespace

// Checks run in this order: analysis_type, input set, time_period, values, window, selection, each
// set array in set order, and full year last. A short window on a full-year model is therefore
// reported only after every array has passed. A missing analysis_type is reported as a time-period
// field error.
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
  // select_rows already refused any array whose length is neither n nor 0. The mask covers all
  // source rows, and `kept` counts the true entries.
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
    // Fails only when rows are kept but the array is empty. Example: a window keeping 24 rows over
    // an empty array gives array_length(field, 0, 24).
    if (len != n) return std::unexpected(WeatherError::array_length(field, len, n));
    if (!first) out.push_back(',');
    first = false;
    json::push_string(out, payload_name(field));
    out += ":[";
    std::size_t k = 0;
    // `i` indexes source rows, and `k` is the position within the kept rows. The null index
    // reported is therefore window-relative. Example: if rows 5, 6 and 7 are kept and row 6 is
    // null, the error names index 1.
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!selection->mask[i]) continue;
      if (all[i].is_null()) return std::unexpected(WeatherError::no_value_in_window(field, k));
      if (k++) out.push_back(',');
      json::write_plain(out, all[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  // Tested after the arrays, so array errors take precedence over a short year.
  if (set->full_year && n != year_rows) return std::unexpected(WeatherError::not_full_year(n, year_rows));
  return out;
}

namespace {

// What the selection needs of the document's `values`, read in one pass without a tree: the
// calendar columns, every member's shape in member order (a repeated key keeping its first place
// and its last value, as the tree reader does) and the source text of the set's arrays, read again
// for the kept rows only once the window is known.
struct StreamedValues {
  // Set once a `values` key is seen, even when its value is not an object.
  bool present = false;    // the document holds `values`
  bool is_object = false;  // ... and it is an object
  // Indexed 0 = month, 1 = day, 2 = hour, as mapped in read_values.
  stations::IntColumn calendar[3];
  std::vector<std::string> names;  // member names, first occurrences in order
  // Parallel to `names`; each entry holds the shape of the last value seen under that name.
  std::vector<stations::MemberShape> members;
  // Member name to its position in `names` and `members`.
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::optional<std::string_view>> wanted;  // per set field: its array's text when last seen as one
};

using Read = std::expected<void, json::Error>;

// The elements of the array at the reader, passed over and counted.
std::expected<std::size_t, json::Error> count_elements(json::PullReader& r) {
  // Used where only an array's length matters: its elements are passed over without being kept.
  if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
  std::size_t count = 0;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return count;
    if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
    ++count;
  }
}

// Only I64, or U64 no larger than INT64_MAX, is accepted. Any F64 number fails, so calendar
// entries must parse as integers.
bool as_int64(const json::Number& n, std::int64_t& out) {
  if (n.kind == json::NumberKind::I64) {
    out = n.i;
    return true;
  }
  if (n.kind == json::NumberKind::U64 && n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  return false;
}

// A calendar array: its integers, or NotInteger at the first element that is not one (the rest
// still read for the grammar). Returns the element count.
std::expected<std::size_t, json::Error> read_calendar(json::PullReader& r, stations::IntColumn& column) {
  // Reset to Ok and empty so that a repeated calendar key starts over.
  column = {stations::IntColumn::State::Ok, {}};
  if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
  std::size_t count = 0;
  bool integers = true;
  // After the first non-integer element this stops collecting but keeps counting.
  auto take = [&](const json::Number& n) {
    ++count;
    std::int64_t x = 0;
    if (integers && as_int64(n, x)) column.values.push_back(x);
    else integers = false;
  };
  auto more = r.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  bool open = *more;
  // Each turn reads one element itself, then number_values_in_array passes the following numeric
  // elements to `take`. Its result says whether the array has closed.
  while (open) {
    auto next = r.peek();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == json::Next::Number) {
      auto n = r.read_number();
      if (!n) return std::unexpected(std::move(n.error()));
      take(*n);
    } else {
      if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
      ++count;
      integers = false;
    }
    auto ended = r.number_values_in_array(take);
    if (!ended) return std::unexpected(std::move(ended.error()));
    open = !*ended;
  }
  // One non-integer element discards every value gathered. Example: [1,2,"x",4] returns count 4
  // with a NotInteger column.
  if (!integers) column = {stations::IntColumn::State::NotInteger, {}};
  return count;
}

// Resets `v` on each call, so a repeated `values` key in the document keeps only its last
// occurrence.
Read read_values(json::PullReader& r, std::span<const std::string_view> fields, StreamedValues& v) {
  v = StreamedValues{};
  v.present = true;
  v.wanted.resize(fields.size());
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  // A non-object `values` is skipped with is_object left false. The caller reports it once the
  // window has been read.
  if (*next != json::Next::Object) return r.skip_value();
  v.is_object = true;
  if (auto e = r.begin_object(); !e) return e;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::string name(**key);
    // try_emplace keeps a name's first position, while members[at] is overwritten below. Example:
    // {"a":[1],"b":2,"a":3} gives the order a, b, with a recorded as a non-array.
    auto [it, fresh] = v.index.try_emplace(name, v.names.size());
    if (fresh) {
      v.names.push_back(name);
      v.members.push_back({});
    }
    const std::size_t at = it->second;
    const int calendar = name == "month" ? 0 : name == "day" ? 1 : name == "hour" ? 2 : -1;
    std::optional<std::string_view>* slot = nullptr;
    for (std::size_t f = 0; f < fields.size(); ++f)
      if (fields[f] == name) slot = &v.wanted[f];
    auto kind = r.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    // A later non-array value cancels an earlier array under the same name: its calendar column,
    // shape and captured text are all cleared.
    if (*kind != json::Next::Array) {
      v.members[at] = {{}, false, 0};
      if (calendar >= 0) v.calendar[calendar] = {};
      if (slot) slot->reset();
      if (auto e = r.skip_value(); !e) return e;
      continue;
    }
    std::expected<std::size_t, json::Error> count;
    // Calendar arrays are read for their integers. The set's arrays are captured as raw text and
    // counted by a second reader over that text. All other arrays are only counted.
    if (calendar >= 0) {
      count = read_calendar(r, v.calendar[calendar]);
    } else if (slot) {
      auto raw = r.raw_value();
      if (!raw) return std::unexpected(std::move(raw.error()));
      *slot = *raw;
      json::PullReader again(*raw);
      count = count_elements(again);
    } else {
      count = count_elements(r);
    }
    if (!count) return std::unexpected(std::move(count.error()));
    v.members[at] = {{}, true, *count};
  }
  // Names are copied into the shapes only at the end, once every member's last value is known.
  for (std::size_t i = 0; i < v.members.size(); ++i) v.members[i].name = v.names[i];
  return {};
}

// The kept elements of one set array (its text already read once): copied in the plain form, or
// error 18 at the first null among them.
std::expected<void, WeatherError> write_kept(std::string& out, std::string_view raw, std::string_view field,
                                             const stations::Selection& selection) {
  json::PullReader r(raw);
  (void)r.begin_array();
  std::size_t k = 0;
  // Walks `selection.n` positions of the raw array. The caller calls this only for a non-empty
  // array, and select_rows_from has already forced such an array to length n.
  for (std::size_t i = 0; i < selection.n; ++i) {
    (void)r.next_element();
    if (!selection.mask[i]) {
      (void)r.skip_value();
      continue;
    }
    auto next = r.peek();
    // `k` is the index within the kept rows, as in the tree route's null error.
    if (next && *next == json::Next::Null) return std::unexpected(WeatherError::no_value_in_window(field, k));
    if (k++) out.push_back(',');
    // Numbers are rendered directly by kind, without building a value.
    if (next && *next == json::Next::Number) {
      auto n = r.read_number();
      if (!n) continue;
      switch (n->kind) {
        case json::NumberKind::U64: ql_base::numtext::push_u64(out, n->u); break;
        case json::NumberKind::I64: ql_base::numtext::push_i64(out, n->i); break;
        case json::NumberKind::F64: ql_base::numtext::push_rendered(out, n->f); break;
      }
    } else {
      // Non-numeric elements are built as values and written in plain form.
      auto v = json::read_value(r);
      if (v) json::write_plain(out, *v);
    }
  }
  return {};
}

// The document read in one pass: `values` as above, `period` as a value, everything else skipped.
Read read_document(std::string_view text, std::span<const std::string_view> fields, bool& is_object,
                   StreamedValues& values, json::Value& period) {
  // The text must hold one value and nothing after it (finish). A non-object top level is skipped,
  // and `values` stays absent.
  json::PullReader r(text);
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != json::Next::Object) {
    if (auto e = r.skip_value(); !e) return e;
    return r.finish();
  }
  is_object = true;
  if (auto e = r.begin_object(); !e) return e;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // Repeated `values` or `period` keys each keep their last occurrence, as a tree reader does.
    if (**key == "values") {
      if (auto e = read_values(r, fields, values); !e) return e;
    } else if (**key == "period") {
      auto p = json::read_value(r);
      if (!p) return std::unexpected(std::move(p.error()));
      period = std::move(*p);
    } else if (auto e = r.skip_value(); !e) {
      return e;
    }
  }
  return r.finish();
}

}  // namespace

std::expected<std::string, std::string> model_inputs_text(std::string_view document_json,
                                                          std::string_view request_json) {
  // The request is small: read first as a tree, its faults reported only after the document's.
  auto request = json::parse(request_json);
  // Left empty when the request failed to parse or analysis_type is not a string; checked after
  // the document has been read.
  std::optional<std::expected<InputSet, WeatherError>> set;
  const json::Value* analysis = request ? request->find("analysis_type") : nullptr;
  if (analysis && analysis->is_string()) set = input_set(*request, analysis->as_string());
  std::span<const std::string_view> fields;
  // An unusable set leaves `fields` empty, so read_document captures no arrays.
  if (set && *set) fields = (*set)->fields;

  bool is_object = false;
  StreamedValues values;
  json::Value period;
  if (auto e = read_document(document_json, fields, is_object, values, period); !e)
    return std::unexpected(e.error().message());
  // Failure order matches model_inputs_tree_text (document grammar, then request grammar) and then
  // model_inputs.
  if (!request) return std::unexpected(request.error().message());
  if (!set) return std::unexpected(WeatherError::time_period_field("analysis_type").message());
  if (!*set) return std::unexpected(set->error().message());
  const json::Value* time_period = request->find("time_period");
  if (!time_period) return std::unexpected(WeatherError::time_period_field("time_period").message());
  if (!values.present) return std::unexpected(WeatherError::document_missing("values").message());
  const json::Value* leap = period.find("is_leap_year");
  // Same rule as full_year_rows: 8784 only for a boolean true.
  const std::uint64_t year_rows = leap && leap->is_bool() && leap->as_bool() ? 8784 : 8760;

  auto window = stations::read_window(*time_period);
  if (!window) return std::unexpected(window.error().message());
  // Checked after the window, as select_rows does it in the tree route.
  if (!values.is_object) return std::unexpected(WeatherError::station_missing_weather_data().message());
  auto selection = stations::select_rows_from(values.calendar[0], values.calendar[1], values.calendar[2],
                                              values.members, *window);
  if (!selection) return std::unexpected(selection.error().message());
  const std::size_t n = selection->kept;

  std::string out;
  // A size estimate only: about 8 characters per kept element and 32 per field name.
  out.reserve(16 + fields.size() * (32 + n * 8));
  out.push_back('{');
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const std::string_view field = fields[f];
    // Empty when the field was absent or its last occurrence was not an array. This matches the
    // tree route's find plus is_array.
    if (!values.wanted[f]) return std::unexpected(WeatherError::weather_data_missing_array(field).message());
    // A captured field was necessarily seen as a key, so index.at finds it. A zero-length array
    // counts as empty.
    const std::size_t len = values.members[values.index.at(std::string(field))].length == 0 ? 0 : n;
    if (len != n) return std::unexpected(WeatherError::array_length(field, len, n).message());
    if (f) out.push_back(',');
    json::push_string(out, payload_name(field));
    out += ":[";
    // Skipped for empty arrays, and also when no rows are kept (len is then 0).
    if (len) {
      if (auto e = write_kept(out, *values.wanted[f], field, *selection); !e)
        return std::unexpected(e.error().message());
    }
    out.push_back(']');
  }
  out.push_back('}');
  // Refusal of a short year comes after every array check, as in model_inputs.
  if ((*set)->full_year && n != year_rows) return std::unexpected(WeatherError::not_full_year(n, year_rows).message());
  return out;
}

// Parses the document before the request, so a document grammar error is reported first.
std::expected<std::string, std::string> model_inputs_tree_text(std::string_view document_json,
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
