// Cases that lower a limit of the process run in a child process of its
// own, so that the limit never reaches the other tests of the program.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <functional>

#include "core_test_util.hpp"

namespace veltrane::core {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A check inside the child: a failure ends it with a message.
#define CHILD_CHECK(cond)                                             \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ::_exit(1);                                                     \
    }                                                                 \
  } while (0)

// Runs `body` in a child process of its own, made afresh (this program run
// again, not a copy of this process: no thread has run there yet, so none
// has left a stack that the thread library would reuse without mapping it,
// and no name has been looked up) and ended by SIGALRM after
// `alarm_seconds` if it hangs; the child must end well. `runs` times: a
// fault may show in some runs only.
inline void in_children(int runs, unsigned alarm_seconds, const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < runs; ++run) {
    EXPECT_EXIT(
        {
          ::alarm(alarm_seconds);
          try {
            body();
          } catch (const std::exception& e) {
            std::fprintf(stderr, "escaped: %s\n", e.what());
            ::_exit(2);
          }
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "run " << run;
  }
}

// In the child: a user of its own, allowed `threads` threads besides the
// calling one. raise() lets it have as many as it likes again.
struct ThreadLimit {
  explicit ThreadLimit(unsigned threads) {
    // A user of its own (none other runs as it): the limit counts the
    // threads of this process only.
    const auto id = static_cast<uid_t>(100000 + ::getpid());
    if (::geteuid() == 0) CHILD_CHECK(::setgid(id) == 0 && ::setuid(id) == 0);
    CHILD_CHECK(::getrlimit(RLIMIT_NPROC, &saved) == 0);
    rlimit lim = saved;
    lim.rlim_cur = 1 + threads;
    CHILD_CHECK(::setrlimit(RLIMIT_NPROC, &lim) == 0);
  }
  void raise() {
    rlimit lim = saved;
    lim.rlim_cur = lim.rlim_max;
    CHILD_CHECK(::setrlimit(RLIMIT_NPROC, &lim) == 0);
  }
  rlimit saved{};
};

// In the child: `room` bytes of address space beyond what is mapped now.
// The sanitizers' own mappings do not fit under such a limit.
struct AddressLimit {
  explicit AddressLimit(std::size_t room) {
    CHILD_CHECK(::getrlimit(RLIMIT_AS, &saved) == 0);
    rlimit lim = saved;
    lim.rlim_cur = testing::address_space() + room;
    CHILD_CHECK(::setrlimit(RLIMIT_AS, &lim) == 0);
  }
  void raise() { CHILD_CHECK(::setrlimit(RLIMIT_AS, &saved) == 0); }
  rlimit saved{};
};

}  // namespace veltrane::core
