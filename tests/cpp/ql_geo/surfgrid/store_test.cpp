// The per-call region store: kept lists stay intact across block boundaries, and leased slots are
// never shared between regions walked at the same time.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/surfgrid/build/store.hpp"

namespace {

namespace collector = ql_geo::surfgrid::collector;
namespace build = ql_geo::surfgrid::build;
using Vec3 = std::array<double, 3>;

TEST(SurfgridStore, KeptListsSurviveLaterKeeps) {
  collector::Blocks blocks;
  std::vector<std::span<const Vec3>> points;
  std::vector<std::span<const float>> floats;
  // Lengths that cross every block size, one list larger than the largest block, and empty ones.
  std::vector<std::size_t> lengths;
  // The lengths 0 to 1499 come in a scattered order: k = 1 gives 7919 % 1500 = 419, so
  // neighbouring keeps land in blocks of very different fill.
  for (std::size_t k = 0; k < 3000; ++k) lengths.push_back((k * 7919) % 1500);
  lengths.push_back(std::size_t{1} << 20);
  lengths.push_back(0);
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    std::vector<Vec3> p(lengths[k]);
    // Each float list holds half its point list plus one, so even the empty point lists pair with
    // a non-empty float list, and the two element types alternate in the same blocks.
    std::vector<float> f(lengths[k] / 2 + 1);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = {double(k), double(i), -double(k + i)};
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = float(k) + float(i) / 4096.0f;
    points.push_back(blocks.keep(p));
    floats.push_back(blocks.keep(f));
  }
  // Spans are checked only after every keep, so a later keep that moved or overwrote earlier data
  // would show up here.
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    ASSERT_EQ(points[k].size(), lengths[k]);
    ASSERT_EQ(floats[k].size(), lengths[k] / 2 + 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(points[k].data()) % alignof(Vec3), 0u);
    for (std::size_t i = 0; i < points[k].size(); ++i)
      ASSERT_EQ(points[k][i], (Vec3{double(k), double(i), -double(k + i)})) << k << " " << i;
    for (std::size_t i = 0; i < floats[k].size(); ++i)
      ASSERT_EQ(floats[k][i], float(k) + float(i) / 4096.0f) << k << " " << i;
  }
  // The 2^20-point list alone needs 2^20 × 24 bytes, so the reserved total must cover at least
  // that.
  EXPECT_GE(blocks.reserved(), (std::size_t{1} << 20) * sizeof(Vec3));
}

TEST(SurfgridStore, LeasedSlotsAreNeverShared) {
  build::RegionStore store;
  std::atomic<int> clashes{0};
  ql_base::parallel::for_each_index(4000, [&](std::size_t k) {
    build::RegionStore::Lease slot(store);
    auto& cells = slot->lists.cells;
    cells.assign(64, static_cast<std::uint32_t>(k));
    // Reading the list back 200 times gives a parallel iteration time to overwrite it if the same
    // slot were leased twice.
    for (int spin = 0; spin < 200; ++spin)
      for (const auto& c : cells)
        if (c != std::optional<std::uint32_t>(static_cast<std::uint32_t>(k))) clashes.fetch_add(1);
    slot->blocks.keep(cells);
  });
  EXPECT_EQ(clashes.load(), 0);
  // The bound allows 8 bytes for each of 64 entries in 4000 lists, plus 16 MiB.
  EXPECT_LE(store.kept_bytes(), std::size_t{4000} * 64 * 8 + (std::size_t{16} << 20));
}

}  // namespace
