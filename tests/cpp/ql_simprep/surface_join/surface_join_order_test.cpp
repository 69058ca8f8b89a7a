/*
 * Checks the natural ordering of job ids and the capture views built on it. natural compares
 * strings with digit runs taken by numeric value. canonical_order sorts job indices by that
 * comparison, and OrderedCaptures shows a capture source in that sorted order. NoCaptures is the
 * empty source: it wants nothing, offers no slices and caches nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_simprep/capture_store/capture_store.hpp"
#include "ql_simprep/surface_columns_blob/no_captures.hpp"
#include "ql_simprep/surface_join_order/surface_join_order.hpp"

namespace {

using ql_simprep::surface_join_order::canonical_order;
using ql_simprep::surface_join_order::natural;
using ql_simprep::surface_join_order::OrderedCaptures;

TEST(SurfaceJoinOrder, Natural) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Digit runs compare by value, so "0010" comes after "9". When the values are equal, byte order
  // decides, so "job09" comes before "job9" but "a00" comes after "a0".
  const Case cases[] = {{"job9", "job10", -1}, {"job09", "job9", -1}, {"job02", "job2", -1}, {"tile-2", "tile-10", -1},
                        {"a1", "ab", -1},      {"a", "a0", -1},        {"x", "x", 0},         {"", "a", -1},
                        {"0010", "9", 1},      {"a00", "a0", 1}};
  // Each pair is checked both ways, so natural must be antisymmetric and return exactly -1, 0 or
  // 1.
  for (const auto& c : cases) {
    EXPECT_EQ(natural(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(natural(c.b, c.a), -c.want) << c.b << " " << c.a;
  }
  const std::vector<std::string> ids = {"job10", "job9", "job09", "job9"};
  // job09 comes first, then the two job9 in input order (1 before 3), then job10. Equal ids keep
  // their input order.
  EXPECT_EQ(canonical_order(ids), (std::vector<std::size_t>{2, 1, 3, 0}));
}

TEST(SurfaceJoinOrder, OrderedViewOverAStoreAndNoCaptures) {
  auto store = std::make_shared<ql_simprep::capture_store::CaptureStore>();
  store->remember("a", "A");
  store->remember("c", "C");
  // Job 1 has no store name, so it wants no capture.
  ql_simprep::capture_store::StoreCaptures source(store, {std::string("a"), std::nullopt, std::string("c")});
  const std::vector<std::size_t> order = {2, 0, 1};
  // View position i reads job order[i], so position 0 is job 2 and position 2 is job 1.
  OrderedCaptures view(source, order);
  EXPECT_TRUE(view.wants(0));  // job 2
  EXPECT_EQ(view.capture(0), "C");
  EXPECT_FALSE(view.wants(2));  // job 1
  const auto slices = view.slices();
  ASSERT_TRUE(slices);
  // Slices come in view order, not job order.
  EXPECT_EQ((*slices)[0], std::optional<std::string_view>("C"));
  EXPECT_EQ((*slices)[1], std::optional<std::string_view>("A"));
  EXPECT_FALSE((*slices)[2]);
  // Releasing through the view removes the store entry of the job it maps to, and leaves "c" in
  // place.
  view.release(1);  // releases job 0, "a"
  EXPECT_FALSE(store->take("a"));
  EXPECT_TRUE(store->take("c"));

  ql_simprep::surface_columns_blob::NoCaptures none;
  EXPECT_FALSE(none.wants(1000000));
  EXPECT_EQ(none.capture(1000000), "");
  EXPECT_FALSE(none.slices());
  // Reordering cannot create slices when the source has none.
  EXPECT_FALSE(OrderedCaptures(none, order).slices());
  const ql_simprep::surface_join::CaptureKey key{};
  none.cache(key, "s", std::make_shared<const ql_simprep::surface_capture::CaptureBuffers>());
  EXPECT_EQ(none.cached(key, "s"), nullptr);
}

}  // namespace
