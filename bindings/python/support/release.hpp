// Returning freed memory, once per call of the module.
//
// The module purges freed memory at once between calls (purge delay 0, set at import), so
// nothing large stays with the process after a call. Within a call that is the wrong rule: a call
// that builds and frees many objects per work item would return and fault back the same pages
// thousands of times, each return an interrupt to every core. So while any call runs, freed pages
// are held for reuse (the delay is raised), and when the last running call returns, one round of
// `release_freed` gives back what the calls freed, on every pool worker and the caller. A delay
// named in the environment is the user's choice and is left alone (nothing is held or released).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <mutex>

#include "ql_base/alloc/alloc.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "support/gil.hpp"

namespace quenlor_core::release {

// Every pool worker, then the caller, gives its freed pages back. Call with the lock released.
inline void release_freed() { (void)ql_base::parallel::release_freed(); }

// Below this much growth of the resident size over a call, the release round (a task on every
// pool worker) costs more than the pages it would return.
inline constexpr std::size_t kWorthReleasing = std::size_t{4} << 20;

namespace detail {

inline constexpr long kHeldDelayMs = 1000;

struct HoldState {
  std::mutex mutex;
  long holders = 0;
  long saved = 0;
  bool due = false;  // a call that held grew the resident size: release when the last leaves
};
inline HoldState& hold_state() {
  static HoldState s;
  return s;
}
inline bool managed() {
  static const bool m = std::getenv("MIMALLOC_PURGE_DELAY") == nullptr;
  return m;
}
inline void enter() {
  if (!managed()) return;
  auto& st = hold_state();
  std::lock_guard lock(st.mutex);
  if (st.holders++ == 0) {
    st.saved = ql_base::alloc::option_get(ql_base::alloc::kPurgeDelay);
    ql_base::alloc::option_set(ql_base::alloc::kPurgeDelay, kHeldDelayMs);
  }
}
// True when this was the last holder and a release is due.
inline bool leave(bool grown) {
  if (!managed()) return false;
  auto& st = hold_state();
  std::lock_guard lock(st.mutex);
  st.due = st.due || grown;
  if (--st.holders != 0) return false;
  ql_base::alloc::option_set(ql_base::alloc::kPurgeDelay, st.saved);
  const bool due = st.due;
  st.due = false;
  return due;
}
}  // namespace detail

// Holds freed pages for a stretch of kernel work inside a call (nested in the call's own hold;
// the call's end releases). Any thread may hold one.
class HoldFreed {
 public:
  HoldFreed() { detail::enter(); }
  ~HoldFreed() {
    if (detail::leave(false)) release_freed();
  }
  HoldFreed(const HoldFreed&) = delete;
  HoldFreed& operator=(const HoldFreed&) = delete;
};

// One call of the module from Python, entered and left with the interpreter lock held (the
// registry's entry points make one around every function and method). Nested calls on a thread
// count once; concurrent calls share the hold, and the last to return releases. The release runs
// only after a call that let go of the lock (every heavy call does) and grew the resident size by
// at least kWorthReleasing (its result counts too: a false alarm costs one round), so light calls
// pay a thread-local counter and nothing more.
class CallScope {
 public:
  CallScope() {
    auto& call = quenlor_core::detail::call_state();
    if (call.depth++ == 0) {
      call.worked = false;
      detail::enter();
    }
  }
  ~CallScope() {
    auto& call = quenlor_core::detail::call_state();
    if (--call.depth != 0) return;
    const bool grown = call.worked && quenlor_core::detail::resident_bytes() >= call.resident_at + kWorthReleasing;
    call.worked = false;
    if (detail::leave(grown)) {
      PyThreadState* state = PyEval_SaveThread();
      release_freed();
      restore_thread(state);
    }
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

}  // namespace quenlor_core::release
