// Returning freed memory, once the module falls idle.
//
// The module purges freed memory at once between calls (purge delay 0, set at import), so
// nothing large stays with the process after its calls. Within a call that is the wrong rule: a
// call that builds and frees many objects per work item would return and fault back the same
// pages thousands of times, each return an interrupt to every core. Across calls made back to
// back it is wrong too: giving the pages back at the end of each call puts the release on the
// caller's path and makes the next call fault them in again. So while any call runs, and for a
// short idle time after the last one, freed pages are held for reuse (the delay is raised); a
// background thread then gives back what the calls freed, unless a call started meanwhile (which
// puts it off until the module falls idle again). Memory is back within about a second of the last
// call and no call waits for it. A delay named in the environment is the user's choice and is left
// alone (nothing is held or released).
//
// Whose pages: the round runs on every pool worker and the background thread itself. A calling
// thread's heap is its own, so at the end of a call that left a release due it leaves that heap
// (cheap; the round returns what it freed). The allocator's home thread, as a rule the
// interpreter's main thread, cannot leave its heap: once the round is done the interpreter is
// asked to run a short collection on it the next time it runs Python code (a pending call).
//
// The background thread touches no Python object, never keeps the process alive (it is detached),
// asks for no pending call once the interpreter begins to exit, stops starting rounds when the
// process exits (a round in progress is waited for), and is started again on demand in a child
// made by fork.
#pragma once

#include <cstddef>

#include "ql_base/alloc/alloc.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "support/gil.hpp"

namespace quenlor_core::release {

// Every pool worker, then the caller, gives its freed pages back now. Call with the lock released.
inline void release_freed() { (void)ql_base::parallel::release_freed(); }

// Below this much growth of the resident size over a call, the release round (a task on every
// pool worker) costs more than the pages it would return.
inline constexpr std::size_t kWorthReleasing = std::size_t{4} << 20;

namespace detail {
// A call or a hold begins: freed pages are held, and a release waiting for idle time is put off.
void enter();
// It ends. `due`: it left freed pages worth giving back. When the last one leaves and a release is
// due, the idle clock starts. True while a release is due.
bool leave(bool due);
// The calling thread's part of a due release, after it did real work. Another thread leaves its
// heap (the background round returns what it freed). The allocator's home thread cannot leave its
// heap; its pages go back when it next runs Python code after the background round (a pending
// call of the interpreter), or, where that route is closed, by a collection here and now, which
// returns true so the caller can let go of the interpreter lock around it.
bool leave_thread();
// The module's import: opens the route of the home thread's release when the allocator's home
// thread is the interpreter's main thread, the only one that runs pending calls.
void at_import();
}  // namespace detail

// Holds freed pages for a stretch of kernel work inside a call, or for the work of a call that
// keeps the interpreter lock (pass `due` to have what it freed given back once the module is idle).
// Any thread may hold one.
class HoldFreed {
 public:
  explicit HoldFreed(bool due = false) : due_(due) { detail::enter(); }
  ~HoldFreed() {
    if (detail::leave(due_) && due_ && detail::leave_thread()) ql_base::alloc::collect();
  }
  HoldFreed(const HoldFreed&) = delete;
  HoldFreed& operator=(const HoldFreed&) = delete;

 private:
  bool due_;
};

// One call of the module from Python, entered and left with the interpreter lock held (the
// registry's entry points make one around every function and method). Nested calls on a thread
// count once; concurrent calls share the hold. A release becomes due after a call that let go of
// the lock (every heavy call does) and grew the resident size by at least kWorthReleasing (its
// result counts too: a false alarm costs one round in the background), so light calls pay a
// thread-local counter and nothing more.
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
    const bool worked = call.worked;
    call.worked = false;
    if (detail::leave(grown) && worked && detail::leave_thread()) {
      PyThreadState* state = PyEval_SaveThread();
      ql_base::alloc::collect();
      restore_thread(state);
    }
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

}  // namespace quenlor_core::release
