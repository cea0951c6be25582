// A forked child starts the machinery afresh: permits held by the parent's
// requests (which only the parent runs) are free again in the child, and the
// parent's own count is untouched.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <shared_mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "core/body_buffers.hpp"
#include "core/fork_lock.hpp"
#include "core/semaphore.hpp"
#include "core/threads.hpp"
#include "json/arena.hpp"

namespace veltrane::core {
namespace {

TEST(Fork, TheChildGetsEveryPermitBack) {
  auto sem = Semaphore::create(2);
  std::optional<Permit> a = sem->try_acquire();
  std::optional<Permit> b = sem->try_acquire();
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(sem->try_acquire());

  park_for_fork();
  const pid_t pid = ::fork();
  if (pid == 0) {
    restart_after_fork();
    int code = 0;
    if (sem->available() != 2) code = 1;
    std::optional<Permit> c = sem->try_acquire();
    std::optional<Permit> d = sem->try_acquire();
    if (!c || !d || sem->try_acquire()) code = 2;
    c.reset();
    if (sem->available() != 1) code = 3;
    ::_exit(code);
  }
  resume_after_fork();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(sem->available(), 0u);
  EXPECT_EQ(fork_generation(), 0u);
}

TEST(Fork, ParkingHoldsStartedThreadsAndLetsThemGo) {
  // Start the threads, park them, and see work queued meanwhile run after.
  boost::asio::any_io_executor workers = worker_executor();
  std::atomic<int> ran{0};
  park_for_fork();
  boost::asio::post(workers, [&] { ran.fetch_add(1); });
  resume_after_fork();
  for (int i = 0; i < 2000 && ran.load() == 0; ++i) ::usleep(1000);
  EXPECT_EQ(ran.load(), 1);
}

TEST(Fork, TheChildTakesLargeStorageWhileAnotherThreadOfTheParentHeldItsLock) {
  // A user's thread may be receiving or decoding a large answer (a blocking
  // call) while another forks: the kept storage's locks may be held at that
  // moment, and the child must not wait for a thread it does not have.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      give_body_buffer(take_body_buffer(256 * 1024));
      json::Arena::create(256 * 1024)->release();
    }
  });
  int failed = 0;
  for (int round = 0; round < 40; ++round) {
    park_for_fork();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(10);  // a hang ends the child with SIGALRM
      restart_after_fork();
      give_body_buffer(take_body_buffer(256 * 1024));
      json::Arena::create(256 * 1024)->release();
      ::_exit(0);
    }
    resume_after_fork();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  stop.store(true);
  busy.join();
  EXPECT_EQ(failed, 0);
}

// Forks while a thread of the parent holds `lock` (taken by `hold`); the
// child must take and give it back at once, twice, and again in a
// grandchild forked while a thread of the child holds it. The parent's
// holder still owns it afterwards. Returns the child's exit status.
template <class Lock, class Take>
int fork_while_held(Lock& lock, Take hold) {
  std::atomic<int> phase{0};
  std::thread holder([&] {
    hold(lock, [&] {
      phase.store(1);
      while (phase.load() != 2) ::usleep(100);
    });
  });
  while (phase.load() != 1) ::usleep(100);
  park_for_fork();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);  // a hang ends the child with SIGALRM
    restart_after_fork();
    for (int i = 0; i < 2; ++i) hold(lock, [] {});
    std::atomic<int> inner{0};
    std::thread child_holder([&] {
      hold(lock, [&] {
        inner.store(1);
        while (inner.load() != 2) ::usleep(100);
      });
    });
    while (inner.load() != 1) ::usleep(100);
    park_for_fork();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      restart_after_fork();
      hold(lock, [] {});
      ::_exit(0);
    }
    resume_after_fork();
    inner.store(2);
    child_holder.join();
    int status = 0;
    if (grandchild < 0 || ::waitpid(grandchild, &status, 0) != grandchild) ::_exit(3);
    ::_exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4);
  }
  resume_after_fork();
  // Still held here: the parent's lock is its own and was never touched.
  const bool still_held = !lock.try_lock();
  phase.store(2);
  holder.join();
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  if (!still_held) return -2;
  hold(lock, [] {});
  return status;
}

TEST(Fork, TheChildTakesALockThatAThreadOfTheParentHeld) {
  // A caller's thread holds a client's small locks for a moment at a time;
  // a fork at that moment must not leave the child waiting for it.
  ForkFreshLock<std::mutex> plain;
  int status = fork_while_held(plain, [](auto& l, auto&& body) {
    std::lock_guard g(l);
    body();
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ForkFreshLock<std::shared_mutex> exclusive;
  status = fork_while_held(exclusive, [](auto& l, auto&& body) {
    std::unique_lock g(l);
    body();
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ForkFreshLock<std::shared_mutex> shared;
  status = fork_while_held(shared, [](auto& l, auto&& body) {
    std::shared_lock g(l);
    body();
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace veltrane::core
