// The hold on freed pages and the background thread that gives them back once the module is idle
// (release.hpp).
#include "support/release.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "ql_base/alloc/alloc.hpp"
#include "support/python.hpp"

namespace quenlor_core::release::detail {

namespace {

using Clock = std::chrono::steady_clock;

inline constexpr long kHeldDelayMs = 1000;
// How long the module must have been idle before the pages go back.
inline constexpr std::chrono::milliseconds kIdle{300};

struct State {
  std::mutex mutex;
  std::condition_variable wake;
  long holders = 0;
  long saved = 0;          // the delay to restore when the hold ends
  bool held = false;       // the delay is raised
  bool due = false;        // freed pages to give back once idle
  bool home_due = false;   // ... among them the home thread's
  bool home_route = false; // the interpreter runs pending calls on the home thread
  bool armed = false;      // the idle clock runs, until `deadline`
  Clock::time_point deadline;
  bool running = false;    // the background thread exists
  bool releasing = false;  // it is giving pages back
  bool exiting = false;    // the interpreter exits: no pending call is asked for any more
  bool closing = false;    // the process exits: no further round starts
};

// Made once and never destroyed: the background thread may still wait on it while the process's
// static objects are torn down.
State& state() {
  static State* s = new State;
  return *s;
}

bool managed() {
  static const bool m = std::getenv("MIMALLOC_PURGE_DELAY") == nullptr;
  return m;
}

// Ends the hold on freed pages (the allocator purges at its import-time setting again).
void unhold(State& s) {
  if (!s.held) return;
  ql_base::alloc::option_set(ql_base::alloc::kPurgeDelay, s.saved);
  s.held = false;
}

// Runs on the interpreter's main thread, the allocator's home, between two steps of Python code.
// A call that started since the round asked for it will leave the release due again.
int collect_home(void*) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.holders > 0) return 0;
  }
  ql_base::alloc::collect();
  return 0;
}

// The releaser: sleeps until the module has been idle for kIdle (a call that starts meanwhile
// moves the deadline on when it ends), then gives the pages back and ends. Made without the lock
// held and never waited for.
void background() noexcept {
  State& s = state();
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (s.closing) {
      s.running = false;
      s.wake.notify_all();
      return;
    }
    if (s.holders > 0 || !s.armed) {
      // A call runs: the one that ends last arms the clock again.
      s.wake.wait(lock);
      continue;
    }
    if (Clock::now() < s.deadline) {
      s.wake.wait_until(lock, s.deadline);
      continue;
    }
    break;
  }
  s.armed = false;
  s.due = false;
  s.releasing = true;
  lock.unlock();
  try {
    release_freed();
  } catch (...) {
    // Out of memory for the round's bookkeeping: the pages go back with a later round.
  }
  lock.lock();
  // The home thread collects last, so it also takes back the heaps the round's threads left. The
  // mutex is held while asking: the interpreter's exit (`exiting`) waits for it.
  if (s.home_due && s.holders == 0 && !s.exiting && Py_AddPendingCall(collect_home, nullptr) == 0)
    s.home_due = false;
  s.releasing = false;
  s.running = false;
  s.wake.notify_all();
}

// The interpreter begins to exit (its exit functions run while it is still whole): from here on no
// pending call is asked for.
PyObject* interpreter_exits(PyObject*, PyObject*) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.exiting = true;
  Py_RETURN_NONE;
}
PyMethodDef kInterpreterExits = {"_release_at_exit", interpreter_exits, METH_NOARGS, nullptr};

// At exit no round starts any more, and one in progress is finished before the pool and the
// allocator are torn down.
void at_exit() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.closing = true;
  s.exiting = true;
  s.wake.notify_all();
  s.wake.wait(lock, [&] { return !s.releasing; });
}

// Around fork the lock is taken so the child's copy is consistent; in the child, which has no
// background thread, it is made afresh and the thread is started again when next needed.
void before_fork() { state().mutex.lock(); }
void after_fork_parent() { state().mutex.unlock(); }
void after_fork_child() {
  State& s = state();
  new (&s.mutex) std::mutex;
  new (&s.wake) std::condition_variable;
  s.running = false;
  s.releasing = false;
  s.armed = false;
}

void register_hooks() {
  static const bool hooks = [] {
    std::atexit(at_exit);
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    return true;
  }();
  (void)hooks;
}

// True when the calling thread is the interpreter's main thread.
bool on_main_thread() {
  PyObject* threading = PyImport_ImportModule("threading");
  if (!threading) return false;
  PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
  PyObject* current = PyObject_CallMethod(threading, "current_thread", nullptr);
  Py_DECREF(threading);
  const bool same = main != nullptr && main == current;
  Py_XDECREF(main);
  Py_XDECREF(current);
  return same;
}

}  // namespace

void at_import() {
  if (!managed()) return;
  // The module loads its allocator as it is imported, so this thread is the allocator's home.
  bool route = ql_base::alloc::on_home_thread() && on_main_thread();
  if (route) {
    PyObject* atexit = PyImport_ImportModule("atexit");
    PyObject* exits = atexit ? PyCFunction_New(&kInterpreterExits, nullptr) : nullptr;
    PyObject* done = exits ? PyObject_CallMethod(atexit, "register", "O", exits) : nullptr;
    route = done != nullptr;
    Py_XDECREF(done);
    Py_XDECREF(exits);
    Py_XDECREF(atexit);
  }
  // Without the route the home thread collects at the end of its calls, as any failure here
  // leaves the module working.
  PyErr_Clear();
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.home_route = route;
}

void enter() {
  if (!managed()) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.holders++ == 0) {
    s.armed = false;  // put off a release waiting for idle time; it stays due
    if (!s.held) {
      s.saved = ql_base::alloc::option_get(ql_base::alloc::kPurgeDelay);
      ql_base::alloc::option_set(ql_base::alloc::kPurgeDelay, kHeldDelayMs);
      s.held = true;
    }
  }
}

bool leave(bool due) {
  if (!managed()) return false;
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.due = s.due || due;
  if (--s.holders != 0) return s.due;
  // Freed pages are purged at once again; those the calls freed wait for the round.
  unhold(s);
  if (!s.due || s.closing) return s.due;
  s.deadline = Clock::now() + kIdle;
  s.armed = true;
  if (s.running) {
    s.wake.notify_all();
    return true;
  }
  s.running = true;
  lock.unlock();
  register_hooks();
  try {
    std::thread(background).detach();
  } catch (...) {
    // No thread to be had: the pages stay due and go back after a later call.
    lock.lock();
    s.running = false;
    s.armed = false;
  }
  return true;
}

bool leave_thread() {
  if (!ql_base::alloc::on_home_thread()) {
    ql_base::alloc::leave_heap();
    return false;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.home_route || s.exiting) return true;
  s.home_due = true;
  return false;
}

}  // namespace quenlor_core::release::detail
