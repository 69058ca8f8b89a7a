#include "ql_base/parallel/parallel.hpp"

#include <mimalloc.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace ql_base::parallel {

namespace detail {

void run_chunks(std::size_t n, void* ctx, void (*body)(void*, std::size_t, std::size_t)) {
  if (serial_here) {
    body(ctx, 0, n);
    return;
  }
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) noexcept {
                              body(ctx, r.begin(), r.end());
                            });
}

}  // namespace detail

std::size_t concurrency() {
  return static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
}

namespace {

// Threads blocked on the one-at-a-time lock of `release_freed` while another call runs. Each has
// collected before it blocked, so the running call counts it as arrived: a pool worker that
// calls `release_freed` inside a task can then never hold up the call it waits for.
std::mutex parked_mu;
std::condition_variable parked_cv;
std::size_t parked = 0;

}  // namespace

ReleaseReport release_freed() {
  static std::mutex one_at_a_time;
  std::unique_lock lock(one_at_a_time, std::try_to_lock);
  if (!lock.owns_lock()) {
    mi_collect(true);
    {
      std::lock_guard g(parked_mu);
      ++parked;
    }
    parked_cv.notify_all();
    lock.lock();
    std::lock_guard g(parked_mu);
    --parked;
  }

  // One task per thread that can run in the current arena (the caller's own when it is a pool
  // worker, the process-wide one otherwise): its slots, but never more threads than the pool may
  // run at once, so an arena with more slots than threads still completes. Every task holds its
  // thread until all have arrived, so each runs on a distinct thread and every thread of the
  // pool collects once; the call waits for threads busy elsewhere rather than giving up.
  const std::size_t threads = std::min(
      concurrency(),
      static_cast<std::size_t>(std::max<std::size_t>(
          1, oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism))));
  std::mutex mu;
  std::condition_variable all_arrived;
  std::vector<std::thread::id> ids;
  ids.reserve(threads);
  auto complete = [&] {
    std::lock_guard g(parked_mu);
    return ids.size() + parked >= threads;
  };
  // Isolated: while it waits, the caller runs only these tasks, never an outer task that might
  // itself call release_freed on this thread.
  oneapi::tbb::this_task_arena::isolate([&] {
    oneapi::tbb::task_group group;
    for (std::size_t s = 0; s < threads; ++s) {
      group.run([&]() noexcept {
        mi_collect(true);
        std::unique_lock g(mu);
        ids.push_back(std::this_thread::get_id());
        if (complete()) {
          all_arrived.notify_all();
          return;
        }
        // A thread that parks later (see above) also completes the round: look again now and then.
        while (!all_arrived.wait_for(g, std::chrono::milliseconds(20), complete)) {
        }
        all_arrived.notify_all();
      });
    }
    group.wait();
  });
  mi_collect(true);

  ReleaseReport report;
  for (auto id : ids)
    if (std::find(report.threads.begin(), report.threads.end(), id) == report.threads.end())
      report.threads.push_back(id);
  report.threads.push_back(std::this_thread::get_id());
  return report;
}

}  // namespace ql_base::parallel
