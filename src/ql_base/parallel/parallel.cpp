#include "ql_base/parallel/parallel.hpp"

#include "ql_base/alloc/alloc.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/collaborative_call_once.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ql_base::parallel {

namespace detail {

namespace {
thread_local std::size_t task_depth = 0;

// The pool's runtime is not instrumented, so under ThreadSanitizer the hand-over of work to a
// task and of its results back is announced by hand: what the spawner wrote before a task starts
// is visible to the task, and what a task wrote is visible after the wait.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
// One token for every hand-over: a task reads its own closure before it could name anything else.
inline char token;
inline void handed_over(void*) { __tsan_release(&token); }
inline void taken_over(void*) { __tsan_acquire(&token); }
#else
inline void handed_over(void*) {}
inline void taken_over(void*) {}
#endif

struct InTask {
  InTask() noexcept { ++task_depth; }
  ~InTask() { --task_depth; }
};

// The task `hand_to_arena` enqueues.
struct ArenaCall {
  void (*run)(void*);
  void* arg;
  void operator()() const noexcept { run(arg); }
};

// Enqueues run(arg) on `arena`, the spawner not entering it; what `arg` points to is announced with
// `handed_over` before and `taken_over` in `run`. The pool's own record of the task is made here
// and handed over inside the pool, where the thread checker cannot see it: its reports that
// involve this function are that hand-over.
[[gnu::noinline]] void hand_to_arena(oneapi::tbb::task_arena& arena, void (*run)(void*), void* arg) {
  arena.enqueue(ArenaCall{run, arg});
}
}  // namespace

void run_chunks(std::size_t n, void* ctx, void (*body)(void*, std::size_t, std::size_t)) {
  if (serial_here) {
    body(ctx, 0, n);
    return;
  }
  handed_over(ctx);
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) noexcept {
                              InTask here;
                              taken_over(ctx);
                              body(ctx, r.begin(), r.end());
                              handed_over(ctx);
                            });
  taken_over(ctx);
}

struct OnceFlag {
  oneapi::tbb::collaborative_once_flag flag;
};

void OnceFlagDelete::operator()(OnceFlag* flag) const noexcept { delete flag; }

std::unique_ptr<OnceFlag, OnceFlagDelete> new_once_flag() {
  return std::unique_ptr<OnceFlag, OnceFlagDelete>(new OnceFlag);
}

void call_once(OnceFlag& flag, void* ctx, void (*make)(void*)) {
  oneapi::tbb::collaborative_call_once(flag.flag, [&] { make(ctx); });
}

}  // namespace detail

bool in_task() noexcept { return detail::task_depth > 0; }

namespace {

// Maps [data, data + size) rounded inward to whole pages, in 2 MiB pieces on the pool, asking
// first for large pages when `large` is set.
void map_pages(void* data, std::size_t size, bool large) noexcept {
  constexpr std::size_t kPiece = std::size_t{1} << 21;
  if (size < kPiece) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (hi <= lo) return;
  // Large pages where the kernel offers them on request: a fault per 2 MiB instead of per page,
  // and fewer TLB misses for the writes that follow. Pieces are whole large pages.
  if (large) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
  struct Range {
    std::uintptr_t base, lo, hi;
  } range{lo & ~(kPiece - 1), lo, hi};
  detail::run_chunks((hi - range.base + kPiece - 1) / kPiece, &range, [](void* p, std::size_t b, std::size_t e) {
    const auto& r = *static_cast<const Range*>(p);
    const std::uintptr_t a = std::max<std::uintptr_t>(r.lo, r.base + b * kPiece);
    const std::uintptr_t z = std::min<std::uintptr_t>(r.hi, r.base + e * kPiece);
    (void)madvise(reinterpret_cast<void*>(a), z - a, MADV_POPULATE_WRITE);
  });
}

}  // namespace

void prefault(void* data, std::size_t size) noexcept { map_pages(data, size, true); }

void large_pages(void* data, std::size_t size) noexcept {
  constexpr std::uintptr_t kLarge = std::uintptr_t{1} << 21;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t lo = (at + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t hi = (at + size) & ~(kLarge - 1);
  if (size < kLarge || hi <= lo) return;
  (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

void detail::zero_on_pool(void* data, std::size_t size) noexcept {
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  struct Room {
    unsigned char* at;
    std::size_t size;
  } room{static_cast<unsigned char*>(data), size};
  run_chunks((size + kPiece - 1) / kPiece, &room, [](void* p, std::size_t b, std::size_t e) {
    const auto& r = *static_cast<const Room*>(p);
    const std::size_t from = b * kPiece;
    std::memset(r.at + from, 0, std::min(r.size, e * kPiece) - from);
  });
}

void populate(void* data, std::size_t size) noexcept { map_pages(data, size, false); }

namespace {
ReleaseReport release_round(oneapi::tbb::task_arena* arena);
}  // namespace

struct Workers::Impl {
  Impl()
      : room(oneapi::tbb::global_control::max_allowed_parallelism, concurrency() + 1),
        arena(static_cast<int>(concurrency()), 0) {}
  oneapi::tbb::global_control room;  // one worker more than the pool's usual size
  oneapi::tbb::task_arena arena;     // destroyed first
};

Workers::Workers() : impl_(new Impl) {}
Workers::~Workers() { delete impl_; }
ReleaseReport Workers::release_freed() noexcept {
  try {
    return release_round(&impl_->arena);
  } catch (...) {
    alloc::collect();
    return {};
  }
}

struct TaskGroup::Impl {
  // A task on `Workers`.
  struct Job {
    Impl* impl;
    std::size_t index;
    std::function<void()> task;

    static void run(Job* job) noexcept {
      detail::InTask here;
      detail::taken_over(job->impl);
      Impl* owner = job->impl;
      const std::size_t at = job->index;
      try {
        std::unique_ptr<Job> done(job);
        done->task();
      } catch (...) {
        owner->error.record(at, std::current_exception());
      }
      detail::handed_over(owner);
      std::lock_guard lock(owner->mu);
      if (--owner->pending == 0) owner->ended.notify_all();
    }
  };

  oneapi::tbb::task_group group;
  // On `Workers`: tasks go to their arena, which the spawner never enters, and are counted here.
  oneapi::tbb::task_arena* arena = nullptr;
  std::mutex mu;
  std::condition_variable ended;
  std::size_t pending = 0;

  detail::FirstException error;
  std::size_t spawned = 0;

  void await() {
    if (arena) {
      std::unique_lock lock(mu);
      ended.wait(lock, [&] { return pending == 0; });
    } else {
      group.wait();
    }
    detail::taken_over(this);
  }
};

TaskGroup::TaskGroup() : impl_(new Impl) {}

TaskGroup::TaskGroup(Workers& workers) : impl_(new Impl) { impl_->arena = &workers.impl_->arena; }

TaskGroup::~TaskGroup() {
  impl_->await();
  delete impl_;
}

void TaskGroup::spawn(std::function<void()> task) {
  const std::size_t index = impl_->spawned++;
  Impl* impl = impl_;
  if (impl->arena) {
    // The task lives in a job made before the pool sees it, and goes before the task counts as
    // ended, so nothing of it outlives the wait.
    auto* job = new Impl::Job{impl, index, std::move(task)};
    {
      std::lock_guard lock(impl->mu);
      ++impl->pending;
    }
    detail::handed_over(impl);
    try {
      detail::hand_to_arena(*impl->arena, [](void* j) { Impl::Job::run(static_cast<Impl::Job*>(j)); }, job);
    } catch (...) {
      delete job;
      std::lock_guard lock(impl->mu);
      --impl->pending;
      throw;
    }
    return;
  }
  // Made first and handed over after, so that everything the task will read was written before
  // the hand-over.
  auto handle = impl_->group.defer([impl, index, task = std::move(task)]() noexcept {
    detail::InTask here;
    detail::taken_over(impl);
    try {
      task();
    } catch (...) {
      impl->error.record(index, std::current_exception());
    }
    detail::handed_over(impl);
  });
  detail::handed_over(impl);
  // Enqueued, not spawned: the spawner goes on to wait for answers without running tasks, so the
  // tasks must not sit in its own queue waiting for a thief; enqueued tasks go to the workers.
  oneapi::tbb::this_task_arena::enqueue(std::move(handle));
}

void TaskGroup::wait() {
  impl_->await();
  impl_->error.rethrow_if_any();
}

std::size_t concurrency() {
  return static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
}

namespace {

// Pool threads known to have collected for the round that is running: its own arrivals, plus
// pool threads blocked on the one-at-a-time lock of `release_freed` while another call runs
// (each collected before it blocked). Counting the latter lets a task that calls `release_freed`
// never hold up the call it waits for. One futex word: a round's tasks sleep on it and are woken
// once, by the change that completes the round.
std::atomic<std::uint32_t> present{0};

}  // namespace

namespace {

// One round of `release_freed`: in the calling thread's arena (`arena` null: one task per thread
// that can run there, the caller's slot included), or in `arena`, which the caller does not enter
// (one task per worker it can hold).
ReleaseReport release_round(oneapi::tbb::task_arena* arena) {
  static std::mutex one_at_a_time;
  // A pool thread that waits here, or below for a round in another arena, holds up nobody's
  // round: it collected first and counts as present.
  const bool worker = in_task();
  std::unique_lock lock(one_at_a_time, std::try_to_lock);
  if (!lock.owns_lock()) {
    alloc::collect();
    // Only a pool thread holds up a round by blocking here; another host thread is no worker.
    if (worker) {
      present.fetch_add(1, std::memory_order_acq_rel);
      present.notify_all();
    }
    lock.lock();
    if (worker) present.fetch_sub(1, std::memory_order_acq_rel);
  }

  // Its slots, but never more threads than the pool may run at once, so an arena with more slots
  // than threads still completes. Every task holds its thread until all have arrived, so each
  // runs on a distinct thread and every thread of the pool collects once; the call waits for
  // threads busy elsewhere rather than giving up.
  const auto allowed = static_cast<std::size_t>(std::max<std::size_t>(
      1, oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism)));
  const std::size_t threads =
      arena ? std::min(static_cast<std::size_t>(std::max(1, arena->max_concurrency())), std::max<std::size_t>(allowed - 1, 1))
            : std::min(concurrency(), allowed);
  const auto needed = static_cast<std::uint32_t>(threads);
  std::vector<std::thread::id> ids(threads);
  std::atomic<std::size_t> arrived{0};
  auto collect = [&]() noexcept {
    detail::taken_over(&ids);
    alloc::collect();
    ids[arrived.fetch_add(1, std::memory_order_relaxed)] = std::this_thread::get_id();
    if (present.fetch_add(1, std::memory_order_acq_rel) + 1 >= needed) present.notify_all();
    // Sleeps until the round is complete; nothing lowers the count before every task returned.
    for (auto seen = present.load(std::memory_order_acquire); seen < needed;
         seen = present.load(std::memory_order_acquire))
      present.wait(seen, std::memory_order_acquire);
    detail::handed_over(&ids);
  };
  // When the pool cannot take every task (its queues need memory that has run out), the tasks
  // already handed out would wait for the others for ever: the count is raised past the round's
  // size so that they return, and lowered again once they have.
  bool abandoned = false;
  auto abandon = [&]() noexcept {
    abandoned = true;
    present.fetch_add(needed, std::memory_order_acq_rel);
    present.notify_all();
  };
  if (arena) {
    if (worker) present.fetch_add(1, std::memory_order_acq_rel);
    struct Round {
      decltype(collect)& each;
      std::size_t threads;
      std::mutex mu{};
      std::condition_variable cv{};
      std::size_t left = 0;
    } round{collect, threads};
    detail::handed_over(&ids);
    std::size_t handed = 0;
    try {
      for (; handed < threads; ++handed) {
        detail::hand_to_arena(
            *arena,
            [](void* p) {
              detail::taken_over(p);
              auto& r = *static_cast<Round*>(p);
              r.each();
              std::lock_guard done(r.mu);
              if (++r.left == r.threads) r.cv.notify_all();
            },
            &round);
      }
    } catch (...) {
      abandon();
      std::lock_guard lock(round.mu);
      round.threads = handed;
    }
    {
      std::unique_lock wait(round.mu);
      round.cv.wait(wait, [&] { return round.left == round.threads; });
    }
    if (worker) present.fetch_sub(1, std::memory_order_acq_rel);
  } else {
    // Isolated: while it waits, the caller runs only these tasks, never an outer task that might
    // itself call release_freed on this thread.
    oneapi::tbb::this_task_arena::isolate([&] {
      oneapi::tbb::task_group group;
      std::vector<oneapi::tbb::task_handle> tasks;
      tasks.reserve(threads);
      // Every task is made before any runs: a failure to make one leaves nothing waiting.
      for (std::size_t s = 0; s < threads; ++s) tasks.push_back(group.defer(collect));
      detail::handed_over(&ids);
      try {
        for (auto& t : tasks) group.run(std::move(t));
      } catch (...) {
        abandon();
      }
      group.wait();
    });
  }
  detail::taken_over(&ids);
  present.fetch_sub(static_cast<std::uint32_t>(arrived.load(std::memory_order_relaxed)) + (abandoned ? needed : 0),
                    std::memory_order_acq_rel);
  alloc::collect();

  ReleaseReport report;
  for (auto id : ids)
    if (std::find(report.threads.begin(), report.threads.end(), id) == report.threads.end())
      report.threads.push_back(id);
  report.threads.push_back(std::this_thread::get_id());
  return report;
}

}  // namespace

ReleaseReport release_freed() noexcept {
  // Runs where nothing may throw (at the end of every call of the module): when memory has run
  // out so far that the round cannot be set up, the caller alone gives its pages back.
  try {
    return release_round(nullptr);
  } catch (...) {
    alloc::collect();
    return {};
  }
}

}  // namespace ql_base::parallel
