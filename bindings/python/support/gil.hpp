// The interpreter-lock convention: arguments are read with the lock held, kernel work runs
// without it (touching no Python object), results are built with it held again.
#pragma once

#include <utility>

#include "support/python.hpp"

namespace quenlor_core {

// Releases the interpreter lock for the lifetime of the object; takes it back on destruction,
// also when an exception unwinds through.
class GilReleased {
 public:
  GilReleased() noexcept : state_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(state_); }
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
