/*
 * Tests the area grid merger and the locked state that shares it between threads. Tiles pushed at
 * tile-grid positions are placed on a canvas, and finish clips that canvas to a polygon and
 * measures the value range of what stays. The merger helper builds a merger over a 2 x 2 tile grid
 * from kConfig and a GeoJSON polygon; each test pushes tiles made by tile_archives, then finishes
 * and reads the canvas. The state tests hold a push inside its decode with the Stall decoder, so
 * that finish, late pushes, the decode bound and poisoning can be seen mid-flight. Meanwhile they
 * poll the fields of state::State that s.mu guards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../../../../bindings/python/area_grid_merger_state.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/area_grid_merger/area_grid_merger.hpp"
#include "tile_archives.hpp"

namespace {

using namespace tile_archives;
namespace agm = ql_geo::area_grid_merger;
namespace state = quenlor_core::area_grid_merger;
namespace sv = ql_geo::surface_values;

// U = 2, S = 1: a 2 x 2 tile grid gives a 2 x 2 canvas of 1 m cells; the square covers it.
const ql_geo::tiling::config::TilingConfig kConfig{2.0, 2, 2.0, 1.0, 1, 1.0};
// A closed ring one unit on a side, the polygon merger() uses unless given another.
const char* kSquare = R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})";

// Builds a merger over a 2 x 2 tile grid with kConfig, the given strategy and wind, and the last
// make argument left empty. Failures go through EXPECT rather than ASSERT because gtest's ASSERT
// macros only work in functions returning void; the tests rely on the defaults giving a valid
// merger.
agm::AreaGridMerger merger(const char* strategy = "default", std::optional<double> wind = std::nullopt,
                           const char* polygon = kSquare) {
  auto p = ql_base::json::parse(polygon);
  EXPECT_TRUE(p.has_value());
  auto m = agm::AreaGridMerger::make(2, 2, kConfig, *p, strategy, wind, std::nullopt);
  EXPECT_TRUE(m.has_value()) << m.error();
  return std::move(*m);
}

// push answers in three ways, as the checks below read: an error for a position off the grid or a
// kind clash, a value holding a reason text for a tile that cannot be placed, and a value holding
// no text for an accepted tile.
TEST(AreaGridMerger, PushOrderOfChecks) {
  auto m = merger();
  // The position before the shape, both before the no-data test.
  auto outside = m.push(2, 0, agt::GridTile{agt::NoData{}, 5, 5});
  // Column 2 is one past the last of the 2 x 2 grid, so this fails even though the tile also has
  // the wrong shape.
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), "tile (2, 0) is outside the 2x2 tile grid");
  // A 5 x 2 tile at a valid position is not an error: push succeeds and carries the mismatch as
  // its reason.
  auto shape = m.push(0, 0, agt::GridTile{agt::NoData{}, 5, 2});
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->value_or(""), "tile grid shape 5x2 is not (2, 2)");
  // A right-shaped NoData tile is accepted without a reason yet puts nothing on the canvas, so
  // cells() stays Empty.
  auto none = m.push(0, 0, agt::GridTile{agt::NoData{}, 2, 2});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(std::holds_alternative<agm::Empty>(m.cells()));
  // Numeric then categorical, and the other way round.
  ASSERT_TRUE(m.push(0, 0, f32_tile(2, {1, 2, 3, 4})).has_value());
  auto mixed = m.push(0, 1, agt::GridTile{agt::CategoricalCells{{0, 0, 0, 0}, {"a"}}, 2, 2});
  EXPECT_EQ(mixed.error(), "area results mix numeric and categorical grids");
  // A fresh merger, so here the categorical tile comes first and the numeric one is the clash.
  auto c = merger();
  ASSERT_TRUE(c.push(0, 1, agt::GridTile{agt::CategoricalCells{{0, 0, 0, 0}, {"a"}}, 2, 2}).has_value());
  EXPECT_EQ(c.push(0, 0, f32_tile(2, {1, 2, 3, 4})).error(), "area results mix numeric and categorical grids");
  // With a directional strategy and a wind of 90, even a first tile must be numeric.
  auto d = merger("directional", 90.0);
  EXPECT_EQ(d.push(0, 1, agt::GridTile{agt::CategoricalCells{{0, 0, 0, 0}, {"a"}}, 2, 2}).error(),
            "directional strategies need numeric tiles");
}

// As the expected values show, each pushed tile gives its canvas cell its first value: tile (0, 0)
// fills cell 0 and tile (1, 1) fills cell 3. The range is then taken only over cells still valid
// after clipping.
TEST(AreaGridMerger, FinishClipsAndMeasures) {
  // A ring about 1 m on a side: of the 2 x 2 canvas only cell (0, 0), centre (0.5, 0.5) m, is inside.
  const char* small = R"({"type":"Polygon","coordinates":[[[0,0],[0.000009,0],[0.000009,0.000009],[0,0.000009]]]})";
  auto m = merger("default", std::nullopt, small);
  // Divisor 10, so the kept cell -7 stands for -0.7.
  ASSERT_TRUE(m.push(0, 0, i16_tile(2, {-7, 30, 30, 30}, {true, true, true, true}, 10)).has_value());
  // Only the tile's first cell is marked valid, the one that reaches canvas cell 3.
  ASSERT_TRUE(m.push(1, 1, i16_tile(2, {99, 0, 0, 0}, {true, false, false, false}, 10)).has_value());
  // finish consumes the merger, hence the move.
  auto g = std::move(m).finish();
  ASSERT_EQ(g.canvas.kind(), sv::Kind::I16);
  const auto& c = std::get<sv::I16Cells>(g.canvas.cells());
  // Cells 1 and 2, whose tiles were never pushed, hold 0.
  EXPECT_EQ(c.values, (std::vector<std::int16_t>{-7, 0, 0, 99}));
  EXPECT_EQ(c.valid, (std::vector<std::uint8_t>{0x01}));  // (1, 1) clipped: its value stays, its bit goes
  ASSERT_TRUE(g.range.has_value());
  // The range covers only the one valid cell, -7 / 10 = -0.7; the clipped 99 stays out of it.
  EXPECT_EQ(g.range->first, -0.7);
  EXPECT_EQ(g.range->second, -0.7);
}

// value_range skips NaN and infinities and turns a negative zero bound into positive zero; with no
// finite value left, as with only infinities or an empty column, there is no range.
TEST(AreaGridMerger, ValueRange) {
  const double inf = std::numeric_limits<double>::infinity();
  auto r = agm::value_range(sv::ValueColumn::f64({-0.0, 3.0, std::nan(""), inf}));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(std::signbit(r->first));
  EXPECT_EQ(r->first, 0.0);
  EXPECT_EQ(r->second, 3.0);
  EXPECT_FALSE(agm::value_range(sv::ValueColumn::f64({inf, -inf})).has_value());
  EXPECT_FALSE(agm::value_range(sv::ValueColumn::f32({})).has_value());
}

TEST(AreaGridMerger, ValueRangeOfEveryKindIsThatOfItsWidenedCells) {
  // Columns of every kind with signed zeros, infinities, missing cells and i16 divisors, against
  // the range of the cells' physical values taken one by one.
  const float nanf = std::numeric_limits<float>::quiet_NaN(), inff = std::numeric_limits<float>::infinity();
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  std::vector<float> f4 = {nanf, -0.0f, 0.0f, 3.5f, -inff, 1e-30f, -2.25f, inff, nanf};
  std::vector<double> f8 = {0.0, -0.0, -inf, 1e300, -1e300, nan, 5e-324};
  std::vector<std::uint16_t> f2 = {0x7E00, 0x8000, 0x0000, 0x7C00, 0xFC00, 0x3C00, 0xC500, 0x0001, 0xFE01};
  std::vector<std::int16_t> i2 = {-32768, 32767, 0, -3, 12, 7, -9};
  // The first two of the seven i16 cells are missing, so -32768 and 32767 fall out and, with
  // divisor 10, that column's range is -0.9 to 1.2.
  const std::string bits = tile_archives::bitmap({false, false, true, true, true, true, true});
  // The bitmap {0x7F} marks all seven i16 cells valid and {0x00} none, so the last of these
  // columns has no range.
  std::vector<sv::ValueColumn> columns = {
      sv::ValueColumn::f32(f4),
      sv::ValueColumn::f32({-0.0f, nanf}),
      sv::ValueColumn::f32({nanf, -inff, inff}),
      sv::ValueColumn::f64(f8),
      sv::ValueColumn::f16(f2),
      sv::ValueColumn::f16({0x7E00, 0x7C00}),
      sv::ValueColumn::i16(i2, std::vector<std::uint8_t>(bits.begin(), bits.end()), 10),
      sv::ValueColumn::i16(i2, {0x7F}, 3),
      sv::ValueColumn::i16(i2, {0x00}, 3),
  };
  // Grows f4 by 2000 values (k * 7919) % 1000 - 400.5, all between -400.5 and 598.5; k = 1 gives
  // 919 - 400.5 = 518.5. The column built from it is checked last.
  for (std::size_t k = 0; k < 2000; ++k) f4.push_back(static_cast<float>((k * 7919) % 1000) - 400.5f);
  columns.push_back(sv::ValueColumn::f32(f4));
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const auto& c = columns[k];
    // Starting from inf and -inf leaves lo > hi when no finite cell is seen, which the check below
    // reads as no range.
    double lo = inf, hi = -inf;
    for (std::size_t i = 0; i < c.size(); ++i) {
      const double v = c.get_f64(i);
      if (!std::isfinite(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const auto r = agm::value_range(c);
    // A range must exist exactly when the loop above saw a finite value.
    ASSERT_EQ(r.has_value(), lo <= hi) << k;
    if (!r) continue;
    // Compared as bits so that signed zeros count; adding 0.0 turns a -0.0 bound into +0.0,
    // matching value_range's positive zero.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r->first), std::bit_cast<std::uint64_t>(lo + 0.0)) << k;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r->second), std::bit_cast<std::uint64_t>(hi + 0.0)) << k;
  }
}

// A decoder the test holds inside its decoding until released.
struct Stall {
  // entered tells the test that decoding has begun; release, read through go, lets the decode
  // return.
  std::promise<void> entered, release;
  // release is declared before go, so it is built first and get_future has a live promise to draw
  // on.
  std::shared_future<void> go = release.get_future().share();
  agt::GridTile tile;
  // Ignores the archive. A second set_value on entered would throw, so each Stall serves one push;
  // the held tile is returned by value.
  std::expected<agt::GridTile, std::string> operator()(std::string_view) {
    entered.set_value();
    go.wait();
    return tile;
  }
};

// Spins until s.finished is set, taking s.mu for each check and yielding between checks.
void wait_until_finished_flag(state::State& s) {
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (s.finished) return;
    }
    std::this_thread::yield();
  }
}

// take_for_finish marks the state finished at once but waits for admitted pushes to end before
// handing over the merger.
TEST(AreaGridMergerState, FinishWaitsForAPushInsideItsDecoding) {
  state::State s;
  s.merger = std::make_unique<agm::AreaGridMerger>(merger());
  Stall stall;
  stall.tile = f32_tile(2, {5, 5, 5, 5});
  // std::ref hands push the test's own Stall, whose promises cannot be copied; launch::async runs
  // the push on its own thread.
  auto pusher = std::async(std::launch::async, [&] { return state::push(s, 1, 0, "archive", std::ref(stall)); });
  // From here on, the push is admitted and inside its decode.
  stall.entered.get_future().wait();
  auto finisher = std::async(std::launch::async, [&] { return state::take_for_finish(s); });
  // The flag is already set while the finisher is still blocked on the pending push.
  wait_until_finished_flag(s);
  // A push arriving now is refused at once.
  auto late = state::push(s, 0, 0, "x", [](std::string_view) -> std::expected<agt::GridTile, std::string> {
    ADD_FAILURE() << "a refused push must not decode";
    return std::unexpected(std::string());
  });
  // Refused with the kFinished text without ever calling the decoder.
  EXPECT_EQ(late.text, state::kFinished);
  stall.release.set_value();
  // The push admitted before finish still lands its tile.
  EXPECT_EQ(pusher.get().kind, state::Outcome::Kind::Done);
  auto taken = finisher.get();
  ASSERT_TRUE(taken.has_value());
  auto g = std::move(**taken).finish();
  EXPECT_EQ(g.canvas.get_f64(2), 5.0);  // tile (1, 0) lands on canvas row 1, column 0
  EXPECT_EQ(s.pending, 0u);
  // A second finish is refused, since the merger has already been taken.
  EXPECT_EQ(state::take_for_finish(s).error().text, state::kFinished);
}

// max_decoding bounds concurrent decodes: a push past the bound is admitted and counted in
// pending, but it waits for a decoding slot.
TEST(AreaGridMergerState, DecodesBeyondTheBoundWaitForOneToEnd) {
  state::State s;
  s.merger = std::make_unique<agm::AreaGridMerger>(merger());
  s.max_decoding = 1;
  Stall stall;
  stall.tile = f32_tile(2, {5, 5, 5, 5});
  auto first = std::async(std::launch::async, [&] { return state::push(s, 0, 0, "archive", std::ref(stall)); });
  stall.entered.get_future().wait();
  // Atomic because the second push's decoder writes it on another thread while the test reads it.
  std::atomic<bool> second_decoded{false};
  auto second = std::async(std::launch::async, [&] {
    return state::push(s, 1, 1, "archive", [&](std::string_view) -> std::expected<agt::GridTile, std::string> {
      second_decoded = true;
      return f32_tile(2, {6, 6, 6, 6});
    });
  });
  // The second push is admitted (finish would wait for it) but does not decode while the first does.
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (s.pending == 2) break;
    }
    std::this_thread::yield();
  }
  // While the stalled first push holds the one slot, the second has not decoded.
  EXPECT_FALSE(second_decoded.load());
  stall.release.set_value();
  EXPECT_EQ(first.get().kind, state::Outcome::Kind::Done);
  EXPECT_EQ(second.get().kind, state::Outcome::Kind::Done);
  EXPECT_TRUE(second_decoded.load());
  // Both pushes gave back their decoding slots.
  EXPECT_EQ(s.decoding, 0u);
  auto taken = state::take_for_finish(s);
  ASSERT_TRUE(taken.has_value());
  auto g = std::move(**taken).finish();
  EXPECT_EQ(g.canvas.get_f64(0), 5.0);
  // Tile (1, 1) lands on canvas cell 3.
  EXPECT_EQ(g.canvas.get_f64(3), 6.0);
}

// Poisoning the state while a push decodes and finish waits makes both fail with kPoisoned instead
// of leaving finish blocked.
TEST(AreaGridMergerState, APoisonedStateReleasesAWaitingFinish) {
  state::State s;
  s.merger = std::make_unique<agm::AreaGridMerger>(merger());
  Stall stall;
  stall.tile = f32_tile(2, {5, 5, 5, 5});
  auto pusher = std::async(std::launch::async, [&] { return state::push(s, 0, 0, "archive", std::ref(stall)); });
  stall.entered.get_future().wait();
  auto finisher = std::async(std::launch::async, [&] { return state::take_for_finish(s); });
  wait_until_finished_flag(s);
  {
    std::lock_guard lock(s.mu);
    s.poisoned = true;  // as a failure of another push under the lock would leave it
  }
  stall.release.set_value();
  // The stalled push sees the poisoned flag once its decode returns and reports kPoisoned.
  EXPECT_EQ(pusher.get().text, state::kPoisoned);
  auto taken = finisher.get();
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().text, state::kPoisoned);
  // pending is back to zero even though the push failed.
  EXPECT_EQ(s.pending, 0u);
}

TEST(AreaGridMergerState, ReasonsLeaveTheMergerAlone) {
  state::State s;
  s.merger = std::make_unique<agm::AreaGridMerger>(merger());
  // The decoder runs the real decode_tile, which refuses the bytes "junk".
  auto r = state::push(s, 5, 5, "junk", [](std::string_view a) { return agt::decode_tile(a); });
  EXPECT_EQ(r.kind, state::Outcome::Kind::Reason);  // a reason before the position check
  EXPECT_EQ(r.text, "result content is not a ZIP or GZIP archive");
  // A failed decode leaves the merger holding no cells.
  EXPECT_TRUE(std::holds_alternative<agm::Empty>(s.merger->cells()));
}

}  // namespace
