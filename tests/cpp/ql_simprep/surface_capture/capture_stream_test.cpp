#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/surfgrid/build/store.hpp"
#include "ql_geo/surfgrid/output.hpp"
#include "ql_simprep/surface_capture/capture_synthesis.hpp"
#include "ql_simprep/surface_capture_stream/surface_capture_stream.hpp"

namespace {

namespace cs = ql_simprep::surface_capture_stream;
namespace sc = ql_simprep::surface_capture;
using Fake = std::expected<std::uint64_t, std::string>;  // a success's measured bytes, or an error
constexpr std::uint64_t MiB = 1 << 20;

// Fake documents: each answers its result after its delay; the log records tasks and deliveries.
struct FakeRun {
  std::vector<std::uint64_t> lengths;
  std::vector<Fake> results;
  std::vector<int> delay_ms;  // empty: none
  std::size_t stop_at = SIZE_MAX;
  std::size_t throw_at = SIZE_MAX;
  std::size_t threads = 4;

  std::mutex mu;
  std::vector<cs::Range> tasks;
  std::vector<std::pair<std::size_t, Fake>> delivered;
  std::atomic<int> active{0};
  int active_at_return = -1;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> launches;  // (in flight before, cost)
  std::vector<std::uint64_t> kept_at_launch;
  std::optional<std::uint64_t> budget;
  std::function<std::uint64_t(std::size_t)> kept;  // what the caller keeps for reuse, when set

  void run() {
    cs::Hooks hooks;
    hooks.launched = [&](std::uint64_t before, std::uint64_t kept_before, std::uint64_t cost,
                         std::optional<std::uint64_t> b) {
      launches.emplace_back(before, cost);
      kept_at_launch.push_back(kept_before);
      budget = b;
    };
    auto finish = [&] { active_at_return = active.load(); };
    try {
      cs::stream_parallel<Fake>(
          lengths, threads,
          [&](std::size_t x, std::size_t y, const std::function<bool(std::size_t, Fake)>& emit) {
            ++active;
            {
              std::lock_guard g(mu);
              tasks.push_back({x, y});
            }
            struct Down {
              std::atomic<int>& a;
              ~Down() { --a; }
            } down{active};
            for (std::size_t i = x; i < y; ++i) {
              if (!delay_ms.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms[i]));
              if (i == throw_at) throw std::runtime_error("task broke");
              if (emit(i, results[i])) return;
            }
          },
          [](const Fake& f) -> std::optional<std::uint64_t> {
            if (!f) return std::nullopt;
            return *f;
          },
          [&](std::size_t i, Fake f) {
            delivered.emplace_back(i, std::move(f));
            return i == stop_at;
          },
          &hooks, kept);
    } catch (...) {
      finish();
      throw;
    }
    finish();
  }
};

std::vector<std::size_t> indices(const FakeRun& r) {
  std::vector<std::size_t> out;
  for (const auto& d : r.delivered) out.push_back(d.first);
  return out;
}

std::vector<std::size_t> iota(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(CaptureStream, Plan) {
  struct Case {
    std::vector<std::uint64_t> lengths;
    std::vector<cs::Range> want;
  } cases[] = {
      {{}, {}},
      {{2097152, 2097152}, {{0, 2}}},
      {{2097152, 2097153}, {{0, 1}, {1, 2}}},
      {{MiB, 5 * MiB, MiB, MiB}, {{0, 1}, {1, 2}, {2, 4}}},
      {{1, 1, 1}, {{0, 2}, {2, 3}}},
      {{~0ull, 1}, {{0, 1}, {1, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cs::plan(c.lengths), c.want);
}

TEST(CaptureStream, Budget) {
  EXPECT_EQ(cs::budget(0), 25165824u);
  EXPECT_EQ(cs::budget(1), 25165824u);
  EXPECT_EQ(cs::budget(8), 8u * 25165824u);
  EXPECT_EQ(cs::budget(SIZE_MAX), std::nullopt);
}

TEST(CaptureStream, NoDocumentsNoWork) {
  FakeRun r;
  r.run();
  EXPECT_TRUE(r.tasks.empty());
  EXPECT_TRUE(r.delivered.empty());
}

TEST(CaptureStream, FailingFirstDocumentsKeepOneSingleTask) {
  FakeRun r;
  r.lengths.assign(10, 100);
  r.results.assign(10, Fake(1200));
  for (std::size_t i = 0; i < 3; ++i) r.results[i] = std::unexpected("bad " + std::to_string(i));
  r.run();
  ASSERT_GE(r.tasks.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(r.tasks[k], (cs::Range{k, k + 1}));
  // Errors never raise the factor: every launch before the first success costs 12 x 100, and
  // as much again for the working copy.
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(r.launches[k].second, 2400u);
  // Until a success, one task at a time: nothing else in flight when one is launched.
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(r.launches[k].first, 0u);
  EXPECT_EQ(indices(r), iota(10));
  EXPECT_EQ(r.delivered[1].second.error(), "bad 1");
}

TEST(CaptureStream, FactorOnlyRisesAndAZeroLengthCountsAsOne) {
  FakeRun r;
  r.threads = 1;
  r.lengths = {0, 10, 10, 10, 10};
  r.results = {Fake(50), Fake(10), Fake(10), Fake(10), Fake(10)};
  r.run();
  // Pairs [0,2) [2,4) [4,5); [0,1) runs alone before calibration, the rest of its pair after.
  // 50 / max(0, 1) = 50 per byte from then on; the later, smaller ratios do not lower it. A
  // task's cost is its documents' estimates plus one more for the largest (the working copy).
  ASSERT_EQ(r.launches.size(), 4u);
  EXPECT_EQ(r.launches[0].second, 0u);
  EXPECT_EQ(r.launches[1].second, 1000u);
  EXPECT_EQ(r.launches[2].second, 1500u);
  EXPECT_EQ(r.launches[3].second, 1000u);
}

TEST(CaptureStream, OutOfOrderAnswersAreDeliveredInOrder) {
  FakeRun r;
  r.threads = 8;
  const std::size_t n = 12;
  r.lengths.assign(n, 5 * MiB);  // no pairs
  r.results.assign(n, Fake(8));
  r.results[6] = std::unexpected("six");
  r.delay_ms = {0, 30, 25, 20, 15, 10, 5, 1, 1, 1, 1, 1};
  r.run();
  EXPECT_EQ(indices(r), iota(n));
  EXPECT_EQ(r.delivered[6].second, Fake(std::unexpected("six")));
}

TEST(CaptureStream, StopAtKSeesNothingLaterAndWaitsForTasks) {
  FakeRun r;
  const std::size_t n = 40;
  r.lengths.assign(n, 5 * MiB);
  r.results.assign(n, Fake(8));
  r.delay_ms.assign(n, 2);
  r.stop_at = 5;
  r.run();
  EXPECT_EQ(indices(r), iota(6));
  EXPECT_EQ(r.active_at_return, 0);
}

TEST(CaptureStream, TaskFailureIsRaisedAfterEveryTaskEnded) {
  FakeRun r;
  const std::size_t n = 20;
  r.lengths.assign(n, 5 * MiB);
  r.results.assign(n, Fake(8));
  r.delay_ms.assign(n, 3);
  r.throw_at = 7;
  EXPECT_THROW(r.run(), std::runtime_error);
  EXPECT_EQ(r.active_at_return, 0);
  for (const auto& d : r.delivered) EXPECT_LT(d.first, 7u);
}

TEST(CaptureStream, InFlightBytesStayWithinTheBudget) {
  FakeRun r;
  r.threads = 1;  // B = 24 MiB
  const std::size_t n = 16;
  r.lengths.assign(n, MiB);
  r.results.assign(n, Fake(10 * MiB));  // factor 12 at first, then stays 12
  r.results[3] = Fake(30 * MiB);        // raises the factor to 30: one document alone exceeds B
  r.delay_ms.assign(n, 1);
  r.run();
  ASSERT_TRUE(r.budget);
  for (const auto& [before, cost] : r.launches) {
    if (before != 0) {
      EXPECT_LE(before + cost, *r.budget);
    }
  }
  bool alone_over_budget = false;
  for (const auto& [before, cost] : r.launches) alone_over_budget |= before == 0 && cost > *r.budget;
  EXPECT_TRUE(alone_over_budget);
  EXPECT_EQ(indices(r), iota(n));
}

// Working lists that a caller keeps for reuse between documents count against the budget like
// results in flight: a launch waits for them too, except the lone launch when nothing is in flight.
TEST(CaptureStream, KeptBytesCountAgainstTheBudget) {
  for (const bool with_kept : {false, true}) {
    FakeRun r;
    r.threads = 2;  // B = 48 MiB; documents of 100 bytes cost a few kB each
    const std::size_t n = 24;
    r.lengths.assign(n, 100);
    r.results.assign(n, Fake(1000));
    r.delay_ms.assign(n, 3);
    const std::uint64_t kept = 48 * MiB - 1000;  // no room for a second task beside it
    std::vector<std::size_t> asked;
    if (with_kept) r.kept = [&](std::size_t tasks) {
      asked.push_back(tasks);
      return kept;
    };
    r.run();
    ASSERT_TRUE(r.budget);
    ASSERT_EQ(r.launches.size(), r.kept_at_launch.size());
    bool side_by_side = false;
    for (std::size_t k = 0; k < r.launches.size(); ++k) {
      const auto [before, cost] = r.launches[k];
      EXPECT_EQ(r.kept_at_launch[k], with_kept ? kept : 0);
      if (before != 0) {
        EXPECT_LE(before + r.kept_at_launch[k] + cost, *r.budget);
      }
      side_by_side |= before != 0;
    }
    EXPECT_EQ(side_by_side, !with_kept);  // only the lone launch passes beside the kept bytes
    for (const std::size_t tasks : asked) EXPECT_GE(tasks, 1u);  // counting the task to launch
    EXPECT_EQ(indices(r), iota(n));
  }
}

// What a batch keeps between syntheses: spent column lists up to a bound, counted unless the
// running syntheses are about to write into them; every store, and for each synthesis beyond the
// stores made so far one more as large as the largest.
TEST(CaptureStream, ReuseCountsWhatItKeeps) {
  namespace run = ql_simprep::surface_capture_run;
  run::Reuse reuse(2);
  for (int k = 0; k < 3; ++k) {
    sc::CaptureBuffers spent;
    spent.points.assign(1000, 1.0);
    spent.cell_tris.emplace(500, 2.0f);
    reuse.give_back(std::move(spent));
  }
  const std::uint64_t set = 1000 * 8 + 500 * 4;
  EXPECT_EQ(reuse.held_bytes(), 2 * set);  // the third was freed
  EXPECT_EQ(reuse.working_bytes(0), 2 * set);
  EXPECT_EQ(reuse.working_bytes(1), set);
  EXPECT_EQ(reuse.working_bytes(2), 0u);

  auto store = std::make_unique<ql_geo::surfgrid::build::RegionStore>();
  { ql_geo::surfgrid::build::RegionStore::Lease slot(*store); }  // one slot with its lists
  const std::uint64_t store_bytes = store->held_bytes();
  ASSERT_GT(store_bytes, 0u);
  ql_geo::surfgrid::Recycled unused;
  unused.regions = std::move(store);
  reuse.give_back(std::move(unused));
  EXPECT_EQ(reuse.working_bytes(1), store_bytes + set);
  EXPECT_EQ(reuse.working_bytes(3), 3 * store_bytes);  // two more syntheses than stores

  ql_geo::surfgrid::Recycled taken{reuse.take_columns(), reuse.take_store()};
  ASSERT_TRUE(taken.regions);
  // Room to spare beyond the longest result so far, so that results of a call that differ a little
  // in length are written into the same memory rather than moved to fresh memory.
  EXPECT_GE(taken.columns.points.capacity(), 1000u + 1000u / 8);
  ASSERT_TRUE(taken.columns.cell_tris);
  EXPECT_GE(taken.columns.cell_tris->capacity(), 500u + 500u / 8);
  EXPECT_EQ(reuse.held_bytes(), set + store_bytes);  // a store in use still counts
  EXPECT_EQ(reuse.working_bytes(1), store_bytes);

  // A longer result written into that room goes back and is handed on in place.
  const double* at = taken.columns.points.data();
  sc::CaptureBuffers longer;
  longer.points = std::move(taken.columns.points);
  longer.cell_tris = std::move(taken.columns.cell_tris);
  longer.points.assign(1100, 3.0);
  ASSERT_EQ(longer.points.data(), at);
  reuse.give_back(std::move(longer));
  EXPECT_EQ(reuse.take_columns().points.data(), at);
}

TEST(CaptureStream, SameAnswersWithAnyThreadCount) {
  const std::size_t n = 30;
  std::vector<Fake> results;
  for (std::size_t i = 0; i < n; ++i)
    results.push_back(i % 7 == 3 ? Fake(std::unexpected("e" + std::to_string(i))) : Fake(i * 100));
  for (std::size_t threads : {std::size_t{1}, std::size_t{2}, ql_base::parallel::concurrency()}) {
    FakeRun r;
    r.threads = threads;
    for (std::size_t i = 0; i < n; ++i) r.lengths.push_back(i % 3 == 0 ? 3 * MiB : 1000);
    r.results = results;
    for (std::size_t i = 0; i < n; ++i) r.delay_ms.push_back(static_cast<int>((i * 7) % 5));
    r.run();
    ASSERT_EQ(r.delivered.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(r.delivered[i].first, i);
      EXPECT_EQ(r.delivered[i].second, results[i]);
    }
  }
}

const std::string kBoxIndices =
    R"("indices":[0,2,1,0,3,2,4,5,6,4,6,7,0,1,5,0,5,4,1,2,6,1,6,5,2,3,7,2,7,6,3,0,4,3,4,7])";

std::string box_capture(int k) {
  const int w = 6 + k % 5, h = 5 + k % 9;
  std::string c = "[0,0,0," + std::to_string(w) + ",0,0," + std::to_string(w) + ",7,0,0,7,0,0,0," +
                  std::to_string(h) + "," + std::to_string(w) + ",0," + std::to_string(h) + "," + std::to_string(w) +
                  ",7," + std::to_string(h) + ",0,7," + std::to_string(h) + "]";
  std::string ground = k % 4 == 0 ? "null"
                                  : R"({"g":{"coordinates":[-5,-5,0,20,-5,0,20,20,0,-5,20,0],"indices":[0,1,2,0,2,3]}})";
  if (k == 9) return "not json";
  return R"({"v":1,"geometries":{"b":{"coordinates":)" + c + "," + kBoxIndices + R"(}},"ground-geometry":)" + ground +
         R"(,"terrain-alignment":"auto-align"})";
}

TEST(CaptureStream, BatchEqualsOneCallPerCapture) {
  std::vector<std::string> docs;
  for (int k = 0; k < 32; ++k) docs.push_back(box_capture(k));
  std::vector<std::string_view> views(docs.begin(), docs.end());
  sc::CaptureSynthParams p;
  p.mode = "facades";
  p.mesh_cleaning = "auto";
  p.grid_size = 1.0;
  p.offset = 0.1;
  p.max_sensors = 100000;
  std::vector<sc::CaptureResult> want;
  for (const auto& d : docs) want.push_back(sc::synthesize_buffers_from_capture_at_version(d, p));
  // A callback that takes every result whole, and one that copies it and leaves its lists behind,
  // so that later results are written into the lists of earlier, differently sized ones; on the
  // pool and on one thread.
  for (const bool leave_lists : {false, true}) {
    for (const bool one_thread : {false, true}) {
      SCOPED_TRACE(std::string(leave_lists ? "lists left" : "lists taken") + (one_thread ? ", one thread" : ", pool"));
      std::vector<std::size_t> order;
      std::vector<sc::CaptureResult> got;
      auto run = [&] {
        sc::batch(views, p, [&](std::size_t i, sc::CaptureResult& r) {
          order.push_back(i);
          got.push_back(leave_lists ? r : std::move(r));
          return false;
        });
      };
      if (one_thread)
        ql_base::parallel::serial(run);
      else
        run();
      ASSERT_EQ(order, iota(32));
      for (std::size_t i = 0; i < 32; ++i) {
        ASSERT_EQ(got[i].has_value(), want[i].has_value()) << i;
        if (!want[i]) {
          EXPECT_EQ(got[i].error(), want[i].error());
          continue;
        }
        EXPECT_EQ(got[i]->points, want[i]->points);
        EXPECT_EQ(got[i]->normals, want[i]->normals);
        EXPECT_EQ(got[i]->cell_area, want[i]->cell_area);
        EXPECT_EQ(got[i]->cell_tris, want[i]->cell_tris);
        EXPECT_EQ(got[i]->cell_tris_offsets, want[i]->cell_tris_offsets);
        EXPECT_EQ(got[i]->sensor_layout_hash, want[i]->sensor_layout_hash);
        EXPECT_EQ(got[i]->entity_hashes, want[i]->entity_hashes);
        EXPECT_EQ(got[i]->has_terrain, want[i]->has_terrain);
        ASSERT_EQ(got[i]->frames.size(), want[i]->frames.size());
        for (std::size_t f = 0; f < want[i]->frames.size(); ++f) {
          EXPECT_EQ(got[i]->frames[f].key, want[i]->frames[f].key);
          EXPECT_EQ(got[i]->frames[f].cells, want[i]->frames[f].cells);
          EXPECT_EQ(got[i]->frames[f].outline, want[i]->frames[f].outline);
        }
      }
    }
  }
}

TEST(CaptureStream, BatchStopsAndRunsSequentiallyInsideAPoolTask) {
  std::vector<std::string> docs;
  for (int k = 0; k < 8; ++k) docs.push_back(box_capture(k));
  std::vector<std::string_view> views(docs.begin(), docs.end());
  sc::CaptureSynthParams p;
  p.mode = "facades";
  p.mesh_cleaning = "auto";
  p.grid_size = 2.0;
  p.max_sensors = 100000;
  std::vector<std::size_t> seen;
  sc::batch(views, p, [&](std::size_t i, sc::CaptureResult&) {
    seen.push_back(i);
    return i == 2;
  });
  EXPECT_EQ(seen, iota(3));
  // From inside a task: same answers, on that thread.
  std::vector<std::string> outer(2), inner(2);
  ql_base::parallel::for_each_index(2, [&](std::size_t t) {
    std::string log;
    sc::batch(views, p, [&](std::size_t i, sc::CaptureResult& r) {
      log += std::to_string(i) + (r ? r->sensor_layout_hash.substr(0, 8) : r.error()) + ";";
      return false;
    });
    inner[t] = log;
  });
  EXPECT_EQ(inner[0], inner[1]);
  EXPECT_FALSE(ql_base::parallel::in_task());
}

}  // namespace
