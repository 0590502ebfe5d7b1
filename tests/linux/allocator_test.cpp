// The allocator as the desktop backend sets it up for its process.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "backend.hpp"

namespace {

// Writes every page of a block and keeps the compiler from leaving the allocation out.
void touch(void* block, std::size_t bytes) {
  std::memset(block, 0x5a, bytes);
  asm volatile("" : : "r"(block) : "memory");
}

// A large block gets pages of its own and gives them back to the system when freed, also after a
// larger block was freed before it. (glibc on its own then serves blocks up to the freed one's
// size from the heap, where their pages stay with the process once they are freed.)
TEST(Allocator, ALargeBlockGivesItsPagesBackAlsoAfterALargerOneWasFreed) {
  framework::linux_backend::configure_allocator();
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kLarger = 16 * kMiB;
  const std::size_t sizes[] = {kMiB / 4, kMiB, 4 * kMiB};
  for (const std::size_t bytes : sizes) {
    void* larger = std::malloc(kLarger);
    ASSERT_NE(larger, nullptr);
    touch(larger, kLarger);
    std::free(larger);

    const std::size_t before = mallinfo2().hblkhd;
    void* block = std::malloc(bytes);
    ASSERT_NE(block, nullptr);
    touch(block, bytes);
    const std::size_t held = mallinfo2().hblkhd;
    std::free(block);
    EXPECT_GE(held - before, bytes) << bytes << " bytes came from the heap";
    EXPECT_EQ(mallinfo2().hblkhd, before) << bytes << " bytes kept their pages once freed";
  }
}

}  // namespace
