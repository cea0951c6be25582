// Large answer bodies are received into storage kept from earlier answers,
// the smallest that holds the new one; small ones are left to the heap, and
// what is kept stays within a bound of a few answers' storage.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "core_test_util.hpp"
#include "core/body_buffers.hpp"

namespace veltrane::core {
namespace {

constexpr std::size_t kKB = 1024;
constexpr std::size_t kMB = 1024 * kKB;

// Takes every body kept so far, so that a test sees only its own.
std::vector<std::string> drain() {
  std::vector<std::string> held;
  for (int i = 0; i < 64; ++i) {
    std::string s = take_body_buffer(128 * kKB);
    held.push_back(std::move(s));
  }
  return held;
}

TEST(BodyBuffers, ALargeBodysStorageServesTheNextAnswerThatFits) {
  std::vector<std::string> held = drain();
  std::string big = take_body_buffer(1024 * kKB);
  EXPECT_TRUE(big.empty());
  ASSERT_GE(big.capacity(), 1024 * kKB);
  big.assign(700 * kKB, 'x');
  const char* storage = big.data();
  give_body_buffer(std::move(big));

  std::string larger = take_body_buffer(4096 * kKB);  // does not fit: new storage
  EXPECT_NE(larger.data(), storage);
  EXPECT_GE(larger.capacity(), 4096 * kKB);

  std::string next = take_body_buffer(300 * kKB);
  EXPECT_EQ(next.data(), storage);
  EXPECT_TRUE(next.empty());
  EXPECT_GE(next.capacity(), 1024 * kKB);
}

TEST(BodyBuffers, TheSmallestKeptBodyThatHoldsTheAnswerIsTaken) {
  std::vector<std::string> held = drain();
  std::string a = take_body_buffer(2048 * kKB);
  std::string b = take_body_buffer(512 * kKB);
  const char* a_storage = a.data();
  const char* b_storage = b.data();
  give_body_buffer(std::move(a));
  give_body_buffer(std::move(b));
  EXPECT_EQ(take_body_buffer(400 * kKB).data(), b_storage);
  EXPECT_EQ(take_body_buffer(400 * kKB).data(), a_storage);
}

TEST(BodyBuffers, SmallBodiesAreNotKept) {
  std::vector<std::string> held = drain();
  std::string small = take_body_buffer(4 * kKB);
  EXPECT_GE(small.capacity(), 4 * kKB);
  small.assign(4 * kKB, 'y');
  give_body_buffer(std::move(small));
  // Nothing is kept, so a large ask gets storage of its own size.
  std::string big = take_body_buffer(256 * kKB);
  EXPECT_GE(big.capacity(), 256 * kKB);
  EXPECT_LT(big.capacity(), 512 * kKB);
}

TEST(BodyBuffers, WhatIsKeptStaysWithinItsBound) {
  std::vector<std::string> held = drain();
  ASSERT_EQ(kept_body_bytes(), 0u);
  const std::size_t limit = kept_body_bytes_limit();
  EXPECT_LE(limit, 32 * kMB);  // a few answers' worth, never hundreds of MB
  // Bodies of every usual size given back, many more than fit.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> bodies;
    for (std::size_t mb : {1, 2, 3, 4, 6, 8}) bodies.push_back(take_body_buffer(mb * kMB));
    for (auto& b : bodies) {
      give_body_buffer(std::move(b));
      EXPECT_LE(kept_body_bytes(), limit);
    }
  }
  EXPECT_GT(kept_body_bytes(), 0u);  // answers of the usual sizes are still kept
}

TEST(BodyBuffers, AHugeBodysStorageIsNotKept) {
  std::vector<std::string> held = drain();
  for (std::size_t mb : {16, 50, 200}) {
    std::string huge = take_body_buffer(mb * kMB);
    huge.assign(kKB, 'z');
    give_body_buffer(std::move(huge));
    EXPECT_EQ(kept_body_bytes(), 0u) << mb << " MB";
  }
}

// An answer arriving a piece at a time: room is taken for the bytes that
// came, up to a first room of tens of MB of an announced length, then in
// large steps bounded by it; without an announced length the room doubles.
TEST(BodyBuffers, RoomIsTakenAsTheBytesComeNeverForTheAnnouncedLengthAlone) {
  struct Case {
    const char* name;
    std::size_t announced;  // 0: none
    std::size_t arrived;    // in pieces of 16 KB
    std::size_t room;       // the capacity then
  };
  const std::vector<Case> cases = {
      {"an answer of the usual size: its length at once", 2 * kMB, 16 * kKB, 2 * kMB},
      {"a large answer: its length at once", 50 * kMB, 16 * kKB, 50 * kMB},
      {"a length far beyond what came: the first room", 1536 * kMB, 64 * kKB, 64 * kMB},
      {"past the first room: the rest of a length within reach", 300 * kMB, 64 * kMB + 16 * kKB, 300 * kMB},
      {"past the first room of a huge length: a large step", 1536 * kMB, 64 * kMB + 16 * kKB, 512 * kMB},
      {"no length: doubling", 0, 48 * kKB, 64 * kKB},
  };
  for (const Case& c : cases) {
    std::vector<std::string> held = drain();
    std::string body;
    std::string piece(16 * kKB, 'a');
    for (std::size_t n = 0; n < c.arrived; n += piece.size()) {
      piece[0] = static_cast<char>('a' + n / piece.size() % 26);
      make_body_room(body, piece.size(), c.announced);
      const std::size_t before = body.capacity();
      body.append(piece);
      ASSERT_EQ(body.capacity(), before) << c.name;  // the room was made beforehand
    }
    EXPECT_EQ(body.capacity(), c.room) << c.name;
    // What came is kept in order across every move.
    for (std::size_t n = 0; n < c.arrived; n += piece.size())
      ASSERT_EQ(body[n], static_cast<char>('a' + n / piece.size() % 26)) << c.name << " at " << n;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// An answer that announces far more than it sends, received in pieces of
// 16 KB up to `bytes`; false when memory refused it.
bool receive(std::size_t bytes) {
  std::string body;
  const std::string piece(16 * kKB, 'a');
  try {
    for (std::size_t n = 0; n < bytes; n += piece.size()) {
      make_body_room(body, piece.size(), 1536 * kMB);
      body.append(piece);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Under a limit on address space, memory that the allocator holds free but
// has not given back (glibc keeps the top of its heap, up to twice its mmap
// threshold, which the storage of an earlier large answer raised) is room
// for the next answer, and that answer does not scatter what it takes over
// the heap in many small steps: 20 MB arrive within 40 MB of room (the
// bytes and one larger copy of them), with 24 MB of it held that way. Made
// in a process of its own, whose heap nothing else has shaped.
TEST(BodyBuffers, MemoryTheAllocatorKeepsIsRoomForTheNextAnswer) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot hold the sanitizer's shadow memory";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!receive(20 * kMB)) ::_exit(2);  // an earlier answer, freed
        void* held = std::malloc(24 * kMB);  // and a block freed again into the heap
        if (held == nullptr) ::_exit(2);
        asm volatile("" : : "r"(held) : "memory");
        std::free(held);
        rlimit limit = {};
        limit.rlim_cur = testing::address_space() + 40 * kMB;
        limit.rlim_max = RLIM_INFINITY;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
        ::_exit(receive(20 * kMB) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltrane::core
