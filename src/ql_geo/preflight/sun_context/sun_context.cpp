/*
 * Grades whether a shadow context buffer is wide enough for a sun-hours run. It samples every
 * clock hour of every day in a month/day/hour window, using a simple declination model, and finds
 * the lowest sun elevation of at least 1 degree. It then compares the height whose shadow just
 * spans the buffer with the configured building heights. estimate first validates, then samples,
 * then picks a severity and builds a message. to_json serialises the result in fixed key order,
 * with null for any absent or non-finite field.
 */
#include "ql_geo/preflight/sun_context/sun_context.hpp"

#include <cmath>
#include <limits>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geo::preflight::sun_context {

namespace {

namespace nt = ql_base::numtext;

constexpr double kRadPerDeg = 0.017453292519943295;
constexpr double kDegPerRad = 57.29577951308232;
constexpr double kObliquityDeg = 23.45;
constexpr double kDegPerDay = 0.9863013698630136;  // 360 / 365
// The declination term is zero on day-of-year 81, because sin(0) = 0.
constexpr int kDayOffset = 81;
constexpr double kMinUsefulDeg = 1.0;
constexpr double kTieTolerance = 1e-9;

// A non-leap year: February always has 28 days, and the first-day table is that year's cumulative
// day count.
constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int kFirstDayOfYear[12] = {1, 32, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};

// Only severity and message are set, so every other field serialises as null.
SunContextResult info(std::string message) {
  SunContextResult r;
  r.severity = "info";
  r.message = std::move(message);
  return r;
}

// For example, start_hour 25 gives "Cannot evaluate: start_hour=25 out of range [0, 23]."
std::string range_message(std::string_view name, std::int64_t value, int lo, int hi) {
  std::string m = "Cannot evaluate: ";
  m += name;
  m += '=';
  nt::push_i64(m, value);
  m += " out of range [";
  nt::push_i64(m, lo);
  m += ", ";
  nt::push_i64(m, hi);
  m += "].";
  return m;
}

// Rules are checked in order and the first failure is returned. A zero, negative or infinitely
// negative building height is refused, while a NaN height is let through. The `!(fabs <= limit)`
// form refuses a NaN latitude or longitude.
std::optional<std::string> validate(const SunContextInput& in) {
  const double typical = in.typical_building_height_m;
  if (!(typical > 0.0) && !std::isnan(typical)) return "Cannot evaluate: typical_building_height_m must be positive.";
  const struct {
    std::string_view name;
    std::int64_t value;
    int lo, hi;
  } ints[] = {{"start_month", in.start_month, 1, 12}, {"end_month", in.end_month, 1, 12},
              {"start_day", in.start_day, 1, 31},     {"end_day", in.end_day, 1, 31},
              {"start_hour", in.start_hour, 0, 23},   {"end_hour", in.end_hour, 0, 23}};
  for (const auto& c : ints)
    if (c.value < c.lo || c.value > c.hi) return range_message(c.name, c.value, c.lo, c.hi);
  if (!(std::fabs(in.lat) <= 90.0)) {
    std::string m = "Cannot evaluate: lat=";
    nt::push_py_num(m, in.lat);
    return m + " out of range [-90, 90].";
  }
  if (!(std::fabs(in.lon) <= 180.0)) {
    std::string m = "Cannot evaluate: lon=";
    nt::push_py_num(m, in.lon);
    return m + " out of range [-180, 180].";
  }
  return std::nullopt;
}

// The clock offset: given, or lon / 15 rounded half away from zero, where a fraction within
// 1e-9 of one half goes to the even neighbour.
double zone_offset(const SunContextInput& in) {
  if (in.timezone_offset_h) return *in.timezone_offset_h;
  const double q = in.lon / 15.0;
  const double f = std::floor(q);
  // For example, lon 22.5 gives q = 1.5 and floor 1, which is odd, so the result is 2. lon -22.5
  // gives floor -2, which is even, so the result is -2.
  if (std::fabs((q - f) - 0.5) < kTieTolerance) return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
  return std::round(q);
}

// Months 3, 4, 9 and 10 are shoulder season in both hemispheres.
std::string_view season(int month, bool north) {
  switch (month) {
    case 11: case 12: case 1: case 2: return north ? "winter" : "summer";
    case 5: case 6: case 7: case 8: return north ? "summer" : "winter";
    default: return "shoulder season";
  }
}

std::string_view time_of_day(int hour) {
  if (hour <= 8) return "early morning";
  if (hour <= 11) return "late morning";
  if (hour <= 13) return "midday";
  if (hour <= 16) return "afternoon";
  return "late afternoon";
}

// For example, 7 becomes "07". Values of 10 or more are written unpadded.
void push_two_digits(std::string& out, int v) {
  if (v < 10) out += '0';
  nt::push_i64(out, v);
}

void push0(std::string& out, double x) { nt::push_fixed(out, x, 0); }

}  // namespace

SunContextResult estimate(const SunContextInput& in) {
  if (auto bad = validate(in)) return info(std::move(*bad));

  // The months of the window; an end month before the start month wraps the year end.
  int months[24];
  int month_count = 0;
  // The months are the window in order, at most 12. For example, start 11 and end 2 give 11, 12,
  // 1, 2.
  const int m0 = static_cast<int>(in.start_month), m1 = static_cast<int>(in.end_month);
  if (m1 >= m0) {
    for (int m = m0; m <= m1; ++m) months[month_count++] = m;
  } else {
    for (int m = m0; m <= 12; ++m) months[month_count++] = m;
    for (int m = 1; m <= m1; ++m) months[month_count++] = m;
  }
  const int h0 = static_cast<int>(in.start_hour), h1 = static_cast<int>(in.end_hour);
  // Hours by which local solar time leads the zone clock. For example, lon 10 with offset 1 gives
  // 10/15 - 1 ≈ -0.33 h.
  const double correction = in.lon / 15.0 - zone_offset(in);
  const double phi = in.lat * kRadPerDeg;
  const double sin_phi = std::sin(phi), cos_phi = std::cos(phi);

  // The hour angle depends only on the clock hour, so its cosine is taken once per hour.
  double cos_hour[24] = {};
  // Only hours h0..h1 are filled. With start_hour after end_hour nothing is filled and no sample
  // is taken.
  for (int h = h0; h <= h1; ++h) cos_hour[h] = std::cos(((static_cast<double>(h) + correction) - 12.0) * 15.0 * kRadPerDeg);

  // One pass: the running lowest elevation and the first lowest useful sample; nothing per sample.
  // The elevation asin(s) * 57.29... grows with s at a rate of at least 57 degrees per unit, so a
  // sample whose s exceeds the s of the current best by more than 1e-12 cannot have a strictly
  // lower elevation (rounding moves an elevation by ~1e-14): its asin is skipped. Likewise s far
  // from sin(1 degree) decides usefulness without it. Every elevation that is compared is the
  // exact asin(s) * 57.29... of the Part.
  constexpr double kMargin = 1e-12;
  const double useful_below = std::sin(kMinUsefulDeg * kRadPerDeg) - 1e-9;  // never useful under
  const double useful_above = std::sin(kMinUsefulDeg * kRadPerDeg) + 1e-9;  // always useful over
  std::uint64_t samples = 0;
  // The lowest elevation starts at 90, so the first real sample replaces it unless it is at the
  // zenith.
  double lowest = 90.0, lowest_s = std::numeric_limits<double>::infinity();
  int low_m = 0, low_d = 0, low_h = 0;
  bool low_set = false;
  double useful = 0.0, useful_s = std::numeric_limits<double>::infinity();
  int use_m = 0, use_d = 0, use_h = 0;
  bool use_set = false;
  for (int k = 0; k < month_count; ++k) {
    const int m = months[k];
    const int len = kDays[m - 1];
    // Only the first month starts at start_day and only the last ends at end_day, each clamped to
    // the month's length. In a single month with start_day after end_day, no day is sampled.
    int first = k == 0 ? static_cast<int>(in.start_day) : 1;
    if (first > len) first = len;
    if (first < 1) first = 1;
    const int last = k == month_count - 1 ? std::min(static_cast<int>(in.end_day), len) : len;
    for (int d = first; d <= last; ++d) {
      // Day of year, for example March 1 = 59 + 1 = 60.
      const int n = (kFirstDayOfYear[m - 1] - 1) + d;
      // Declination in radians: 23.45° times sin((n - 81) * 360/365°).
      const double decl = std::sin((static_cast<double>(n - kDayOffset) * kDegPerDay) * kRadPerDeg) * kObliquityDeg * kRadPerDeg;
      const double a = std::sin(decl) * sin_phi;
      const double b = std::cos(decl) * cos_phi;
      for (int h = h0; h <= h1; ++h) {
        // s is the sine of the elevation, sinδ·sinφ + cosδ·cosφ·cos(hour angle). It is clamped so
        // asin stays in its domain despite rounding.
        double s = cos_hour[h] * b + a;
        if (s < -1.0) s = -1.0;
        if (s > 1.0) s = 1.0;
        ++samples;
        double e = 0.0;
        bool have_e = false;
        // asin is evaluated at most once per sample, and only when a comparison needs the exact
        // elevation.
        const auto elevation = [&] {
          if (!have_e) e = std::asin(s) * kDegPerRad, have_e = true;
          return e;
        };
        // A NaN s fails every `>` test and so reaches the exact comparisons, which it fails too.
        if (!(s > lowest_s + kMargin) && elevation() < lowest) {
          lowest = elevation();
          lowest_s = s;
          low_m = m, low_d = d, low_h = h;
          low_set = true;
        }
        // Below sin(1°) - 1e-9 a sample can never be useful. Beyond the current useful best by the
        // margin it cannot improve on it.
        if (s < useful_below || (use_set && s > useful_s + kMargin)) continue;
        const bool is_useful = s > useful_above || elevation() >= kMinUsefulDeg;
        // The strict `<` keeps the earliest sample in month, day and hour order among equal
        // elevations.
        if (is_useful && (!use_set || elevation() < useful)) {
          useful = elevation();
          useful_s = s;
          use_m = m, use_d = d, use_h = h;
          use_set = true;
        }
      }
    }
  }

  // Zero samples means no day or no hour survived the window bounds.
  if (samples == 0)
    return info(
        "Cannot evaluate: the supplied date range produced zero samples (start_day exceeds the maximum day for the "
        "only month sampled).");
  // With no sample at 1 degree or more, the lowest elevation over all samples is reported instead,
  // with its date when one was recorded.
  if (!use_set) {
    std::string m = "No useful direct sun in the window at lat ";
    nt::push_fixed(m, in.lat, 2);
    m += "\xC2\xB0: every sampled hour is below the horizon. The context-buffer warning does not apply because direct "
         "sun hours will be approximately zero everywhere.";
    SunContextResult r = info(std::move(m));
    r.min_sun_elevation_deg = lowest;
    if (low_set) {
      r.min_sun_elevation_month = low_m;
      r.min_sun_elevation_day = low_d;
      r.min_sun_elevation_hour = low_h;
    }
    return r;
  }

  const double e = useful;
  // e is at least 1 degree here, so t is at least about 0.0175 and the divisions below stay
  // finite.
  const double t = std::tan(e * kRadPerDeg);
  const double buffer = in.buffer_m;
  const double typical = in.typical_building_height_m;
  // breakeven is the building height whose shadow exactly spans the buffer. For example, buffer 50
  // m at 20° gives t ≈ 0.364 and breakeven ≈ 18.2 m, and a 10 m typical building casts ≈ 27.5 m.
  const double breakeven = buffer * t;
  const double shadow_typical = typical / t;
  // A max height of 0 is treated as not given.
  const bool has_max = in.max_building_height_m && *in.max_building_height_m != 0.0;
  std::optional<double> shadow_max;
  if (has_max) shadow_max = *in.max_building_height_m / t;
  // fmax ignores a NaN operand.
  const double reference = has_max ? std::fmax(typical, *in.max_building_height_m) : std::fmax(typical, 0.0);
  // The ratio thresholds 1, 0.5 and 0.2 choose ok, marginal, warning or critical. In the example
  // above, 18.2 / 10 = 1.82 is ok. A NaN ratio fails every test and lands in critical.
  const double ratio = breakeven / reference;

  // Formats the date as "MM-DD HH:00", for example "12-21 09:00".
  std::string date;
  push_two_digits(date, use_m);
  date += '-';
  push_two_digits(date, use_d);
  date += ' ';
  push_two_digits(date, use_h);
  date += ":00";
  // Latitude 0 counts as northern.
  const bool north = in.lat >= 0.0;
  std::string pattern = north ? "Northern hemisphere, " : "Southern hemisphere, ";
  pattern += season(use_m, north);
  pattern += ", ";
  pattern += time_of_day(use_h);
  std::string configured;
  push0(configured, typical);
  configured += " m typical";
  if (has_max) {
    configured += " / ";
    push0(configured, *in.max_building_height_m);
    configured += " m max";
  }

  SunContextResult r;
  std::string& m = r.message;
  const std::string_view deg = "\xC2\xB0";
  if (ratio >= 1.0) {
    r.severity = "ok";
    m = "Context buffer is sufficient. The lowest sun elevation in this window is ";
    push0(m, e);
    m += deg;
    m += " on " + date + " (" + pattern + "); the ";
    push0(m, buffer);
    m += " m buffer covers shadows from buildings up to ";
    push0(m, breakeven);
    m += " m, exceeding the configured " + configured + ".";
  } else if (ratio >= 0.5) {
    r.severity = "marginal";
    m = "Context buffer is borderline. At ";
    push0(m, e);
    m += deg;
    m += " sun on " + date + " (" + pattern + ") the ";
    push0(m, buffer);
    m += " m buffer covers buildings up to ";
    push0(m, breakeven);
    m += " m. Buildings taller than ";
    push0(m, breakeven);
    m += " m within ";
    // How far past the buffer the typical building's shadow reaches.
    push0(m, shadow_typical - buffer);
    m += " m of a tile edge will lose some shadow context. Cell interiors are reliable; tile edges may show artefacts.";
  } else if (ratio >= 0.2) {
    r.severity = "warning";
    m = "Context buffer is too small for the chosen sun angle. At ";
    push0(m, e);
    m += deg;
    m += " on " + date + " (" + pattern + "), " + configured + " buildings cast approximately ";
    push0(m, shadow_typical);
    m += " m shadows but the buffer is only ";
    push0(m, buffer);
    m += " m. Shadows from buildings up to ";
    push0(m, shadow_typical - buffer);
    m += " m beyond each tile edge are not modelled. Consider using a 50 % tile overlap or restricting the time window "
         "to higher-sun hours.";
  } else {
    r.severity = "critical";
    m = "Context buffer is severely insufficient. Sun elevation reaches ";
    push0(m, e);
    m += deg;
    m += " on " + date + " (" + pattern + "). The ";
    push0(m, buffer);
    m += " m buffer covers only buildings up to ";
    // One decimal here, since a breakeven this small would often round to 0 at zero decimals.
    nt::push_fixed(m, breakeven, 1);
    m += " m, well below the configured " + configured +
         ". Most shadow context is missing at tile edges; results are reliable only deep in tile interiors. Recommend "
         "either restricting the time window above the horizon or increasing the geometry-context size.";
  }
  r.min_sun_elevation_deg = e;
  r.min_sun_elevation_month = use_m;
  r.min_sun_elevation_day = use_d;
  r.min_sun_elevation_hour = use_h;
  r.pattern = std::move(pattern);
  r.buffer_breakeven_height_m = breakeven;
  r.shadow_at_typical_building_m = shadow_typical;
  r.shadow_at_max_building_m = shadow_max;
  return r;
}

namespace {

// JSON has no NaN or infinity, so those values, like absent ones, are written as null.
void push_number(std::string& out, std::optional<double> x) {
  if (x && std::isfinite(*x))
    nt::push_rendered(out, *x);
  else
    out += "null";
}

void push_int(std::string& out, std::optional<std::int64_t> v) {
  if (v)
    nt::push_i64(out, *v);
  else
    out += "null";
}

}  // namespace

// Produces one flat object in fixed key order. Strings are escaped by the JSON writer and missing
// values are written as null.
std::string to_json(const SunContextResult& r) {
  std::string out = "{\"severity\":";
  ql_base::json::push_string(out, r.severity);
  out += ",\"message\":";
  ql_base::json::push_string(out, r.message);
  out += ",\"min_sun_elevation_deg\":";
  push_number(out, r.min_sun_elevation_deg);
  out += ",\"min_sun_elevation_month\":";
  push_int(out, r.min_sun_elevation_month);
  out += ",\"min_sun_elevation_day\":";
  push_int(out, r.min_sun_elevation_day);
  out += ",\"min_sun_elevation_hour\":";
  push_int(out, r.min_sun_elevation_hour);
  out += ",\"pattern\":";
  if (r.pattern)
    ql_base::json::push_string(out, *r.pattern);
  else
    out += "null";
  out += ",\"buffer_breakeven_height_m\":";
  push_number(out, r.buffer_breakeven_height_m);
  out += ",\"shadow_at_typical_building_m\":";
  push_number(out, r.shadow_at_typical_building_m);
  out += ",\"shadow_at_max_building_m\":";
  push_number(out, r.shadow_at_max_building_m);
  out += '}';
  return out;
}

}  // namespace ql_geo::preflight::sun_context
