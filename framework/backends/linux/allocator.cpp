#include <malloc.h>

#include "backend.hpp"

namespace framework::linux_backend {

namespace {

// glibc gives each thread that allocates while the others hold theirs an arena of its own, up to
// eight per core, and an arena keeps what its threads freed. This process's threads mostly wait
// (the runtime's workers, the toolkit's and the engine's helpers), so two arenas serve them: the
// main thread's and one more, which contends little.
constexpr int kMallocArenas = 2;

}  // namespace

void bound_allocator_arenas() { mallopt(M_ARENA_MAX, kMallocArenas); }

void release_free_heap() { malloc_trim(0); }

}  // namespace framework::linux_backend
