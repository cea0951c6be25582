// A large chunk kept for the next answer holds only the pages an answer
// wrote to: the rest of it is unmapped, in whole pages of the system's own
// size, and the chunk is whole again when it is taken.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "json/arena.hpp"

namespace veltrane::json {
namespace {

// Whether `p` lies in a mapping (mincore fails with ENOMEM where none is).
bool mapped(const void* p) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char in_core = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
  if (::mincore(start, page, &in_core) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

TEST(ArenaPages, AKeptChunkHoldsOnlyTheWrittenPagesAndIsWholeWhenTakenAgain) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "chunks come from the allocator under AddressSanitizer";
#endif
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Several pages written at the start of a chunk of 2 MB, or more.
  Arena* a = Arena::create(std::size_t{1} << 20);
  char* first = static_cast<char*>(a->allocate(3 * page));
  std::memset(first, 1, 3 * page);
  char* chunk = reinterpret_cast<char*>(a);
  const std::size_t size = std::size_t{2} << 20;
  ASSERT_TRUE(mapped(chunk + size - 1));
  const std::size_t before = Arena::pooled_bytes();
  a->release();
  ASSERT_GT(Arena::pooled_bytes(), before) << "kept in the pool";

  EXPECT_TRUE(mapped(chunk));
  EXPECT_TRUE(mapped(first + 3 * page - 1));
  // The first page past what was written, and the end, are gone.
  const std::size_t written = static_cast<std::size_t>(first + 3 * page - chunk);
  const std::size_t kept = (written + page - 1) / page * page;
  EXPECT_FALSE(mapped(chunk + kept));
  EXPECT_FALSE(mapped(chunk + size - 1));

  // Taken again (the same size class): the whole chunk is there, wherever
  // it moved, with what was written.
  Arena* b = Arena::create(std::size_t{1} << 20);
  char* again = reinterpret_cast<char*>(b);
  std::size_t left = size - page;  // all but what the header may take
  char* rest = static_cast<char*>(b->allocate(left - 4 * page));
  std::memset(rest, 2, left - 4 * page);
  EXPECT_TRUE(mapped(again + size - 1));
  b->release();
}

}  // namespace
}  // namespace veltrane::json
