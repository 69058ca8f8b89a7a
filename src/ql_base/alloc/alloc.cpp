#include "ql_base/alloc/alloc.hpp"

#include <dlfcn.h>

#include <cstdlib>

namespace ql_base::alloc {
namespace {

// The allocator's run-time name; its option numbers (alloc.hpp) belong to this version.
constexpr const char* kLibrary = "libmimalloc.so.2";

struct Api {
  void* (*malloc)(std::size_t) = nullptr;
  void* (*malloc_aligned)(std::size_t, std::size_t) = nullptr;
  void* (*realloc)(void*, std::size_t) = nullptr;
  void (*free)(void*) = nullptr;
  void (*collect)(bool) = nullptr;
  long (*option_get)(int) = nullptr;
  void (*option_set)(int, long) = nullptr;
  void (*thread_done)() = nullptr;
  void* (*heap_get_backing)() = nullptr;
  void* image = nullptr;  // where the library is loaded
};

void* system_aligned(std::size_t n, std::size_t alignment) {
  void* p = nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  return posix_memalign(&p, alignment, n == 0 ? 1 : n) == 0 ? p : nullptr;
}
void system_collect(bool) {}
long system_option_get(int) { return 0; }
void system_option_set(int, long) {}

template <class F>
bool find(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

Api load() {
  Api api;
  // Local scope: the allocator's symbols join no load group and bind nobody else's references.
  // The handle is never closed: blocks it made may be freed until the process ends.
  if (void* h = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL)) {
    if (find(h, "mi_malloc", api.malloc) && find(h, "mi_malloc_aligned", api.malloc_aligned) &&
        find(h, "mi_realloc", api.realloc) && find(h, "mi_free", api.free) &&
        find(h, "mi_collect", api.collect) && find(h, "mi_option_get", api.option_get) &&
        find(h, "mi_option_set", api.option_set) && find(h, "mi_thread_done", api.thread_done) &&
        find(h, "mi_heap_get_backing", api.heap_get_backing)) {
      Dl_info info;
      if (dladdr(reinterpret_cast<void*>(api.malloc), &info) != 0) api.image = info.dli_fbase;
      return api;
    }
  }
  api.malloc = [](std::size_t n) { return std::malloc(n); };
  api.malloc_aligned = system_aligned;
  api.realloc = [](void* p, std::size_t n) { return std::realloc(p, n); };
  api.free = [](void* p) { std::free(p); };
  api.collect = system_collect;
  api.option_get = system_option_get;
  api.option_set = system_option_set;
  api.thread_done = [] {};
  api.heap_get_backing = [] { return static_cast<void*>(nullptr); };
  return api;
}

const Api& api() noexcept {
  static const Api a = load();
  return a;
}

}  // namespace

void* allocate(std::size_t n) noexcept { return api().malloc(n); }
void* allocate_aligned(std::size_t n, std::size_t alignment) noexcept {
  return api().malloc_aligned(n, alignment);
}
void* reallocate(void* p, std::size_t n) noexcept { return api().realloc(p, n); }
void release(void* p) noexcept { api().free(p); }
void collect() noexcept {
  api().collect(true);
  api().thread_done();
}
void leave_heap() noexcept { api().thread_done(); }
bool on_home_thread() noexcept {
  // The main heap is the library's own static object; every other thread's heap lives in memory
  // the library mapped.
  void* heap = api().heap_get_backing();
  Dl_info info;
  return heap != nullptr && api().image != nullptr && dladdr(heap, &info) != 0 && info.dli_fbase == api().image;
}
long option_get(int option) noexcept { return api().option_get(option); }
void option_set(int option, long value) noexcept { api().option_set(option, value); }
bool is_private() noexcept { return api().option_get != system_option_get; }

}  // namespace ql_base::alloc
