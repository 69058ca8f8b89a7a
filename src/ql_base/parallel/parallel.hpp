// Data parallelism on the one process-wide work-stealing pool (oneTBB underneath).
//
// Guarantees every caller relies on:
// - results are gathered by index, so output never depends on the number of workers;
// - `ordered_map` reports the failure of the lowest failing index, whatever the schedule;
// - no C++ exception crosses a task boundary (the pool's runtime would abort the process):
//   an exception thrown by a task is caught inside it and rethrown on the calling thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace ql_base::parallel {

namespace detail {
// Set while the calling thread runs inside `serial`.
inline thread_local bool serial_here = false;

// Runs body(begin, end) over [0, n) in chunks on the shared pool, or in one piece on the calling
// thread inside `serial`. `body` must not throw.
void run_chunks(std::size_t n, void* ctx, void (*body)(void*, std::size_t, std::size_t));

// Keeps the exception of the lowest index that threw.
class FirstException {
 public:
  void record(std::size_t index, std::exception_ptr e) {
    std::lock_guard lock(mu_);
    if (!ptr_ || index < index_) {
      ptr_ = std::move(e);
      index_ = index;
    }
  }
  void rethrow_if_any() {
    if (ptr_) std::rethrow_exception(ptr_);
  }

 private:
  std::mutex mu_;
  std::exception_ptr ptr_;
  std::size_t index_ = 0;
};
// A once-flag whose waiters help: see `SharedOnce`.
struct OnceFlag;
struct OnceFlagDelete {
  void operator()(OnceFlag* flag) const noexcept;
};
std::unique_ptr<OnceFlag, OnceFlagDelete> new_once_flag();
// Runs make(ctx) once for the flag; callers that arrive meanwhile join its parallel loops and
// return when it finished. A `make` that throws leaves the flag unset and rethrows to its caller.
void call_once(OnceFlag& flag, void* ctx, void (*make)(void*));
}  // namespace detail

// Calls f(i) for every i in [0, n) on the pool and waits for all of them.
template <class F>
void for_each_index(std::size_t n, F&& f) {
  if (n == 0) return;
  using Fn = std::remove_reference_t<F>;
  struct Ctx {
    Fn* f;
    detail::FirstException err;
  } ctx{&f, {}};
  detail::run_chunks(n, &ctx, [](void* p, std::size_t b, std::size_t e) {
    auto& c = *static_cast<Ctx*>(p);
    for (std::size_t i = b; i < e; ++i) {
      try {
        (*c.f)(i);
      } catch (...) {
        c.err.record(i, std::current_exception());
      }
    }
  });
  ctx.err.rethrow_if_any();
}

// Maps f over [0, n): f(i) returns std::expected<R, E>. The results come back in index order;
// on failure, the error of the lowest failing index is returned. Items above a known failure
// may be skipped, never items below it.
template <class F>
auto ordered_map(std::size_t n, F&& f) {
  using Ret = std::invoke_result_t<F&, std::size_t>;
  using R = typename Ret::value_type;
  using E = typename Ret::error_type;
  std::vector<std::optional<Ret>> slots(n);  // written by distinct tasks, read after all finish
  std::atomic<std::size_t> first_failure{n};
  for_each_index(n, [&](std::size_t i) {
    if (i > first_failure.load(std::memory_order_relaxed)) return;
    // f(i)'s result is moved into the slot and the emptied temporary destroyed. GCC 12 at -O3
    // merges the destructor's branches for a value and for an error that keeps its text in a
    // short buffer inside the temporary, and reports the value's delete as freeing that buffer
    // (-Wfree-nonheap-object): no branch frees memory the value does not own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
    slots[i].emplace(f(i));
#pragma GCC diagnostic pop
    if (!slots[i]->has_value()) {
      std::size_t cur = first_failure.load(std::memory_order_relaxed);
      while (i < cur && !first_failure.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
      }
    }
  });
  std::size_t fail = first_failure.load();
  if (fail < n) return std::expected<std::vector<R>, E>(std::unexpect, std::move(slots[fail]->error()));
  std::vector<R> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(**s));
  return std::expected<std::vector<R>, E>(std::move(out));
}

// Calls f() on the calling thread with every parallel loop it starts run there too, in index
// order: for calls that must start no worker thread (the pool starts its workers on first use).
// Results are the same as on the pool, since they never depend on the schedule.
template <class F>
decltype(auto) serial(F&& f) {
  struct Scope {
    bool outer = detail::serial_here;
    Scope() { detail::serial_here = true; }
    ~Scope() { detail::serial_here = outer; }
  } scope;
  return std::forward<F>(f)();
}

// A value made at most once, by the first thread that asks for it. A thread that asks while it is
// being made joins the parallel loops of its making instead of blocking, so the maker may use the
// pool even when every other pool thread is waiting for the value, and nested pool work never
// deadlocks on it (the maker, while it waits for its own loops, runs only their chunks, never a
// task that would ask for the value again). When making throws, the cell stays empty for the
// next caller and the exception reaches the thread that made it.
//
//   SharedOnce<VoxelGrid> grid;
//   const VoxelGrid& g = grid.get_or_init([&] { return VoxelGrid::build(triangles); });
template <class T>
class SharedOnce {
 public:
  SharedOnce() : flag_(detail::new_once_flag()) {}
  SharedOnce(const SharedOnce&) = delete;
  SharedOnce& operator=(const SharedOnce&) = delete;

  template <class F>
  const T& get_or_init(F&& make) {
    if (ready_.load(std::memory_order_acquire)) return *value_;
    using Fn = std::remove_reference_t<F>;
    struct Ctx {
      SharedOnce* self;
      Fn* make;
    } ctx{this, &make};
    detail::call_once(*flag_, &ctx, [](void* p) {
      auto& c = *static_cast<Ctx*>(p);
      c.self->value_.emplace((*c.make)());
      c.self->ready_.store(true, std::memory_order_release);
    });
    return *value_;
  }

 private:
  std::unique_ptr<detail::OnceFlag, detail::OnceFlagDelete> flag_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

// Maps the pages of a fresh buffer before it is written, in pieces on the pool: a system call
// per piece instead of a fault per page, on several threads at once (the first touch of a page
// is the cost of filling a large new buffer). Small buffers are left alone; best effort (a
// kernel without the request leaves the pages to fault in as they are written).
void prefault(void* data, std::size_t size) noexcept;

// Asks for large pages over the whole 2 MiB pieces of [data, data + size), mapping nothing: a
// buffer written from its start, whose final length is not known, then takes a fault per 2 MiB
// as it is written instead of one per page, and only what is written is ever mapped. Small
// buffers are left alone; best effort.
void large_pages(void* data, std::size_t size) noexcept;

// `prefault` with the machine's ordinary pages. Where large pages are expensive to come by (each
// one zeroed at once, often on memory the host must first back), this is the cheaper form: the
// pages still come in one system call per piece, on several threads, with no fault per page.
void populate(void* data, std::size_t size) noexcept;

namespace detail {
// Lists of this many new bytes on are first touched on the pool by `resize_zeroed`.
inline constexpr std::size_t kTouchOnPool = std::size_t{1} << 20;
// Writes zeros over [data, data + size) in pieces on the pool.
void zero_on_pool(void* data, std::size_t size) noexcept;
}  // namespace detail

// Resizes `list` to `n` elements, the new ones zero, for a list whose cells are then written on
// the pool. When that takes fresh memory of a megabyte or more, its pages are first touched on the
// pool, in pieces: the fault of each fresh page, not the zeroing, is the cost, and the calling
// thread would otherwise take every fault alone.
template <class T>
void resize_zeroed(std::vector<T>& list, std::size_t n) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);
  if (n > list.capacity() && (n - list.size()) * sizeof(T) >= detail::kTouchOnPool) {
    list.reserve(n);
    detail::zero_on_pool(list.data() + list.size(), (n - list.size()) * sizeof(T));
  }
  list.resize(n);
}

// Number of threads the pool runs tasks on (workers plus the calling thread's slot).
std::size_t concurrency();

// Whether the calling thread is running a task of the pool (a chunk of a parallel loop or a
// task of a TaskGroup). Such a thread must not block waiting for other tasks of the pool: if
// every worker did, nobody would be left to run them.
bool in_task() noexcept;

// Whether the calling thread runs inside `serial` (its parallel work stays on this thread).
inline bool serial_active() noexcept { return detail::serial_here; }

struct ReleaseReport;

// The threads for a spawner that, while its tasks run, only sleeps on answers of its own and so
// never runs one: as many workers as the pool has threads (the pool's usual size counts a slot for
// the calling thread, which would stay idle), in an arena of their own that keeps no slot for the
// spawner. While one lives the pool may start one worker more than usual. Outlives every
// `TaskGroup` on it. A scope that frees memory its tasks made calls its `release_freed` after
// that: the one thread beyond the pool's usual size sleeps outside every later plain release.
class Workers {
 public:
  Workers();
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // `release_freed` for every thread these workers may be, then the caller. Call it with no task
  // of theirs running.
  ReleaseReport release_freed() noexcept;

 private:
  friend class TaskGroup;
  struct Impl;
  Impl* impl_;
};

// A scope of tasks on the shared pool: `spawn` starts one, `wait` (and the destructor) waits for
// every task spawned so far. The spawning thread does not run tasks until it waits, and on
// `Workers` never. A task must report its own failures; an exception that still escapes one is
// caught at the task boundary (never crossing it) and rethrown by `wait`.
class TaskGroup {
 public:
  TaskGroup();
  explicit TaskGroup(Workers& workers);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(std::function<void()> task);
  void wait();

 private:
  struct Impl;
  Impl* impl_;
};

// What `release_freed` did: the distinct threads that returned their freed memory.
struct ReleaseReport {
  std::vector<std::thread::id> threads;  // every pool thread (once each), then the caller
};

// Asks every thread of the pool, then the caller, to return freed allocator pages to the
// operating system. Waits for all of them; serialised process-wide, so two callers cannot
// deadlock each other. Results of other work are never changed by it. Never throws: with memory
// gone so far that the round cannot be set up, only the caller returns its pages (an empty report).
ReleaseReport release_freed() noexcept;

}  // namespace ql_base::parallel
