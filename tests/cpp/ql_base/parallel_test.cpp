#include "ql_base/parallel/parallel.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using ql_base::parallel::ordered_map;

auto square_unless_marked(const std::set<std::size_t>& bad) {
  return [&bad](std::size_t i) -> std::expected<std::size_t, std::string> {
    if (bad.count(i)) return std::unexpected("item " + std::to_string(i));
    return i * i;
  };
}

TEST(Parallel, ResultsComeBackInIndexOrder) {
  std::set<std::size_t> none;
  auto out = ordered_map(10000, square_unless_marked(none));
  ASSERT_TRUE(out.has_value());
  for (std::size_t i = 0; i < out->size(); ++i) ASSERT_EQ((*out)[i], i * i);
  EXPECT_TRUE(ordered_map(0, square_unless_marked(none))->empty());
}

TEST(Parallel, LowestFailingIndexIsReportedWhateverTheWorkerCount) {
  std::set<std::size_t> bad{9000, 4711, 8000, 4712};
  for (int workers : {1, 2, 8}) {
    oneapi::tbb::task_arena arena(workers);
    arena.execute([&] {
      for (int round = 0; round < 20; ++round) {
        auto out = ordered_map(10000, square_unless_marked(bad));
        ASSERT_FALSE(out.has_value());
        ASSERT_EQ(out.error(), "item 4711");
      }
    });
  }
}

TEST(Parallel, ExceptionsAreRethrownOnTheCaller) {
  auto throwing = [](std::size_t i) {
    if (i == 77 || i == 5000) throw std::runtime_error("task " + std::to_string(i));
  };
  try {
    ql_base::parallel::for_each_index(10000, throwing);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 77");
  }
}

TEST(Parallel, ReleaseFreedRunsOnEveryWorkerThenTheCaller) {
  // An arena can ask for more slots than the process has threads (a small CPU affinity):
  // then every thread there is collects, and the call still returns.
  const auto threads = oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism);
  for (std::size_t workers : {std::size_t{1}, std::size_t{2}, std::size_t{3}, threads, threads + 2}) {
    oneapi::tbb::task_arena arena(static_cast<int>(workers));
    arena.execute([&] {
      auto report = ql_base::parallel::release_freed();
      std::set<std::thread::id> distinct(report.threads.begin(), report.threads.end() - 1);
      EXPECT_EQ(distinct.size(), report.threads.size() - 1);
      EXPECT_EQ(distinct.size(), std::min(workers, threads));
      EXPECT_EQ(report.threads.back(), std::this_thread::get_id());
    });
  }
}

TEST(Parallel, ReleaseFreedWaitsForWorkersBusyInAnotherThreadsLoop) {
  // Another host thread keeps every worker busy well past any quiet period; the call must wait
  // for them instead of returning with the few threads that happened to be free.
  const std::size_t threads = ql_base::parallel::concurrency();
  std::atomic<bool> started{false};
  std::thread busy([&] {
    ql_base::parallel::for_each_index(threads * 4, [&](std::size_t) {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto report = ql_base::parallel::release_freed();
  busy.join();
  std::set<std::thread::id> distinct(report.threads.begin(), report.threads.end() - 1);
  EXPECT_EQ(distinct.size(), report.threads.size() - 1);
  EXPECT_EQ(distinct.size(), threads);
  EXPECT_EQ(report.threads.back(), std::this_thread::get_id());
}

TEST(Parallel, ReleaseFreedCalledInsidePoolTasksCompletes) {
  // Workers that call it while another call runs wait their turn without holding that call up.
  ql_base::parallel::for_each_index(64, [](std::size_t) { (void)ql_base::parallel::release_freed(); });
  SUCCEED();
}

TEST(Parallel, ReleaseFreedFromTwoHostThreadsReachesEveryWorkerEachTime) {
  // A host thread waiting for its turn holds no worker, so it must not stand in for one: every
  // round still collects on as many distinct threads as the pool runs.
  const std::size_t threads = ql_base::parallel::concurrency();
  auto rounds = [&] {
    for (int i = 0; i < 40; ++i) {
      auto report = ql_base::parallel::release_freed();
      std::set<std::thread::id> distinct(report.threads.begin(), report.threads.end() - 1);
      EXPECT_EQ(distinct.size(), threads);
    }
  };
  std::thread other(rounds);
  rounds();
  other.join();
}

}  // namespace


namespace {

TEST(Parallel, WorkersRunAsManyTasksAtOnceAsThePoolHasThreadsAndNoneOnTheSpawner) {
  // Every task waits until all of them run at once: that completes only if the group has as many
  // threads as the pool's size while the spawner merely sleeps. A bound on the wait keeps a
  // broken pool from hanging the suite.
  const std::size_t threads = ql_base::parallel::concurrency();
  const auto spawner = std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
  bool all_at_once = true;
  std::set<std::thread::id> ran_on;
  ql_base::parallel::Workers workers;
  {
    ql_base::parallel::TaskGroup group(workers);
    for (std::size_t k = 0; k < threads; ++k) {
      group.spawn([&] {
        std::unique_lock lock(mu);
        ran_on.insert(std::this_thread::get_id());
        EXPECT_TRUE(ql_base::parallel::in_task());
        if (++running == threads) cv.notify_all();
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return running == threads; })) all_at_once = false;
      });
    }
    group.wait();
  }
  EXPECT_TRUE(all_at_once);
  EXPECT_EQ(ran_on.size(), threads);
  EXPECT_EQ(ran_on.count(spawner), 0u);
  // Every thread that ran a task is reached by the release, each once, then the caller.
  const auto report = workers.release_freed();
  ASSERT_FALSE(report.threads.empty());
  EXPECT_EQ(report.threads.back(), spawner);
  const std::set<std::thread::id> released(report.threads.begin(), report.threads.end() - 1);
  EXPECT_EQ(released.size(), report.threads.size() - 1);
  for (const auto& id : ran_on) EXPECT_EQ(released.count(id), 1u);
}

TEST(Parallel, WorkersGroupRethrowsAnEscapedExceptionAfterEveryTaskEnded) {
  ql_base::parallel::Workers workers;
  std::atomic<int> ended{0};
  ql_base::parallel::TaskGroup group(workers);
  for (int k = 0; k < 16; ++k) {
    group.spawn([&, k] {
      std::this_thread::sleep_for(std::chrono::milliseconds(k % 4));
      ++ended;
      if (k == 5) throw std::runtime_error("task 5");
    });
  }
  try {
    group.wait();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 5");
  }
  EXPECT_EQ(ended.load(), 16);
  // Parallel loops inside such tasks run on the same workers and still complete.
  std::atomic<std::size_t> sum{0};
  ql_base::parallel::TaskGroup loops(workers);
  loops.spawn([&] { ql_base::parallel::for_each_index(1000, [&](std::size_t i) { sum += i; }); });
  loops.wait();
  EXPECT_EQ(sum.load(), 999u * 1000u / 2u);
}

TEST(Parallel, ReleaseFreedOfWorkersAndOfThePoolTakeTurns) {
  // Rounds on the pool and on a workers' arena at once share the pool's threads: they must run
  // one after the other, never each holding half of the threads the other waits for.
  ql_base::parallel::Workers workers;
  std::thread other([] {
    for (int i = 0; i < 30; ++i) (void)ql_base::parallel::release_freed();
  });
  for (int i = 0; i < 30; ++i) (void)workers.release_freed();
  other.join();
  SUCCEED();
}

TEST(Parallel, ResizeZeroedKeepsTheCellsAndZeroesTheNewOnes) {
  // Small and large growth, from empty and from a list with cells, on the pool and in `serial`.
  for (const bool serial : {false, true}) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1000}, std::size_t{3} << 20, (std::size_t{3} << 20) + 7}) {
      std::vector<std::uint16_t> fresh;
      std::vector<std::uint16_t> kept(5000, 0xBEEF);
      const auto grow = [&] {
        ql_base::parallel::resize_zeroed(fresh, n);
        ql_base::parallel::resize_zeroed(kept, 5000 + n);
      };
      if (serial) ql_base::parallel::serial(grow); else grow();
      ASSERT_EQ(fresh.size(), n);
      EXPECT_EQ(std::count(fresh.begin(), fresh.end(), std::uint16_t{0}), static_cast<std::ptrdiff_t>(n));
      ASSERT_EQ(kept.size(), 5000 + n);
      EXPECT_EQ(std::count(kept.begin(), kept.begin() + 5000, std::uint16_t{0xBEEF}), 5000);
      EXPECT_EQ(std::count(kept.begin() + 5000, kept.end(), std::uint16_t{0}), static_cast<std::ptrdiff_t>(n));
    }
  }
}

TEST(Parallel, SerialRunsEveryLoopOnTheCallingThreadInOrder) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::size_t> seen;
  std::set<std::thread::id> threads;
  const int answer = ql_base::parallel::serial([&] {
    ql_base::parallel::for_each_index(50000, [&](std::size_t i) {
      seen.push_back(i);  // unsynchronised on purpose: only one thread may run here
      threads.insert(std::this_thread::get_id());
    });
    auto mapped = ordered_map(3, [](std::size_t i) -> std::expected<std::size_t, std::string> {
      if (i == 1) return std::unexpected(std::string("one"));
      return i;
    });
    EXPECT_EQ(mapped.error(), "one");
    return 42;
  });
  EXPECT_EQ(answer, 42);
  ASSERT_EQ(seen.size(), 50000u);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(threads, std::set<std::thread::id>{caller});
  // The scope ends with the call: loops go back to the pool.
  std::atomic<std::size_t> count{0};
  ql_base::parallel::for_each_index(1000, [&](std::size_t) { ++count; });
  EXPECT_EQ(count.load(), 1000u);
}

}  // namespace

namespace {

// Every chunk of a wide loop asks for a value whose making runs a parallel loop itself: the
// waiters (pool threads inside the outer loop) must help, not block the maker's chunks.
TEST(Parallel, PopulateAndPrefaultKeepWhatTheBufferHolds) {
  // Mapping the pages ahead (or asking for large ones) must never change a byte, whether the
  // range starts and ends inside a page or the buffer is too small to be worth it, and the
  // buffer stays writable after.
  for (auto map : {&ql_base::parallel::populate, &ql_base::parallel::prefault, &ql_base::parallel::large_pages}) {
    for (std::size_t size : {std::size_t{1000}, (std::size_t{5} << 20) + 123}) {
      std::vector<unsigned char> buffer(size + 7);
      for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 131 + 7);
      map(buffer.data() + 3, size);
      for (std::size_t i = 0; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], static_cast<unsigned char>(i * 131 + 7)) << size << " at " << i;
      buffer[size] = 1;
      EXPECT_EQ(buffer[size], 1);
    }
  }
}

TEST(SharedOnce, WaitersInsidePoolTasksHelpTheMakerAndSeeOneValue) {
  for (int round = 0; round < 20; ++round) {
    ql_base::parallel::SharedOnce<std::vector<std::uint64_t>> cell;
    std::atomic<int> made{0};
    std::vector<std::uint64_t> seen(512);
    ql_base::parallel::for_each_index(seen.size(), [&](std::size_t i) {
      const auto& v = cell.get_or_init([&] {
        ++made;
        std::vector<std::uint64_t> squares(4096);
        ql_base::parallel::for_each_index(squares.size(), [&](std::size_t k) { squares[k] = k * k; });
        return squares;
      });
      seen[i] = v[i % v.size()] + v.size();
    });
    EXPECT_EQ(made.load(), 1);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i * i + 4096);
  }
}

TEST(SharedOnce, AFailedMakingLeavesTheCellEmptyForTheNextCaller) {
  ql_base::parallel::SharedOnce<int> cell;
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(cell.get_or_init([] { return 7; }), 7);
  EXPECT_EQ(cell.get_or_init([] { return 8; }), 7);
}

}  // namespace
