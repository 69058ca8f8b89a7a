// The interpreter-lock convention: arguments are read with the lock held, kernel work runs
// without it (touching no Python object), results are built with it held again.
#pragma once

#include <unistd.h>

#include <cxxabi.h>
#include <utility>

#include "support/python.hpp"

namespace quenlor_core {

// Takes the interpreter lock back. While the interpreter shuts down, it ends a thread that asks
// for the lock (a daemon thread still inside a call) by unwinding it as a cancelled thread; the
// frames of a call cannot be unwound that way (they would free objects without the lock, and a
// destructor or a guarded entry point stops the unwind by aborting the process), so such a thread
// stops here instead, without the lock, until the process exits.
inline void restore_thread(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    for (;;) pause();
  }
}

// Releases the interpreter lock for the lifetime of the object; takes it back on destruction,
// also when an exception unwinds through.
class GilReleased {
 public:
  GilReleased() noexcept : state_(PyEval_SaveThread()) {}
  ~GilReleased() { restore_thread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

template <class F>
decltype(auto) without_gil(F&& f) {
  GilReleased released;
  return std::forward<F>(f)();
}

}  // namespace quenlor_core
