// The module's private allocator: mimalloc, opened at first use as a library of its own and
// called only through its `mi_` entry points.
//
// Why not link it: the system's build of mimalloc also exports `malloc`, `free` and the C++
// `operator new`/`delete`. As a needed library of the module it would join the module's load
// group beside the shared C++ runtime (pulled in by oneTBB and GEOS), whose own `operator new`
// would then bind to mimalloc while `free` stays the C library's; every C++ library the host
// loads afterwards would mix the two and crash. Opened privately (local scope, no deep binding),
// none of its exports is visible to any other library: only the lookups below reach it.
//
// Every function is safe from any thread and before static initialisation of the caller has
// finished. Should the allocator be missing at run time, the C library's allocator serves
// instead (all or nothing, so a block is always freed by the allocator that made it) and the
// option and collection calls do nothing.
#pragma once

#include <cstddef>

namespace ql_base::alloc {

// Option numbers of the allocator build the module is made for (mimalloc 2.0.9).
inline constexpr int kPurgeDelay = 15;        // delay before freed memory is returned, ms
inline constexpr int kArenaEagerCommit = 4;   // commit arena memory eagerly
inline constexpr int kAbandonedPageDecommit = 12;  // return a left heap's freed pages at once

// Null when out of memory.
void* allocate(std::size_t n) noexcept;
void* allocate_aligned(std::size_t n, std::size_t alignment) noexcept;
// As realloc: null (and `p` untouched) when out of memory.
void* reallocate(void* p, std::size_t n) noexcept;
void release(void* p) noexcept;

// Returns the calling thread's freed and abandoned pages to the operating system. Pages freed
// while the purge delay was raised sit in segments that still hold live blocks, where a collection
// alone leaves them; so the thread then also leaves its heap (the allocator takes a new one at its
// next allocation, and its live blocks stay valid, freed from anywhere). A left heap's pages go
// back as it is left when kAbandonedPageDecommit is on, and otherwise at the next forced
// collection on any thread, which purges every left segment.
void collect() noexcept;

// The calling thread leaves its heap without a collection first (quicker than `collect`): the
// allocator takes a new heap at the thread's next allocation, reusing the segments left, and live
// blocks stay valid. The left heap's freed pages go back as described for `collect`.
void leave_heap() noexcept;

// True on the allocator's home thread: the one that loaded it, whose heap is the process's main
// heap. The allocator never lets that heap go: `leave_heap` returns nothing there, and only a
// collection on that very thread gives its freed pages back.
bool on_home_thread() noexcept;

long option_get(int option) noexcept;
void option_set(int option, long value) noexcept;

// True when the private allocator was found (false: the C library's allocator serves).
bool is_private() noexcept;

}  // namespace ql_base::alloc
