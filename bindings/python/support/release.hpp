// Returning freed memory after the largest jobs: every pool worker, then the caller, asks the
// allocator to give its freed pages back to the operating system. Call with the lock released.
#pragma once

#include "ql_base/parallel/parallel.hpp"

namespace quenlor_core::release {

inline void release_freed() { (void)ql_base::parallel::release_freed(); }

}  // namespace quenlor_core::release
