// The direct-sun context estimate and the fixed-decimals number text its messages use.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/preflight/sun_context/sun_context.hpp"

namespace {

namespace sc = ql_geo::preflight::sun_context;

// push_fixed appends to the string it is given, so starting from an empty string makes the result
// the number's text alone, with n digits after the point.
std::string fixed(double x, int n) {
  std::string s;
  ql_base::numtext::push_fixed(s, x, n);
  return s;
}

// Rounding works from the exact binary value, and an exact tie goes to the even digit. 0.125 and
// 8.75 are exact ties, so they give 0.12 and 8.8. The double for 2.675 lies just below it, so it
// gives 2.67. A negative value that rounds to zero keeps its sign, as in "-0". NaN never carries a
// sign, and 1e21 is written out in full digits.
TEST(FixedDecimals, ExactValueTiesToEven) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    int n;
    std::string_view text;
  } cases[] = {{0.5, 0, "0"},     {1.5, 0, "2"},       {2.5, 0, "2"},        {-0.4, 0, "-0"},    {-0.0, 1, "-0.0"},
               {0.125, 2, "0.12"}, {0.375, 2, "0.38"}, {2.675, 2, "2.67"},   {366.71, 0, "367"}, {8.75, 1, "8.8"},
               {8.65, 1, "8.7"},   {78.0, 2, "78.00"}, {1e21, 0, "1000000000000000000000"},
               {nan, 0, "nan"},    {-nan, 2, "nan"},   {inf, 0, "inf"},      {-inf, 1, "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(fixed(c.x, c.n), c.text) << c.x;
}

// Sun about 3.9° (printed as 4°): 25 / tan(3.9°) ≈ 366.7 m, which prints as 367. The part beyond
// the 128 m buffer is 367 - 128 = 239 m, as the message states.
TEST(SunContext, BerlinWinterMorning) {
  sc::SunContextInput in;
  in.lat = 52.5;
  in.lon = 13.4;
  in.start_month = in.end_month = 12;
  in.start_day = in.end_day = 21;
  in.start_hour = 9;
  in.end_hour = 15;
  const auto r = sc::estimate(in);
  EXPECT_EQ(r.severity, "warning");
  EXPECT_EQ(r.message,
            "Context buffer is too small for the chosen sun angle. At 4\xC2\xB0 on 12-21 09:00 (Northern hemisphere, "
            "winter, late morning), 25 m typical buildings cast approximately 367 m shadows but the buffer is only "
            "128 m. Shadows from buildings up to 239 m beyond each tile edge are not modelled. Consider using a 50 % "
            "tile overlap or restricting the time window to higher-sun hours.");
  EXPECT_NEAR(*r.min_sun_elevation_deg, 3.9, 0.05);
  EXPECT_EQ(*r.min_sun_elevation_hour, 9);
  // The JSON keeps severity and message first. No maximum building height is set, so the last
  // field is null.
  const std::string json = sc::to_json(r);
  EXPECT_TRUE(json.starts_with("{\"severity\":\"warning\",\"message\":\"Context buffer"));
  EXPECT_TRUE(json.ends_with(",\"shadow_at_max_building_m\":null}"));
}

// Height is checked before month, so month 13 is only reported once the height test no longer
// fires. Once month is valid, lat=-inf is reported with its value spelled as in the fixed-decimals
// text.
TEST(SunContext, InfoResultsAndValidationOrder) {
  sc::SunContextInput in;
  in.start_month = 13;
  in.typical_building_height_m = 0.0;
  EXPECT_EQ(sc::estimate(in).message, "Cannot evaluate: typical_building_height_m must be positive.");
  in.typical_building_height_m = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(sc::estimate(in).message, "Cannot evaluate: start_month=13 out of range [1, 12].");
  in.start_month = 1;
  in.lat = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(sc::estimate(in).message, "Cannot evaluate: lat=-inf out of range [-90, 90].");
  // On an info result every estimate field is null except buffer_breakeven_height_m, which is
  // written as 0.0.
  EXPECT_EQ(sc::to_json(sc::estimate(in)),
            "{\"severity\":\"info\",\"message\":\"Cannot evaluate: lat=-inf out of range [-90, 90].\","
            "\"min_sun_elevation_deg\":null,\"min_sun_elevation_month\":null,\"min_sun_elevation_day\":null,"
            "\"min_sun_elevation_hour\":null,\"pattern\":null,\"buffer_breakeven_height_m\":0.0,"
            "\"shadow_at_typical_building_m\":null,\"shadow_at_max_building_m\":null}");
}

}  // namespace
