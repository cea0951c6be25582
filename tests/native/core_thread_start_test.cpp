// Threads that cannot all start: a pool runs with those that did, starts
// the others once resources come back, and fails cleanly (never aborts)
// when none can start. Each case runs in a child process of its own, under
// a limit that lets only some threads start: a limit on threads (a user of
// its own under RLIMIT_NPROC, which needs root to set up) or on address
// space (which the sanitizers' own mappings do not fit in).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

#include "core_child_util.hpp"
#include "core/runtime.hpp"
#include "core/threads.hpp"

namespace veltrane::core {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kStack = std::size_t{8} << 20;  // the usual default

// `n` tasks that each wait for all `n` to be running: done only when `n`
// threads serve `rt` at once.
bool runs_on_threads(Runtime& rt, std::size_t n) {
  auto all_in = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(n));
  auto done = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < n; ++i)
    boost::asio::post(rt.context(), [all_in, done] {
      all_in->arrive_and_wait();
      done->fetch_add(1);
    });
  for (int i = 0; i < 5000 && done->load() < n; ++i) std::this_thread::sleep_for(1ms);
  return done->load() == n;
}

bool root() { return ::geteuid() == 0; }

TEST(ThreadStart, UnderAThreadLimitAPoolRunsWithThoseThatStartedAndStartsTheRestLater) {
  if (!root()) GTEST_SKIP() << "a limit on threads of a user of its own needs root";
  for (unsigned room : {1u, 3u}) {
    in_children(5, 20, [room] {
      ThreadLimit limit(room);
      Runtime rt(6);
      CHILD_CHECK(rt.thread_count() == room);
      CHILD_CHECK(rt.wanted_count() == 6);
      CHILD_CHECK(runs_on_threads(rt, room));
      CHILD_CHECK(rt.start_missing() == EAGAIN);
      CHILD_CHECK(rt.thread_count() == room);
      limit.raise();
      CHILD_CHECK(rt.start_missing() == 0);
      CHILD_CHECK(rt.thread_count() == 6);
      CHILD_CHECK(runs_on_threads(rt, 6));
      rt.stop_and_join();
      CHILD_CHECK(rt.start_missing() == 0 && rt.thread_count() == 0);
    });
  }
}

TEST(ThreadStart, UnderAThreadLimitAPoolOfNoneFailsNamingTheCause) {
  if (!root()) GTEST_SKIP() << "a limit on threads of a user of its own needs root";
  in_children(5, 20, [] {
    ThreadLimit limit(0);
    try {
      Runtime rt(4);
      CHILD_CHECK(!"a runtime without threads");
    } catch (const std::system_error& e) {
      CHILD_CHECK(e.code().value() == EAGAIN);
      CHILD_CHECK(std::string(e.what()).starts_with("cannot start a thread"));
    }
    limit.raise();
    Runtime rt(4);
    CHILD_CHECK(rt.thread_count() == 4);
  });
}

TEST(ThreadStart, WithoutAddressSpaceForEveryStackAPoolRunsWithThoseThatFit) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot hold the sanitizer's mappings";
  in_children(5, 20, [] {
    AddressLimit limit(3 * kStack + (std::size_t{2} << 20));
    Runtime rt(8);
    const std::size_t started = rt.thread_count();
    CHILD_CHECK(started >= 1 && started <= 3);
    CHILD_CHECK(runs_on_threads(rt, started));
    CHILD_CHECK(rt.start_missing() == ENOMEM);  // told apart from a limit on threads
    limit.raise();
    CHILD_CHECK(rt.start_missing() == 0);
    CHILD_CHECK(runs_on_threads(rt, 8));
  });
}

TEST(ThreadStart, WithoutAddressSpaceForAnyStackAPoolFailsAsOutOfMemory) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot hold the sanitizer's mappings";
  in_children(5, 20, [] {
    AddressLimit limit(kStack / 2);
    bool no_memory = false;
    try {
      Runtime rt(4);
    } catch (const std::bad_alloc&) {
      no_memory = true;
    }
    CHILD_CHECK(no_memory);
  });
}

// The process's exchange threads and workers, in a child that forgets the
// parent's: calls go to those that started, the missing ones start on a
// later use, and a use fails only while none can.
TEST(ThreadStart, TheProcessThreadsStartWhatIsMissingOnALaterUse) {
  if (!root()) GTEST_SKIP() << "a limit on threads of a user of its own needs root";
  in_children(5, 20, [] {
    restart_after_fork();
    ThreadLimit limit(0);
    bool refused = false;
    try {
      (void)next_exchange_executor();
    } catch (const std::system_error& e) {
      refused = e.code().value() == EAGAIN;
    }
    CHILD_CHECK(refused);
    limit.raise();
    limit = ThreadLimit(1);  // the same user: now one thread
    const auto first = next_exchange_executor();
    CHILD_CHECK(next_exchange_executor() == first);  // the only one
    std::atomic<int> ran{0};
    post_to_exchange(first, [&] { ran.fetch_add(1); });
    for (int i = 0; i < 5000 && ran.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    CHILD_CHECK(ran.load() == 1);
    // No thread left for the workers.
    bool no_workers = false;
    try {
      (void)worker_executor();
    } catch (const std::system_error&) {
      no_workers = true;
    }
    CHILD_CHECK(no_workers);
    limit.raise();
    std::set<const void*> contexts;
    for (int i = 0; i < 4; ++i) contexts.insert(&next_exchange_executor().context());
    CHILD_CHECK(contexts.size() == exchange_thread_count());
    for (int i = 0; i < 4; ++i) {
      auto ex = next_exchange_executor();
      post_to_exchange(ex, [&] { ran.fetch_add(1); });
    }
    boost::asio::post(worker_executor(), [&] { ran.fetch_add(1); });
    for (int i = 0; i < 5000 && ran.load() < 6; ++i) std::this_thread::sleep_for(1ms);
    CHILD_CHECK(ran.load() == 6);
  });
}

// A thread that starts while the process forks is held as the running ones
// are, until the fork is over.
TEST(ThreadStart, ThreadsStartedWhileTheProcessForksAreHeldUntilItEnds) {
  in_children(3, 20, [] {
    restart_after_fork();  // no thread of ours yet
    park_for_fork();
    std::atomic<int> ran{0};
    post_to_exchange(next_exchange_executor(), [&] { ran.fetch_add(1); });
    boost::asio::post(worker_executor(), [&] { ran.fetch_add(1); });
    std::this_thread::sleep_for(50ms);
    CHILD_CHECK(ran.load() == 0);
    resume_after_fork();
    for (int i = 0; i < 5000 && ran.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    CHILD_CHECK(ran.load() == 2);
  });
}

}  // namespace
}  // namespace veltrane::core
