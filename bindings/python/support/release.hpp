// Returning freed memory after the largest jobs: every pool worker, then the caller, asks the
// allocator to give its freed pages back to the operating system. Call with the lock released.
#pragma once

#include <cstdlib>
#include <mutex>

#include "ql_base/alloc/alloc.hpp"

#include "ql_base/parallel/parallel.hpp"

namespace quenlor_core::release {

inline void release_freed() { (void)ql_base::parallel::release_freed(); }

// While one is alive, pages emptied by the pool are kept for reuse instead of being given back
// at once: a call that builds and frees many small objects per work item would otherwise return
// and fault back the same pages thousands of times. The module purges freed memory at once
// (purge delay 0); the first holder raises the delay, the last restores it, and the caller then
// runs `release_freed` so nothing stays allocated after the call. A delay named in the
// environment is the user's choice and is left alone.
class HoldFreed {
 public:
  HoldFreed() {
    if (!managed()) return;
    std::lock_guard lock(state().mutex);
    if (state().holders++ == 0) {
      state().saved = ql_base::alloc::option_get(ql_base::alloc::kPurgeDelay);
      ql_base::alloc::option_set(ql_base::alloc::kPurgeDelay, kHeldDelayMs);
    }
  }
  ~HoldFreed() {
    if (!managed()) return;
    std::lock_guard lock(state().mutex);
    if (--state().holders == 0) ql_base::alloc::option_set(ql_base::alloc::kPurgeDelay, state().saved);
  }
  HoldFreed(const HoldFreed&) = delete;
  HoldFreed& operator=(const HoldFreed&) = delete;

 private:
  static constexpr long kHeldDelayMs = 1000;
  struct State {
    std::mutex mutex;
    long holders = 0;
    long saved = 0;
  };
  static State& state() {
    static State s;
    return s;
  }
  static bool managed() {
    static const bool m = std::getenv("MIMALLOC_PURGE_DELAY") == nullptr;
    return m;
  }
};

}  // namespace quenlor_core::release
