// Send budgets, poll schedules, transport choice, bounding-box rows and rectangle-union
// decomposition.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "ql_geo/bbox_rows/bbox_rows.hpp"
#include "ql_geo/poll_schedule/poll_schedule.hpp"
#include "ql_geo/rect_union/rect_union.hpp"
#include "ql_geo/send_budget/send_budget.hpp"
#include "ql_geo/transport_choice/transport_choice.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Budget is 60 s at least, then one second per 65536 bytes, capped at 1800 s; 60*65536+1 bytes
// gives 60 + 1/65536 s, and UINT64_MAX gives the cap.
TEST(SendBudget, FloorRateAndCap) {
  namespace sb = ql_geo::send_budget;
  EXPECT_EQ(sb::stall_seconds(), 10.0);
  const struct {
    std::uint64_t bytes;
    double seconds;
  } cases[] = {{0, 60.0},
               {60 * 65536, 60.0},
               {60 * 65536 + 1, 60.0000152587890625},
               {1000 * 65536, 1000.0},
               {1800 * 65536, 1800.0},
               {1800 * 65536 - 1, 1800.0 - 1.0 / 65536},
               {UINT64_MAX, 1800.0}};
  for (const auto& c : cases) EXPECT_EQ(sb::budget_seconds(c.bytes), c.seconds) << c.bytes;
}

// Results match the larger of a base and half a second per request. The base is 1 s below 10 s
// elapsed and 2 s from 10 s on; NaN elapsed gives 1 s and infinite elapsed gives 2 s. So 5
// requests at 10 s give max(2, 2.5) = 2.5, and UINT32_MAX requests give 2147483647.5.
TEST(PollSchedule, Intervals) {
  namespace ps = ql_geo::poll_schedule;
  EXPECT_EQ(ps::first_delay_seconds(), 0.5);
  EXPECT_EQ(ps::default_timeout_seconds(), 900.0);
  const struct {
    double elapsed;
    std::uint32_t requests;
    double seconds;
  } cases[] = {{9.999, 0, 1.0}, {10.0, 0, 2.0}, {10.0, 5, 2.5},   {0.0, 3, 1.5},        {kNaN, 0, 1.0},
               {-5.0, 1, 1.0},  {kInf, 0, 2.0}, {-kInf, 0, 1.0}, {0.0, 4294967295u, 2147483647.5}};
  for (const auto& c : cases) EXPECT_EQ(ps::interval_seconds(c.elapsed, c.requests), c.seconds) << c.elapsed;
}

// The base doubles per error from 2 s (0 and 1 errors both give 2) and is capped at 30. Jitter 1
// gives the full delay, 0 gives half and 0.5 three quarters (30 gives 22.5). Jitter below 0 acts
// as 0; jitter above 1 or NaN acts as 1. A positive finite retry_after replaces a shorter delay,
// so 45 beats 2 and 1e9 passes through, while zero, negative, infinite and NaN values are ignored.
TEST(PollSchedule, ErrorBackoff) {
  namespace ps = ql_geo::poll_schedule;
  const struct {
    std::uint32_t errors;
    double jitter;
    std::optional<double> retry_after;
    double seconds;
  } cases[] = {
      {0, 1.0, std::nullopt, 2.0},  {1, 1.0, std::nullopt, 2.0},  {1, 0.0, std::nullopt, 1.0},
      {2, 1.0, std::nullopt, 4.0},  {3, 1.0, std::nullopt, 8.0},  {4, 1.0, std::nullopt, 16.0},
      {5, 1.0, std::nullopt, 30.0}, {17, 1.0, std::nullopt, 30.0}, {4294967295u, 0.5, std::nullopt, 22.5},
      {2, -3.0, std::nullopt, 2.0}, {2, 7.0, std::nullopt, 4.0},  {2, kNaN, std::nullopt, 4.0},
      {1, 1.0, 45.0, 45.0},         {5, 1.0, 12.0, 30.0},         {1, 1.0, 1e9, 1e9},
      {2, 1.0, 0.0, 4.0},           {2, 1.0, -5.0, 4.0},          {2, 1.0, kInf, 4.0},
      {2, 1.0, kNaN, 4.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ps::error_delay_seconds(c.errors, c.jitter, c.retry_after), c.seconds) << c.errors << " " << c.jitter;
}

// Names match exactly. Two types take json and no tile location; any other string, including a
// case change, a trailing space or an embedded NUL, gets binary with no tile location.
TEST(TransportChoice, TableByExactName) {
  namespace tc = ql_geo::transport_choice;
  const struct {
    std::string_view type;
    std::string_view transport;
    bool located;
  } cases[] = {
      {"sky-view-factors", "binary", true},       {"direct-sun-hours", "binary", true},
      {"daylight-availability", "binary", true},  {"solar-radiation", "binary", true},
      {"thermal-comfort-index", "binary", true},  {"thermal-comfort-statistics", "binary", true},
      {"daylight-factor", "json", false},         {"energy-balance", "json", false},
      {"wind-speed", "binary", true},             {"pedestrian-wind-comfort", "binary", true},
      {"Daylight-Factor", "binary", false},       {"WIND-SPEED", "binary", false},
      {"", "binary", false},                      {"wind-speed ", "binary", false},
      {std::string_view("energy-balance\0", 15), "binary", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tc::default_transport(c.type), c.transport) << c.type;
    EXPECT_EQ(tc::tile_location_applies(c.type), c.located) << c.type;
  }
}

// Lays each double out as 8 bytes, low byte first; four doubles make one row.
std::vector<std::uint8_t> pack(const std::vector<double>& values) {
  std::vector<std::uint8_t> out(values.size() * 8);
  for (std::size_t k = 0; k < values.size(); ++k) {
    const auto bits = std::bit_cast<std::uint64_t>(values[k]);
    for (int b = 0; b < 8; ++b) out[8 * k + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

TEST(BboxRows, ClosedIntervalsAndUnknownMembers) {
  const std::vector<double> rows = {
      0,    0,  10,  10,    // inside
      10,   10, 20,  20,    // corner touch
      -5,   2,  0,   3,     // edge touch
      11,   0,  12,  10,    // east of the query
      kNaN, 50, 60,  70,    // unknown west: meets anything
      5,    5,  -5,  6,     // west > east, tested as given: 5 <= 10, 0 <= -5 fails
      -kInf, -kInf, kInf, kInf,
  };
  const auto bytes = pack(rows);
  // Filled with 9 so that any row left unwritten would show.
  std::vector<std::uint8_t> out(rows.size() / 4, 9);
  // Writes one 0 or 1 byte per row.
  ql_geo::bbox_rows::meets_rows(bytes.data(), out.size(), {0, 0, 10, 10}, out.data());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 1, 1, 0, 1, 0, 1}));
  // With a NaN south in the query, only the row that has a NaN member still meets.
  ql_geo::bbox_rows::meets_rows(bytes.data(), out.size(), {0, kNaN, 10, 10}, out.data());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0, 0}));
  // Unaligned rows read the same.
  std::vector<std::uint8_t> shifted(bytes.size() + 1);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  ql_geo::bbox_rows::meets_rows(shifted.data() + 1, out.size(), {0, 0, 10, 10}, out.data());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 1, 1, 0, 1, 0, 1}));
}

// Fails the test on an error and then returns an empty list; rectangles are flat west, south,
// east, north quadruples.
std::vector<double> decompose(std::array<double, 4> clip, std::vector<double> rects) {
  auto out = ql_geo::rect_union::decompose(clip, rects);
  EXPECT_TRUE(out.has_value());
  return out ? *out : std::vector<double>{};
}

TEST(RectUnion, Decompositions) {
  using V = std::vector<double>;
  EXPECT_EQ(decompose({0, 0, 10, 10}, {}), V{});
  EXPECT_EQ(decompose({0, 0, 10, 10}, {20, 20, 30, 30}), V{});
  EXPECT_EQ(decompose({0, 0, 10, 10}, {2, 2, 2, 8, 3, 3, 8, 3}), V{});  // zero width or height
  // Halves sharing an edge fuse into one; in the next case their heights differ, so they stay
  // apart.
  EXPECT_EQ(decompose({0, 0, 10, 10}, {0, 0, 5, 10, 5, 0, 10, 10}), (V{0, 0, 10, 10}));
  EXPECT_EQ(decompose({0, 0, 10, 10}, {0, 0, 5, 10, 5, 0, 10, 5}), (V{0, 0, 5, 10, 5, 0, 10, 5}));
  // Overlap is cut into x strips [0,4], [4,6] and [6,10], each with its covered y range merged:
  // the middle strip spans 0 to 8.
  EXPECT_EQ(decompose({0, 0, 10, 10}, {0, 0, 6, 4, 4, 2, 10, 8}), (V{0, 0, 4, 4, 4, 0, 6, 8, 6, 2, 10, 8}));
  EXPECT_EQ(decompose({0, 0, 10, 10}, {1, 1, 3, 3, 5, 1, 7, 3}), (V{1, 1, 3, 3, 5, 1, 7, 3}));
  // The 1e-6 and 1e-5 strips fuse by tolerance (about 1.1e-5).
  EXPECT_EQ(decompose({0, 0, 3, 1}, {0, 0, 1, 1, 1, 0, 2.00001, 0.5, 1.000001, 0.5, 2, 1}), (V{0, 0, 2.00001, 1}));
  // Clipping, and NaN members: a NaN side of a rectangle takes the clip's side.
  EXPECT_EQ(decompose({0, 0, 10, 10}, {-5, -5, 15, 15}), (V{0, 0, 10, 10}));
  EXPECT_EQ(decompose({0, 0, 10, 10}, {kNaN, 2, 4, kNaN}), (V{0, 2, 4, 10}));
  // A NaN clip side leaves the rectangle's side as it is.
  EXPECT_EQ(decompose({kNaN, 0, 10, 10}, {-3, 1, 4, 2}), (V{-3, 1, 4, 2}));
  // Overlapping intervals merge within a strip; touching ones too.
  EXPECT_EQ(decompose({0, 0, 10, 10}, {0, 0, 2, 3, 0, 3, 2, 5, 0, 4, 2, 6, 0, 8, 2, 9}), (V{0, 0, 2, 6, 0, 8, 2, 9}));
}

TEST(RectUnion, SnapsWithinTolerance) {
  // Widths 4 and 4.00005: tol 5e-5; the west edge 2e-5 from the clip snaps, the north edge
  // 1e-4 away does not.
  EXPECT_EQ(decompose({0, 0, 10, 10}, {2e-5, 0, 4.00002, 9.9999, 6, 3e-5, 10.00005, 5}),
            (std::vector<double>{0, 0, 4.00002, 9.9999, 6, 0, 10, 5}));
}

// The cases fit the spread between the widest and the narrowest finite width, at most 0.0001:
// widths 1 and 2 give 0.0001, while 1 and 1.00001 give 1e-5. Fewer than two widths give 0.
TEST(RectUnion, Tolerance) {
  namespace ru = ql_geo::rect_union;
  EXPECT_EQ(*ru::slab_tolerance(std::vector<double>{}), 0.0);
  EXPECT_EQ(*ru::slab_tolerance(std::vector<double>{0, 0, 1, 1}), 0.0);
  EXPECT_EQ(*ru::slab_tolerance(std::vector<double>{0, 0, 1, 1, 0, 0, 2, 1}), 0.0001);
  EXPECT_EQ(*ru::slab_tolerance(std::vector<double>{0, 0, 1, 1, 5, 5, 6.00001, 6}), 6.00001 - 5 - 1);
  EXPECT_EQ(*ru::slab_tolerance(std::vector<double>{kNaN, 0, 1, 1, 0, 0, kNaN, 1}), -kInf);
  EXPECT_EQ(*ru::slab_tolerance(std::vector<double>{0, 0, kInf, 1, 0, 0, kInf, 1}), 0.0001);  // inf - inf
  EXPECT_EQ(*ru::slab_tolerance(std::vector<double>{kNaN, 0, 1, 1, 0, 0, 3, 1}), 0.0);       // NaN width skipped
  // East below west counts with its negative width.
  EXPECT_EQ(*ru::slab_tolerance(std::vector<double>{0, 0, 0, 1, 1, 0, 1 - 1e-6, 1}), 0.0 - ((1 - 1e-6) - 1));
  // A length that is not a multiple of four fails with the same message from slab_tolerance and
  // from decompose.
  for (std::size_t n : {1u, 5u, 7u}) {
    const std::vector<double> v(n, 0.0);
    ASSERT_FALSE(ru::slab_tolerance(v).has_value());
    EXPECT_EQ(ru::slab_tolerance(v).error().message(),
              "rectangle buffer length " + std::to_string(n) + " is not a multiple of 4 (west, south, east, north)");
    EXPECT_EQ(ru::decompose({0, 0, 1, 1}, v).error().message(), ru::slab_tolerance(v).error().message());
  }
}

}  // namespace
