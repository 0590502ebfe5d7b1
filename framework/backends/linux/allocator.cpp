#include <malloc.h>

#include "backend.hpp"

namespace framework::linux_backend {

namespace {

// glibc gives each thread that allocates while the others hold theirs an arena of its own, up to
// eight per core, and an arena keeps what its threads freed. This process's threads mostly wait
// (the runtime's workers, the toolkit's and the engine's helpers), so two arenas serve them: the
// main thread's and one more, which contends little.
constexpr int kMallocArenas = 2;

// A block of at least this size gets pages of its own, which go back to the system when it is
// freed. Left to itself, glibc raises that size to the largest such block freed so far (up to
// 32 MiB) and the size at which it trims the heap's top to twice that: once the toolkit has freed
// one large image, blocks as large come from the heap, and the pages they leave there when freed
// stay with the process. Set once, both sizes keep their defaults for the process's life.
constexpr int kOwnPagesFromBytes = 128 * 1024;

}  // namespace

void configure_allocator() {
  mallopt(M_ARENA_MAX, kMallocArenas);
  mallopt(M_MMAP_THRESHOLD, kOwnPagesFromBytes);
}

void release_free_heap() { malloc_trim(0); }

}  // namespace framework::linux_backend
