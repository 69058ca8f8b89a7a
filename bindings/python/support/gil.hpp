// The interpreter-lock convention: arguments are read with the lock held, kernel work runs
// without it (touching no Python object), results are built with it held again.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cxxabi.h>
#include <cstddef>
#include <utility>

#include "support/python.hpp"

namespace quenlor_core {

namespace detail {

// The calling thread's place in a call of the module (release.hpp, `CallScope`): how deep in
// nested calls it is, whether the call has let go of the interpreter lock (the mark of a call that
// does real work), and the process's resident bytes when it first did.
struct CallState {
  int depth = 0;
  bool worked = false;
  std::size_t resident_at = 0;
};

// The process's resident bytes (0 if unknown): one read of /proc/self/statm, kept open.
inline std::size_t resident_bytes() noexcept {
  static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  static const long page = ::sysconf(_SC_PAGESIZE);
  if (fd < 0) return 0;
  char buf[128];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = 0;
  // "size resident shared ...": the second field, in pages.
  const char* p = buf;
  while (*p && *p != ' ') ++p;
  std::size_t pages = 0;
  for (++p; *p >= '0' && *p <= '9'; ++p) pages = pages * 10 + static_cast<std::size_t>(*p - '0');
  return pages * static_cast<std::size_t>(page);
}
inline CallState& call_state() noexcept {
  static thread_local CallState s;
  return s;
}

}  // namespace detail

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
  GilReleased() noexcept : state_(PyEval_SaveThread()) {
    auto& call = detail::call_state();
    if (call.depth > 0 && !call.worked) {
      call.worked = true;
      call.resident_at = detail::resident_bytes();
    }
  }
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
