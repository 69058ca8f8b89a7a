// An ordered parallel stream of per-document results: documents run in tasks of one or two on the
// shared pool, answers come back over an unbounded channel in any order, and the calling thread
// hands them to its callback strictly in document order. A memory budget bounds the results that
// are being made or wait for an earlier document, estimated from the documents' lengths by the
// largest ratio of result bytes to document bytes seen so far. A running task also holds the
// working copy of the document it is on (a synthesis keeps the lists its result is copied from
// until the copy is done), so a launch reserves that too: one more estimate, of its largest
// document, released with the task's last answer. Working lists that a caller keeps between
// documents for reuse count beside them. Generic over the task body, so the scheduling can be
// tested with fake results.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ql_base/parallel/parallel.hpp"

namespace ql_simprep::surface_capture_stream {

inline constexpr std::uint64_t kPairBytes = 4194304;       // documents paired up to 4 MiB together
inline constexpr std::uint64_t kBudgetPerThread = 25165824;  // 24 MiB of results per pool thread
inline constexpr std::uint64_t kStartFactor = 12;            // result bytes per document byte, at first

struct Range {
  std::size_t start;
  std::size_t end;
  friend bool operator==(const Range&, const Range&) = default;
};

// Greedy pairs from the front: a document joins its successor when both fit in kPairBytes.
std::vector<Range> plan(std::span<const std::uint64_t> lengths);
// max(t, 1) x 24 MiB, none when that overflows.
std::optional<std::uint64_t> budget(std::size_t threads);

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// What a test may watch: every launch, with the in-flight and kept bytes before it and the task's
// cost (its documents' estimates plus the working copy of the largest).
struct Hooks {
  std::function<void(std::uint64_t in_flight_before, std::uint64_t kept_before, std::uint64_t cost,
                     std::optional<std::uint64_t> budget)>
      launched;
};

// Runs every document of `lengths` through `body` and calls `deliver(i, result)` on the calling
// thread for i = 0, 1, ... until it answers stop. `body(x, y, emit)` runs documents [x, y) in
// order on a pool thread, calling `emit(i, result)` after each; emit answers whether to stop.
// `measure(result)` gives a success's bytes, or none for a failure. `kept(tasks)`, when given, is
// what the call keeps for reuse between documents with `tasks` tasks in flight (working lists
// that outlive the document they served); it counts against the budget beside the bytes in
// flight. The tasks run on `workers` when given (the calling thread only waits for answers, so
// all of the pool's threads can run tasks), else on the shared pool. Returns only after every task
// it started has ended; a task's escaping exception is rethrown here after that.
template <class R>
void stream_parallel(std::span<const std::uint64_t> lengths, std::size_t threads,
                     const std::function<void(std::size_t, std::size_t, const std::function<bool(std::size_t, R)>&)>& body,
                     const std::function<std::optional<std::uint64_t>(const R&)>& measure,
                     const std::function<bool(std::size_t, R)>& deliver, const Hooks* hooks = nullptr,
                     const std::function<std::uint64_t(std::size_t)>& kept = {},
                     ql_base::parallel::Workers* workers = nullptr) {
  const std::size_t n = lengths.size();
  if (n == 0) return;
  std::vector<Range> ranges = plan(lengths);
  const std::optional<std::uint64_t> limit = budget(threads);
  const std::size_t tasks_calibrated = 2 * std::max<std::size_t>(threads, 1);

  // The channel: answers queue up; ends and failures are counters, so reporting them never
  // allocates and a task can always report how it ended.
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::size_t, R>> answers;
    std::size_t ended = 0;
    std::exception_ptr failure;
  } channel;
  std::atomic<bool> stop{false};

  std::size_t next_range = 0, tasks_in_flight = 0, next_deliver = 0;
  bool calibrated = false;
  std::uint64_t factor = kStartFactor, in_flight = 0;
  std::vector<std::uint64_t> reserved(n, 0);  // a document's result estimate, until its answer
  std::vector<std::uint64_t> working(n, 0);   // a task's working copy, on its last document
  std::map<std::size_t, std::pair<R, std::uint64_t>> reorder;

  std::optional<ql_base::parallel::TaskGroup> tasks;
  if (workers)
    tasks.emplace(*workers);
  else
    tasks.emplace();
  ql_base::parallel::TaskGroup& group = *tasks;
  // Whatever ends the call, the tasks are told to stop and waited for before the state they
  // share goes away.
  struct Finish {
    std::atomic<bool>& stop;
    ql_base::parallel::TaskGroup& group;
    ~Finish() {
      stop.store(true, std::memory_order_release);
      try {
        group.wait();
      } catch (...) {
      }
    }
  } finish{stop, group};

  auto cost_of = [&](std::size_t d) { return saturating_mul(factor, lengths[d]); };
  auto spawn = [&](std::size_t x, std::size_t y) {
    group.spawn([&, x, y] {
      try {
        body(x, y, [&](std::size_t i, R result) {
          {
            std::lock_guard lock(channel.mu);
            channel.answers.emplace_back(i, std::move(result));
          }
          channel.cv.notify_one();
          return stop.load(std::memory_order_acquire);
        });
        std::lock_guard lock(channel.mu);
        ++channel.ended;
      } catch (...) {
        std::lock_guard lock(channel.mu);
        if (!channel.failure) channel.failure = std::current_exception();
        ++channel.ended;
      }
      channel.cv.notify_one();
    });
  };

  std::size_t ended_seen = 0;
  while (next_deliver < n) {
    // Launch.
    while (next_range < ranges.size() && tasks_in_flight < (calibrated ? tasks_calibrated : 1)) {
      Range& r = ranges[next_range];
      const std::size_t cover = calibrated ? r.end : r.start + 1;
      std::uint64_t cost = 0, widest = 0;
      for (std::size_t d = r.start; d < cover; ++d) {
        cost = saturating_add(cost, cost_of(d));
        widest = std::max(widest, cost_of(d));
      }
      cost = saturating_add(cost, widest);
      const std::uint64_t kept_now = kept ? kept(tasks_in_flight + 1) : 0;
      if (in_flight != 0 && limit && saturating_add(saturating_add(in_flight, kept_now), cost) > *limit) break;
      if (hooks && hooks->launched) hooks->launched(in_flight, kept_now, cost, limit);
      in_flight = saturating_add(in_flight, cost);
      const std::size_t x = r.start;
      if (cover == r.end)
        ++next_range;
      else
        r.start = cover;
      for (std::size_t d = x; d < cover; ++d) reserved[d] = cost_of(d);
      working[cover - 1] = widest;
      spawn(x, cover);
      ++tasks_in_flight;
    }
    // Wait for one message.
    std::optional<std::pair<std::size_t, R>> answer;
    {
      std::unique_lock lock(channel.mu);
      channel.cv.wait(lock, [&] {
        return channel.failure || !channel.answers.empty() || channel.ended > ended_seen || tasks_in_flight == 0;
      });
      if (channel.failure) {
        std::exception_ptr failure = channel.failure;
        lock.unlock();
        stop.store(true, std::memory_order_release);
        group.wait();
        std::rethrow_exception(failure);
      }
      if (!channel.answers.empty()) {
        answer.emplace(std::move(channel.answers.front()));
        channel.answers.pop_front();
      } else if (channel.ended > ended_seen) {
        ++ended_seen;
        --tasks_in_flight;
        continue;
      } else {
        throw std::logic_error("capture stream ended before every document was answered");
      }
    }
    const std::size_t i = answer->first;
    const std::optional<std::uint64_t> measured = measure(answer->second);
    const std::uint64_t bytes = measured.value_or(0);
    if (measured) {
      factor = std::max(factor, bytes / std::max<std::uint64_t>(lengths[i], 1));
      calibrated = true;
    }
    const std::uint64_t released = saturating_add(reserved[i], working[i]);
    in_flight = saturating_add(in_flight - std::min(in_flight, released), bytes);
    reorder.emplace(i, std::pair<R, std::uint64_t>(std::move(answer->second), bytes));
    answer.reset();
    // Deliver.
    while (!reorder.empty() && reorder.begin()->first == next_deliver) {
      auto node = reorder.extract(reorder.begin());
      in_flight -= std::min(in_flight, node.mapped().second);
      if (deliver(next_deliver, std::move(node.mapped().first))) {
        stop.store(true, std::memory_order_release);
        reorder.clear();
        return;  // Finish waits for the running tasks
      }
      ++next_deliver;
    }
  }
}

}  // namespace ql_simprep::surface_capture_stream
