// Every allocation of the module goes to its private allocator (ql_base/alloc) through the
// module's own operator new and delete (hidden, bound inside the module); the interpreter's
// allocations, and those of every other library in the process, are untouched.
#include "ql_base/alloc/alloc.hpp"

#include <cstddef>
#include <new>

// The throwing forms turn a null from the private allocator into std::bad_alloc, since these forms
// of operator new never return null; the nothrow forms return that null as it is.
void* operator new(std::size_t n) {
  void* p = ql_base::alloc::allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
// Array forms forward to the scalar forms, so both reach the same allocator.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return ql_base::alloc::allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return ql_base::alloc::allocate(n); }
// The requested alignment is passed on to allocate_aligned as a byte count.
void* operator new(std::size_t n, std::align_val_t a) {
  void* p = ql_base::alloc::allocate_aligned(n, static_cast<std::size_t>(a));
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return ql_base::alloc::allocate_aligned(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return ql_base::alloc::allocate_aligned(n, static_cast<std::size_t>(a));
}
// Every delete form ignores size and alignment and goes to release, so release receives blocks
// from both allocate and allocate_aligned.
void operator delete(void* p) noexcept { ql_base::alloc::release(p); }
void operator delete[](void* p) noexcept { ql_base::alloc::release(p); }
void operator delete(void* p, std::size_t) noexcept { ql_base::alloc::release(p); }
void operator delete[](void* p, std::size_t) noexcept { ql_base::alloc::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { ql_base::alloc::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { ql_base::alloc::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ql_base::alloc::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { ql_base::alloc::release(p); }
// The language calls the nothrow deletes when a constructor throws inside a nothrow new.
void operator delete(void* p, const std::nothrow_t&) noexcept { ql_base::alloc::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ql_base::alloc::release(p); }
