// A thread of ours asleep in its reactor whose wake-up goes missing.
//
// Asio wakes a thread asleep in epoll_wait (no time-out) by re-arming its
// interrupter, an eventfd kept readable, with epoll_ctl(EPOLL_CTL_MOD,
// EPOLLIN | EPOLLERR | EPOLLET); it does so only when it has made no such
// wake-up since the reactor last returned. Here epoll_ctl is our own, and
// can drop that call (saying it succeeded): the thread then sleeps on, as
// one did at a program's exit. A stop, the exit and the hold before a fork
// must all end anyway. epoll_ctl is replaced for the whole process, hence
// an executable of its own.
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/runtime.hpp"
#include "core/threads.hpp"
#include "core_child_util.hpp"

namespace {

constexpr std::uint32_t kInterrupt = EPOLLIN | EPOLLERR | EPOLLET;

// How many of the reactor's wake-ups to drop from now on (-1: all), and
// how many were dropped.
std::atomic<int> g_to_lose{0};
std::atomic<int> g_lost{0};

bool lose_one() noexcept {
  int left = g_to_lose.load(std::memory_order_acquire);
  while (left != 0) {
    if (left < 0) return true;
    if (g_to_lose.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

}  // namespace

extern "C" [[gnu::visibility("default")]] int epoll_ctl(int epfd, int op, int fd, epoll_event* event) noexcept {
  if (op == EPOLL_CTL_MOD && event != nullptr && event->events == kInterrupt && lose_one()) {
    g_lost.fetch_add(1, std::memory_order_acq_rel);
    return 0;
  }
  return static_cast<int>(::syscall(SYS_epoll_ctl, epfd, op, fd, event));
}

namespace veltrane::core {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The threads of this process but the calling one.
std::vector<long> other_threads() {
  std::vector<long> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      const long tid = std::strtol(e->d_name, nullptr, 10);
      if (tid > 0 && tid != ::gettid()) out.push_back(tid);
    }
    ::closedir(d);
  }
  return out;
}

// Whether thread `tid` sleeps in epoll_wait (or epoll_pwait).
bool in_epoll_wait(long tid) {
  const std::string call = read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  const long nr = std::strtol(call.c_str(), nullptr, 10);
  return (nr == SYS_epoll_wait || nr == SYS_epoll_pwait) && call.find("running") == std::string::npos;
}

// Waits up to `bound` for `done()`.
template <class F>
bool eventually(F done, std::chrono::seconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A runtime of one thread that sleeps in its reactor, waiting for a timer
// far away; its thread's id in `tid`.
struct Sleeper {
  std::atomic<long> tid{0};
  std::atomic<int> stopped{0};
  Runtime rt{1, {[this] { tid.store(::gettid()); }, [this] { stopped.fetch_add(1); }}};
  boost::asio::steady_timer timer{rt.context()};

  void sleep() {
    timer.expires_after(1h);
    timer.async_wait([](boost::system::error_code) {});
    ASSERT_TRUE(eventually([&] { return tid.load() != 0 && in_epoll_wait(tid.load()); }));
  }
};

TEST(LostWakeup, AStopWhoseWakeUpIsLostStillEndsTheThread) {
  auto* s = new Sleeper;
  s->sleep();
  g_lost.store(0);
  g_to_lose.store(1);
  auto stopping = std::async(std::launch::async, [&] { return s->rt.stop_and_join(Runtime::Clock::now() + 60s); });
  const bool ended = stopping.wait_for(20s) == std::future_status::ready;
  g_to_lose.store(0);
  if (!ended) {
    // Woken by hand, so that the program can end, and its failure shows.
    boost::asio::use_service<boost::asio::detail::reactor>(s->rt.context()).interrupt();
    stopping.wait();
  }
  EXPECT_TRUE(ended) << "the stop waited on a thread that missed its wake-up";
  EXPECT_EQ(g_lost.load(), 1) << "the stop's wake-up was not the one lost: the case did not occur";
  EXPECT_EQ(stopping.get(), 0u);
  EXPECT_EQ(s->stopped.load(), 1);
  s->timer.cancel();
  delete s;
}

TEST(LostWakeup, WithEveryReactorWakeUpLostTheStopEndsAtItsBound) {
  // Left undestroyed, as the module leaves a runtime whose thread it could
  // not join: the thread may still use it.
  auto* s = new Sleeper;
  s->sleep();
  g_lost.store(0);
  g_to_lose.store(-1);
  auto stopping = std::async(std::launch::async, [&] { return s->rt.stop_and_join(Runtime::Clock::now() + 300ms); });
  const bool ended = stopping.wait_for(20s) == std::future_status::ready;
  g_to_lose.store(0);
  if (!ended) boost::asio::use_service<boost::asio::detail::reactor>(s->rt.context()).interrupt();
  const std::size_t left = stopping.get();
  EXPECT_TRUE(ended) << "the stop's wait had no bound";
  EXPECT_GE(g_lost.load(), 2) << "the wake-ups were not lost: the case did not occur";
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(s->stopped.load(), 0) << "the thread ended although no wake-up reached it";
  // The thread left behind still ends once it is woken.
  s->rt.wake();
  EXPECT_TRUE(eventually([&] { return s->stopped.load() == 1; }));
}

// The process's exchange threads, started and asleep in their reactors.
void start_exchange_threads_asleep() {
  for (std::size_t i = 0; i < exchange_thread_count(); ++i) {
    const auto ex = next_exchange_executor();
    // A task through its mailbox: a thread is marked idle only once it has
    // a mailbox, and it may have gone to sleep before it had one.
    post_to_exchange(ex, [] {});
    CHILD_CHECK(eventually([&] { return exchange_idle(ex); }));
  }
  const std::vector<long> ours = other_threads();
  CHILD_CHECK(ours.size() == exchange_thread_count());
  for (const long tid : ours) CHILD_CHECK(eventually([&] { return in_epoll_wait(tid); }));
}

TEST(LostWakeup, TheExitEndsThoughEveryReactorWakeUpIsLost) {
  // Each thread is woken through its own mailbox too.
  in_children(1, 60, [] {
    start_exchange_threads_asleep();
    g_to_lose.store(-1);
    stop_for_exit();
    CHILD_CHECK(g_lost.load() >= 1);      // the stop's own wake-up went missing
    // and every thread was joined all the same (a joined thread's task
    // leaves /proc a moment after the join returns; one left to the exit's
    // 5 s bound would still be there)
    CHILD_CHECK(eventually([] { return other_threads().empty(); }, 2s));
  });
}

TEST(LostWakeup, TheHoldBeforeAForkHoldsThreadsThatMissedItsWakeUp) {
  in_children(1, 60, [] {
    start_exchange_threads_asleep();
    g_to_lose.store(-1);
    park_for_fork();
    CHILD_CHECK(g_lost.load() >= 1);
    // Each thread is in the hold's handler, none still in its reactor.
    for (const long tid : other_threads()) CHILD_CHECK(!in_epoll_wait(tid));
    resume_after_fork();
    g_to_lose.store(0);
    stop_for_exit();
    CHILD_CHECK(eventually([] { return other_threads().empty(); }, 2s));
  });
}

}  // namespace
}  // namespace veltrane::core
