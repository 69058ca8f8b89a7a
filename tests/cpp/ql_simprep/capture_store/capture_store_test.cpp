/*
 * Tests CaptureStore and its StoreCaptures view. remember files a job's capture under the SHA-256
 * of its content and counts shared content once. cache holds buffers per key and synth name, and
 * release and clear let go of jobs. held_bytes adds capture lengths to the held_measure of cached
 * buffers. A view built from a list of ids pins the captures it found, so it keeps reading them
 * after the store forgets or clears them, while its cache and release calls only reach jobs the
 * store still holds.
 */
#include "ql_simprep/capture_store/capture_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ql_base/digest/digest.hpp"

namespace {

using ql_simprep::capture_store::CaptureStore;
using ql_simprep::capture_store::held_measure;
using ql_simprep::capture_store::SharedBuffers;
using ql_simprep::capture_store::StoreCaptures;
using ql_simprep::surface_capture::CaptureBuffers;

// Builds buffers with small, known member sizes so that held_measure can be computed by hand in
// HeldMeasureOfHandBuiltBuffers.
std::shared_ptr<const CaptureBuffers> sample_buffers() {
  CaptureBuffers b;
  b.points = {1, 2, 3, 4, 5, 6};        // 6 values
  b.normals = {0, 0, 1};                // 3 values
  ql_geo::surfgrid::SurfaceFrame f;
  f.key = "b/0";                        // 3 bytes
  f.cells = {std::nullopt, 0u, 1u};     // 3 cells
  f.outline = {0, 0, 1, 0, 1, 1};       // 6 values
  b.frames.push_back(f);
  f.key = "b/10";
  f.cells = {};
  f.outline = {};
  b.frames.push_back(f);
  b.entity_hashes = {"ab", "cde"};
  b.sensor_layout_hash = "hash";
  b.warnings = {"w"};
  b.cell_area = std::vector<float>{1, 1};
  b.cell_tris_offsets = std::vector<std::uint32_t>{0, 0, 0};  // cell_tris absent counts 0
  b.culled_below_terrain = 99;                                 // adds nothing
  b.has_terrain = true;
  return std::make_shared<const CaptureBuffers>(std::move(b));
}

// A null pointer in the list becomes an empty slot, standing for a position with no job id.
std::vector<std::optional<std::string>> ids(std::initializer_list<const char*> names) {
  std::vector<std::optional<std::string>> out;
  for (const char* n : names) out.push_back(n ? std::optional<std::string>(n) : std::nullopt);
  return out;
}

TEST(CaptureStore, HeldMeasureOfHandBuiltBuffers) {
  // Each frame counts 160 plus its key bytes, plus 8 per cell and 4 per outline value: 160 + 3 +
  // 24 + 24 = 211 for "b/0" and 160 + 4 = 164 for "b/10", 375 in all.
  const std::uint64_t frames = (160 + 3 + 8 * 3 + 4 * 6) + (160 + 4);
  // The total counts 8 per point and normal value (9 values, 72), the frames (375), 5 hash bytes,
  // 4 layout-hash bytes, 1 warning byte, and 4 per cell_area and offset value (5 values, 20),
  // giving 477.
  const std::uint64_t expected = 8 * (6 + 3) + frames + (2 + 3) + 4 + 1 + 4 * (2 + 3);
  EXPECT_EQ(held_measure(*sample_buffers()), expected);

  auto store = std::make_shared<CaptureStore>();
  const auto key = store->remember("job", "0123456789");
  store->cache(key, "s1", sample_buffers());
  store->cache(key, "s2", sample_buffers());
  // The 10-byte capture plus two cached entries of 477 each.
  EXPECT_EQ(store->held_bytes(), 10 + 2 * expected);
  store->cache(key, "s1", sample_buffers());  // equal synth key: replaced, not added
  EXPECT_EQ(store->held_bytes(), 10 + 2 * expected);
}

TEST(CaptureStore, KeyIsPlainSha256AndContentIsSharedAcrossJobs) {
  CaptureStore store;
  const auto a = store.remember("a", "same");
  const auto b = store.remember("b", "same");
  EXPECT_EQ(a, ql_base::digest::sha256(std::string_view("same")));
  EXPECT_EQ(a, b);
  // The shared 4-byte content counts once, though two jobs hold it.
  EXPECT_EQ(store.held_bytes(), 4u);
  EXPECT_EQ(store.job_count(), 2u);
  store.release("a");
  // The content stays until its last job is released.
  EXPECT_EQ(store.held_bytes(), 4u);
  store.release("b");
  EXPECT_EQ(store.held_bytes(), 0u);
  EXPECT_FALSE(store.take("a"));
}

TEST(CaptureStore, ViewReadsCaptureAfterForgetAndClear) {
  auto store = std::make_shared<CaptureStore>();
  store->remember("a", "capture-a");
  store->remember("b", "capture-b");
  // Built before the release and clear so that it pins "capture-a" and "capture-b"; the unknown id
  // gets no slot content.
  StoreCaptures view(store, ids({"a", nullptr, "b", "unknown"}));
  store->release("a");
  store->clear();
  EXPECT_TRUE(view.wants(0));
  EXPECT_FALSE(view.wants(1));
  EXPECT_TRUE(view.wants(2));
  EXPECT_FALSE(view.wants(3));
  // An index past the four ids is simply not wanted rather than an error.
  EXPECT_FALSE(view.wants(4));
  EXPECT_EQ(view.capture(0), "capture-a");
  EXPECT_EQ(view.capture(2), "capture-b");
  // A slot with no id reads as an empty capture, while an index past the end throws.
  EXPECT_EQ(view.capture(1), "");
  EXPECT_THROW((void)view.capture(9), std::out_of_range);  // a fault, never an abort
  const auto slices = view.slices();
  ASSERT_TRUE(slices);
  // slices keeps one entry per id, including the unknown one, and leaves the entry empty where no
  // capture was found.
  ASSERT_EQ(slices->size(), 4u);
  EXPECT_EQ((*slices)[0], std::optional<std::string_view>("capture-a"));
  EXPECT_FALSE((*slices)[1]);
  EXPECT_FALSE(view.key(1));
  EXPECT_FALSE(view.key(7));
}

TEST(CaptureStore, CacheAfterForgetIsDroppedAndReleaseDoesNothing) {
  auto store = std::make_shared<CaptureStore>();
  store->remember("a", "x");
  store->remember("b", "y");
  StoreCaptures view(store, ids({"a", "b"}));
  const auto key = *view.key(0);
  store->release("a");
  // The store forgot "a", so this cache through the view is dropped and cached finds nothing.
  view.cache(key, "s", sample_buffers());
  EXPECT_EQ(view.cached(key, "s"), nullptr);
  view.release(0);
  // Releasing through the view a job the store already forgot leaves the remaining count
  // unchanged.
  EXPECT_EQ(store->job_count(), 1u);
  // A job still held: its cache works and its release lets go of it.
  const auto kb = *view.key(1);
  view.cache(kb, "s", sample_buffers());
  EXPECT_NE(view.cached(kb, "s"), nullptr);
  EXPECT_EQ(view.cached(kb, "other"), nullptr);
  view.release(1);
  EXPECT_EQ(store->job_count(), 0u);
  // Releasing the last job drops its capture and its cached buffers, so held bytes return to 0.
  EXPECT_EQ(store->held_bytes(), 0u);
}

TEST(CaptureStore, JobRememberedAgainDuringViewKeepsNewCapture) {
  auto store = std::make_shared<CaptureStore>();
  store->remember("a", "old");
  StoreCaptures view(store, ids({"a"}));
  const auto fresh = store->remember("a", "new");
  // The view's release leaves alone a job remembered again with different content, keeping the new
  // capture.
  view.release(0);
  EXPECT_EQ(store->job_count(), 1u);
  const auto held = store->take("a");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->first, fresh);
  EXPECT_EQ(*held->second, "new");
  // The view still reads the content it pinned when it was built.
  EXPECT_EQ(view.capture(0), "old");
}

TEST(CaptureStore, SameJobAndContentTwiceChangesNothing) {
  CaptureStore store;
  const auto k1 = store.remember("a", "data");
  const auto k2 = store.remember("a", "data");
  EXPECT_EQ(k1, k2);
  EXPECT_EQ(store.job_count(), 1u);
  store.release("a");  // one release suffices: the count was not raised twice
  EXPECT_EQ(store.held_bytes(), 0u);
}

TEST(CaptureStore, CachedValueOutlivesClearForItsHolder) {
  auto store = std::make_shared<CaptureStore>();
  const auto key = store->remember("a", "x");
  store->cache(key, "s", sample_buffers());
  // cached hands out shared ownership, so the buffers outlive clear for this holder while the
  // store itself drops them.
  SharedBuffers held = store->cached(key, "s");
  store->clear();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->sensor_layout_hash, "hash");
  EXPECT_EQ(store->held_bytes(), 0u);
  EXPECT_EQ(store->cached(key, "s"), nullptr);
}

// Meant for the thread sanitizer: every operation at once on one store.
TEST(CaptureStore, ConcurrentOperations) {
  // Four threads run 300 rounds each over seven job ids and three contents; only the final job
  // count is checked, so races show up only under a sanitizer.
  auto store = std::make_shared<CaptureStore>();
  const std::vector<std::string> contents = {"alpha", "beta", "gamma"};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 300; ++i) {
        const std::string id = "job" + std::to_string((i + t) % 7);
        const auto key = store->remember(id, contents[static_cast<std::size_t>(i + t) % contents.size()]);
        StoreCaptures view(store, {id, std::nullopt});
        // The key can be absent when another thread releases or clears the job between remember
        // and building the view.
        if (auto k = view.key(0)) {
          view.cache(*k, "s" + std::to_string(i % 3), sample_buffers());
          if (auto c = view.cached(*k, "s0")) (void)c->points.size();
          (void)view.capture(0).size();
          view.release(0);
        }
        if (i % 5 == 0) store->release(id);
        if (i % 97 == 0) store->clear();
        (void)store->held_bytes();
        (void)store->job_count();
        (void)key;
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  // The final clear must leave no job behind whatever order the threads finished in.
  store->clear();
  EXPECT_EQ(store->job_count(), 0u);
}

}  // namespace
