#include "ql_base/parallel/parallel.hpp"

#include <mimalloc.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <chrono>

namespace ql_base::parallel {

namespace detail {

void run_chunks(std::size_t n, void* ctx, void (*body)(void*, std::size_t, std::size_t)) {
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) noexcept {
                              body(ctx, r.begin(), r.end());
                            });
}

}  // namespace detail

std::size_t concurrency() {
  return static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
}

ReleaseReport release_freed() {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);

  // One task per slot of the current arena (the caller's own when it is a pool worker, the
  // process-wide one otherwise). Every task holds its thread until all have arrived, so that
  // each runs on a distinct thread and every thread of the pool collects once. An arena can
  // have more slots than the process has threads to fill them (a small CPU affinity), so a
  // task stops waiting once no thread has arrived for a while: every thread that exists has
  // arrived by then, and a thread that runs a second task only collects twice.
  using Clock = std::chrono::steady_clock;
  constexpr auto kQuiet = std::chrono::milliseconds(250);
  const std::size_t slots = concurrency();
  std::atomic<std::size_t> arrived{0};
  std::atomic<Clock::rep> last_arrival{Clock::now().time_since_epoch().count()};
  std::mutex ids_mu;
  std::vector<std::thread::id> ids;
  ids.reserve(slots);
  oneapi::tbb::task_group group;
  for (std::size_t s = 0; s < slots; ++s) {
    group.run([&]() noexcept {
      mi_collect(true);
      {
        std::lock_guard g(ids_mu);
        ids.push_back(std::this_thread::get_id());
      }
      arrived.fetch_add(1);
      last_arrival.store(Clock::now().time_since_epoch().count());
      while (arrived.load() < slots &&
             Clock::now().time_since_epoch().count() - last_arrival.load() < Clock::duration(kQuiet).count())
        std::this_thread::yield();
    });
  }
  group.wait();
  mi_collect(true);

  ReleaseReport report;
  for (auto id : ids)
    if (std::find(report.threads.begin(), report.threads.end(), id) == report.threads.end())
      report.threads.push_back(id);
  report.threads.push_back(std::this_thread::get_id());
  return report;
}

}  // namespace ql_base::parallel
