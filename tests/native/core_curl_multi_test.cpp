// A multi handle retired (libcurl ran out of memory inside it) is cleaned
// up by libcurl: the wake-up descriptors its open took and its memory come
// back, and nothing else is closed: not while other threads open and close
// descriptors of the same kinds (socket pairs, eventfds) all the while, nor
// those they hold.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <dirent.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/curl_multi.hpp"
#include "core/transport.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own count (not every compiler ships its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace veltrane::core {
namespace {

// The process's descriptors: number and what it names.
std::map<int, std::string> table() {
  std::map<int, std::string> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = ::dirfd(dir);
  while (const dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    const int fd = std::stoi(d->d_name);
    if (fd == own) continue;
    char link[256] = {};
    const std::string path = std::string("/proc/self/fd/") + d->d_name;
    if (::readlink(path.c_str(), link, sizeof link - 1) > 0) out.emplace(fd, link);
  }
  ::closedir(dir);
  return out;
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

Identity identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

class CurlMultiRetire : public ::testing::Test {
 protected:
  // libcurl with the module's allocator, as the module starts it.
  void SetUp() override { ensure_curl_global_init(); }
};

// What `after` holds that `before` did not (a number, or a number that
// names another file now).
std::map<int, std::string> added(const std::map<int, std::string>& before, const std::map<int, std::string>& after) {
  std::map<int, std::string> out;
  for (const auto& [fd, link] : after)
    if (const auto it = before.find(fd); it == before.end() || it->second != link) out.emplace(fd, link);
  return out;
}

TEST_F(CurlMultiRetire, GivesBackWhatItsOpenTook) {
  // The same object opens again after each retirement (as an exchange
  // thread's does): a new handle, which retires alike.
  CurlMulti multi;
  for (int round = 0; round < 4; ++round) {
    const auto before = table();
    ASSERT_TRUE(multi.open());
    // Its wake-up: one eventfd (libcurl 8) or a socket pair (7.88).
    const auto took = added(before, table());
    EXPECT_GE(took.size(), 1u);
    EXPECT_LE(took.size(), 2u);
    multi.retire();
    EXPECT_FALSE(multi.is_open());
    const auto now = table();
    for (const auto& [fd, link] : took) {
      const auto it = now.find(fd);
      EXPECT_TRUE(it == now.end() || it->second != link) << "round " << round << ": " << fd << " " << link;
    }
  }
}

TEST_F(CurlMultiRetire, ClosesNoOtherThreadsDescriptors) {
  // Descriptors of the wake-up's kinds that other threads hold throughout.
  std::vector<std::pair<int, Identity>> held;
  for (int i = 0; i < 8; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(efd, 0);
    for (int fd : {pair[0], pair[1], efd}) held.emplace_back(fd, identity(fd));
    // Some with something waiting, as a woken pair has.
    if (i % 2 == 0) {
      ASSERT_EQ(::write(pair[1], "x", 1), 1);
      const std::uint64_t one = 1;
      ASSERT_EQ(::write(efd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
  }
  // And others that open, wake and close their own, all the while: each
  // close must find its own descriptor (no EBADF: none was closed under it).
  std::atomic<bool> stop{false};
  std::atomic<int> closed_under{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < 2; ++t) {
    churn.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) continue;
        const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        (void)!::write(pair[1], "x", 1);
        const std::uint64_t one = 1;
        if (efd >= 0) (void)!::write(efd, &one, sizeof one);
        for (int fd : {pair[0], pair[1], efd}) {
          if (fd >= 0 && ::close(fd) != 0 && errno == EBADF) closed_under.fetch_add(1);
        }
      }
    });
  }
  int retired = 0;
  for (int i = 0; i < 300; ++i) {
    CurlMulti multi;
    if (!multi.open()) continue;
    multi.retire();
    ++retired;
  }
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_GT(retired, 0);
  EXPECT_EQ(closed_under.load(), 0);
  for (const auto& [fd, id] : held) {
    EXPECT_EQ(identity(fd), id) << "descriptor " << fd << " no longer names what it named";
    ::close(fd);
  }
}

// The heap in use, in bytes: the allocator's own count (a sanitizer's, when
// it replaces the allocator).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST_F(CurlMultiRetire, GivesBackItsMemory) {
  // Each handle libcurl makes holds some KB of tables: a retired one that
  // kept them would add up to megabytes over these rounds.
  constexpr int kRounds = 500;
  auto once = [] {
    CurlMulti multi;
    ASSERT_TRUE(multi.open());
    multi.retire();
  };
  for (int i = 0; i < 20; ++i) once();  // libcurl's own first-use allocations
  const std::size_t before = heap_in_use();
  for (int i = 0; i < kRounds; ++i) once();
  const std::size_t after = heap_in_use();
  EXPECT_LT(after, before + 256 * 1024) << "grew by " << (after - before) / kRounds << " bytes a handle";
}

}  // namespace
}  // namespace veltrane::core
