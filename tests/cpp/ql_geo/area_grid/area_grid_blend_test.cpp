/*
 * Tests the blend stage on grids of held tiles. It covers the i16 and half writers, the choice of
 * value path from the tiles' kinds and divisors, and Select output against the stored cells. It
 * also covers widening of mixed i16 divisors, agreement between block sizes, and a bound on
 * blending windows alive at once. held_grid builds seeded random tiles of each kind, with about
 * one cell in ten missing. The last test counts live allocations of the window's size through
 * replacement global operator new and delete, which report to note_new and note_delete; recording
 * is on only while g_watch_size is non-zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <vector>

#include "ql_geo/area_grid_blend/area_grid_blend.hpp"
#include "tile_archives.hpp"

// Counts the live allocations of one watched size, for the bound on blocks in flight. The test
// binary's operator new and delete are replaced by malloc and free to see them; not under the
// address sanitizer, which owns both.
#if defined(__SANITIZE_ADDRESS__)
#define QL_COUNTING_NEW 0
#else
#define QL_COUNTING_NEW 1
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::mutex g_watch_mu;
std::atomic<std::size_t> g_watch_size{0};
// Addresses of live watched allocations; once 256 are recorded, further ones are not added, so
// g_live_max stops at 256.
void* g_live[256];
std::size_t g_live_count = 0, g_live_max = 0;

// Records p only when its size equals the watched size; the atomic size is read before taking the
// lock, so allocations of other sizes never lock.
[[maybe_unused]] void note_new(void* p, std::size_t n) {
  if (n != g_watch_size || !p) return;
  std::lock_guard lock(g_watch_mu);
  if (g_live_count < 256) g_live[g_live_count++] = p;
  g_live_max = std::max(g_live_max, g_live_count);
}
// Removes p by moving the last entry into its slot; a pointer that was never recorded is ignored.
[[maybe_unused]] void note_delete(void* p) {
  if (!p || g_watch_size == 0) return;
  std::lock_guard lock(g_watch_mu);
  for (std::size_t k = 0; k < g_live_count; ++k)
    if (g_live[k] == p) {
      g_live[k] = g_live[--g_live_count];
      return;
    }
}
}  // namespace

#if QL_COUNTING_NEW
void* operator new(std::size_t n) {
  // operator new must return a distinct non-null pointer even for zero bytes, hence at least one
  // byte, and must throw bad_alloc on failure.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_new(p, n);
  return p;
}
void operator delete(void* p) noexcept {
  note_delete(p);
  std::free(p);
}
// The sized form forwards, so every deallocation passes through note_delete.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#endif

namespace {

using namespace tile_archives;
namespace agb = ql_geo::area_grid_blend;
namespace sv = ql_geo::surface_values;
using ql_geo::tiling::config::TilingConfig;

TilingConfig layout(std::uint64_t U, std::uint64_t S) {
  return {static_cast<double>(U), U, static_cast<double>(U), static_cast<double>(S), S, 1.0};
}

TEST(AreaGridBlend, I16Writer) {
  struct Case {
    double v;
    std::uint32_t d;
    std::int16_t out;
  };
  // The cases show halves rounded away from zero: 2.5 → 3, −2.5 → −3, and 0.15 at divisor 10 → 2.
  // They also show saturation to the int16 range: 40000 → 32767, and 3276.8 at divisor 10 → 32767.
  for (const auto& c : std::vector<Case>{{2.5, 1, 3}, {-2.5, 1, -3}, {40000, 1, 32767}, {-40000, 1, -32768},
                                         {0.15, 10, 2}, {-0.15, 10, -2}, {12.34, 100, 1234}, {3276.8, 10, 32767}})
    EXPECT_EQ(agb::f64_to_i16(c.v, c.d), c.out) << c.v << " " << c.d;
}

TEST(AreaGridBlend, HalfWriterRoundsToNearestEven) {
  // Every half comes back as itself, and every midpoint between neighbours goes to the even one.
  for (std::uint32_t h = 0; h < 0x7C00; ++h) {
    const auto bits = static_cast<std::uint16_t>(h);
    ASSERT_EQ(agb::f64_to_half(sv::half_to_f64(bits)), bits) << h;
    ASSERT_EQ(agb::f64_to_half(-sv::half_to_f64(bits)), bits | 0x8000) << h;
    if (h + 1 == 0x7C00) break;  // the largest half: its upper midpoint, 65520, is checked below
    const double mid = (sv::half_to_f64(bits) + sv::half_to_f64(static_cast<std::uint16_t>(h + 1))) / 2;
    // Between h and h + 1 the midpoint goes to the even pattern: for h = 0x3C00 it stays 0x3C00,
    // and for h = 0x3C01 it becomes 0x3C02.
    ASSERT_EQ(agb::f64_to_half(mid), (h % 2 == 0) ? h : h + 1) << h;
    ASSERT_EQ(agb::f64_to_half(std::nextafter(mid, 0.0)), h) << h;
  }
  // 65520 lies halfway between 65504, the largest finite half, and the next step up, so it rounds
  // to infinity; the double just below it stays 0x7BFF.
  EXPECT_EQ(agb::f64_to_half(65520.0), 0x7C00);
  EXPECT_EQ(agb::f64_to_half(std::nextafter(65520.0, 0.0)), 0x7BFF);
  EXPECT_EQ(agb::f64_to_half(-1e300), 0xFC00);
  EXPECT_EQ(agb::f64_to_half(std::numeric_limits<double>::infinity()), 0x7C00);
  // NaN of either sign gives the one pattern 0x7E00, the same one held_grid uses for a missing F16
  // cell.
  EXPECT_EQ(agb::f64_to_half(std::nan("")), 0x7E00);
  EXPECT_EQ(agb::f64_to_half(-std::nan("")), 0x7E00);
  // A value far below the smallest subnormal underflows to +0.
  EXPECT_EQ(agb::f64_to_half(1e-300), 0x0000);
}

// Builds n × n tiles of U × U cells, in row-major order of (row, column). Values are uniform in
// [−20, 20), and a cell is missing when rng() % 10 is 0. A missing cell becomes NaN for F32 and
// F64, 0x7E00 for F16, and a cleared valid flag for I16.
std::vector<agb::HeldTile> held_grid(std::uint64_t U, std::uint64_t n, agt::CellKind kind, std::uint32_t seed,
                                     std::uint32_t divisor = 10) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(-20.0, 20.0);
  std::vector<agb::HeldTile> held;
  for (std::uint64_t r = 0; r < n; ++r)
    for (std::uint64_t c = 0; c < n; ++c) {
      std::vector<double> v(U * U);
      std::vector<bool> valid(U * U);
      for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = value(rng);
        valid[i] = rng() % 10 != 0;
      }
      agt::GridTile t;
      switch (kind) {
        case agt::CellKind::F32: {
          std::vector<float> f(v.size());
          for (std::size_t i = 0; i < v.size(); ++i) f[i] = valid[i] ? static_cast<float>(v[i]) : NAN;
          t = f32_tile(U, f);
          break;
        }
        case agt::CellKind::F16: {
          std::vector<std::uint16_t> h(v.size());
          for (std::size_t i = 0; i < v.size(); ++i) h[i] = valid[i] ? agb::f64_to_half(v[i]) : 0x7E00;
          t = f16_tile(U, h);
          break;
        }
        case agt::CellKind::I16: {
          std::vector<std::int16_t> s(v.size());
          // I16 cells always store the value times 10, rounded, whatever the divisor; the divisor
          // only changes how they read back.
          for (std::size_t i = 0; i < v.size(); ++i) s[i] = static_cast<std::int16_t>(std::lround(v[i] * 10));
          t = i16_tile(U, s, valid, divisor);
          break;
        }
        default: {
          for (std::size_t i = 0; i < v.size(); ++i)
            if (!valid[i]) v[i] = NAN;
          t = f64_tile(U, v);
        }
      }
      held.push_back({r, c, std::move(t)});
    }
  return held;
}

TEST(AreaGridBlend, PathsByValueType) {
  auto f4 = held_grid(8, 2, agt::CellKind::F32, 1);
  EXPECT_EQ(agb::path_of(f4), sv::Kind::F32);
  auto f2 = held_grid(8, 2, agt::CellKind::F16, 2);
  EXPECT_EQ(agb::path_of(f2), sv::Kind::F16);
  auto i2 = held_grid(8, 2, agt::CellKind::I16, 3);
  EXPECT_EQ(agb::path_of(i2), sv::Kind::I16);
  // No tiles, mixed kinds, and i16 tiles with different divisors (10 and 100) all fall back to
  // F64.
  EXPECT_EQ(agb::path_of({}), sv::Kind::F64);
  auto mixed = f4;
  mixed.push_back(f2.front());
  EXPECT_EQ(agb::path_of(mixed), sv::Kind::F64);
  auto divisors = i2;
  divisors.push_back(held_grid(8, 1, agt::CellKind::I16, 4, 100).front());
  EXPECT_EQ(agb::path_of(divisors), sv::Kind::F64);
}

// Selection only: every present canvas cell is, bit for bit, some held tile's stored cell at that
// place; a cell no tile gives a value is the path's missing value.
TEST(AreaGridBlend, SelectionKeepsStoredValuesAndMissingCells) {
  const auto cfg = layout(8, 4);
  for (auto kind : {agt::CellKind::F32, agt::CellKind::F16, agt::CellKind::I16, agt::CellKind::F64}) {
    auto held = held_grid(8, 2, kind, 11);
    // Tile (1, 1) is missing altogether: canvas rows 4..7, columns 4..7 of its crop see only
    // the halves of the neighbouring tiles that overlap them.
    held.pop_back();
    // 2 × 2 tiles with a step of 4 give an 8 × 8 canvas. Its first cell is global (2, 2), since
    // the crop starts (8 − 4) / 2 = 2 cells into each tile.
    const auto canvas = agb::blend(held, cfg, 2, 2, agb::Mode::Select, 30.0, 0);
    ASSERT_EQ(canvas.size(), 64u);
    ASSERT_EQ(canvas.kind(), static_cast<sv::Kind>(kind));
    for (std::size_t i = 0; i < 64; ++i) {
      const std::uint64_t r = i / 8 + 2, c = i % 8 + 2;  // global cell
      bool some = false;
      for (const auto& h : held) {
        // Tile (row, col) covers global cells row × 4 to row × 4 + 7. The first two tests of the
        // next line run before the unsigned differences are used.
        const std::uint64_t tr = r - h.row * 4, tc = c - h.col * 4;
        if (r < h.row * 4 || c < h.col * 4 || tr >= 8 || tc >= 8) continue;
        // NaN never equals anything, so a missing canvas cell never counts as a match.
        some |= !std::isnan(canvas.get_f64(i)) && canvas.get_f64(i) == h.tile.get_f64(tr * 8 + tc);
      }
      if (!std::isnan(canvas.get_f64(i))) {
        EXPECT_TRUE(some) << static_cast<int>(kind) << " " << i;
      }
    }
    // Canvas cell (7, 7) is global (9, 9): only tile (1, 1) covers it.
    const std::size_t lone = 63;
    switch (canvas.kind()) {
      case sv::Kind::F32:
        EXPECT_EQ(std::bit_cast<std::uint32_t>(std::get<sv::F32Cells>(canvas.cells()).values[lone]), 0x7FC00000u);
        break;
      case sv::Kind::F16: EXPECT_EQ(std::get<sv::F16Cells>(canvas.cells()).bits[lone], 0x7E00); break;
      case sv::Kind::I16: {
        const auto& c = std::get<sv::I16Cells>(canvas.cells());
        EXPECT_EQ(c.values[lone], 0);
        EXPECT_FALSE(sv::bit(c.valid.data(), lone));
        EXPECT_EQ(c.divisor, 10u);
        // 64 cells need 64 / 8 = 8 bitmap bytes.
        EXPECT_EQ(c.valid.size(), 8u);
        break;
      }
      case sv::Kind::F64:
        EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<sv::F64Cells>(canvas.cells()).values[lone]),
                  0x7FF8000000000000u);
        break;
    }
  }
}

TEST(AreaGridBlend, UniformI16KeepsStoredIntegersMixedDivisorsWiden) {
  const auto cfg = layout(2, 2);
  std::vector<agb::HeldTile> held;
  held.push_back({0, 0, i16_tile(2, {1234, -7, 0, 5}, {true, true, false, true}, 10)});
  auto c = agb::blend(held, cfg, 1, 1, agb::Mode::Select, 0.0, 0);
  ASSERT_EQ(c.kind(), sv::Kind::I16);
  const auto& i2 = std::get<sv::I16Cells>(c.cells());
  EXPECT_EQ(i2.values, (std::vector<std::int16_t>{1234, -7, 0, 5}));
  // Valid flags 1, 1, 0, 1 set bits 0, 1 and 3, giving 0x0B; the stored 0 of the missing cell is
  // kept as a value.
  EXPECT_EQ(i2.valid, (std::vector<std::uint8_t>{0x0B}));
  EXPECT_EQ(i2.divisor, 10u);
  held.push_back({0, 0, i16_tile(2, {1234, 1234, 1234, 1234}, {true, true, true, true}, 100)});
  // The layout becomes 2 tile rows by 1 column, which is 4 × 2 canvas cells.
  held[0].row = 1;  // the divisor-100 tile alone covers cell (0, 0)
  auto wide = agb::blend(held, layout(2, 2), 2, 1, agb::Mode::Select, 0.0, 0);
  ASSERT_EQ(wide.kind(), sv::Kind::F64);
  // Cell 0 reads 1234 / 100 from the divisor-100 tile; cell 4, the first cell of canvas row 2,
  // reads 1234 / 10 from the divisor-10 tile.
  EXPECT_EQ(wide.get_f64(0), 12.34);
  EXPECT_EQ(wide.get_f64(4), 123.4);
}

TEST(AreaGridBlend, BlockSizesAgree) {
  const auto cfg = layout(16, 8);
  for (auto kind : {agt::CellKind::F64, agt::CellKind::F32}) {
    const auto held = held_grid(16, 3, kind, 5);
    // 3 × 3 tiles with a step of 8 give 24 × 24 = 576 cells; block 928 is the reference the other
    // block sizes are compared against.
    const auto base = agb::blend(held, cfg, 3, 3, agb::Mode::SelectAndBlend, 200.0, 928);
    // The tiles disagree, so the blend moves many cells away from the selection.
    const auto sel = agb::blend(held, cfg, 3, 3, agb::Mode::Select, 200.0, 0);
    std::size_t blended = 0;
    // Counts present selection cells that the blend changed. More than a quarter of the canvas
    // must change, so that the comparison below covers blended values and not only copies.
    for (std::size_t i = 0; i < base.size(); ++i) blended += !std::isnan(sel.get_f64(i)) && base.get_f64(i) != sel.get_f64(i);
    EXPECT_GT(blended, base.size() / 4);
    for (std::uint64_t block : {1u, 5u, 500u}) {
      const auto other = agb::blend(held, cfg, 3, 3, agb::Mode::SelectAndBlend, 200.0, block);
      ASSERT_EQ(other.size(), base.size());
      for (std::size_t i = 0; i < base.size(); ++i) {
        const double a = base.get_f64(i), b = other.get_f64(i);
        if (std::isnan(a)) {
          EXPECT_TRUE(std::isnan(b)) << block << " " << i;
        } else {
          // F32 cells get a tolerance of 1e-5 relative to the magnitude, or absolute below
          // magnitude 1; F64 cells get an absolute 1e-9.
          const double tol = kind == agt::CellKind::F32 ? 1e-5 * std::max(1.0, std::fabs(a)) : 1e-9;
          EXPECT_NEAR(a, b, tol) << block << " " << i;
        }
      }
    }
  }
}

TEST(AreaGridBlend, AtMostTwoBlocksAlive) {
  if (!QL_COUNTING_NEW) GTEST_SKIP() << "the sanitizer's allocator cannot be counted";
  // Windows of 8 x 8 blocks are 56 x 56 doubles: count those alive at once. Two random layers
  // of tiles disagree nearly everywhere, so every block needs its window.
  const auto cfg = layout(16, 8);
  auto run = [&](std::uint64_t n) {
    // Two layers of n × n tiles at the same places, built from seeds 9 and 10.
    auto held = held_grid(16, n, agt::CellKind::F32, 9);
    for (auto& h : held_grid(16, n, agt::CellKind::F32, 10)) held.push_back(std::move(h));
    {
      std::lock_guard lock(g_watch_mu);
      // Set under the lock before the blend, so allocations of exactly 56 × 56 doubles (25088
      // bytes) are recorded starting from a zero count.
      g_watch_size = 56 * 56 * sizeof(double);
      g_live_count = g_live_max = 0;
    }
    (void)agb::blend(held, cfg, n, n, agb::Mode::SelectAndBlend, 45.0, 8);
    std::lock_guard lock(g_watch_mu);
    // A zero size stops both recording and removal.
    g_watch_size = 0;
    return g_live_max;
  };
  const std::size_t one_block = run(1);  // a 1 x 1 tile grid is one 8 x 8 block
  ASSERT_GT(one_block, 0u);
  const std::size_t many = run(4);  // 16 blocks
  // Sixteen blocks may hold at most twice the peak of one block, so the peak does not grow with
  // the number of blocks.
  EXPECT_LE(many, 2 * one_block);
}

}  // namespace
