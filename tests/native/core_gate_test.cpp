// The caller gate: a fork waits for the callers' threads inside to leave and
// holds the others outside until it is done; exit stops them for good.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/threads.hpp"

namespace veltrane::core {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs `body` in a forked child (whose gate can be closed for good without
// touching this process's); the child's exit code is body's result.
int in_child(int (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void wait_for(const std::atomic<int>& value, int at_least) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (value.load() < at_least && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
}

// Whether a step on a caller's thread passes the gate within `within`. The
// thread is left behind when it does not (it goes on once the gate opens,
// or sleeps for good).
bool a_step_passes(milliseconds within) {
  auto passed = std::make_shared<std::atomic<bool>>(false);
  std::thread([passed] {
    CallerScope caller;
    GatePass pass;
    *passed = true;
  }).detach();
  const auto deadline = Clock::now() + within;
  while (!*passed && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  return *passed;
}

TEST(CallerGate, AForkWaitsForTheStepInsideAndHoldsTheNextOnesOutside) {
  std::atomic<int> stage{0};
  std::atomic<bool> second_step{false};
  std::thread caller([&] {
    CallerScope scope;
    {
      GatePass pass;
      stage = 1;
      std::this_thread::sleep_for(milliseconds(80));
      stage = 2;
    }
    GatePass next;  // waits while the gate is closed
    second_step = true;
  });
  wait_for(stage, 1);
  const auto start = Clock::now();
  close_caller_gate_for_fork();
  const auto waited = Clock::now() - start;
  EXPECT_EQ(stage.load(), 2);  // the step inside ended before the gate closed
  EXPECT_LT(waited, milliseconds(1500));
  {
    GatePass elsewhere;  // a thread that is no caller's never waits
  }
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(second_step.load());
  open_caller_gate();
  caller.join();
  EXPECT_TRUE(second_step.load());
  EXPECT_TRUE(a_step_passes(std::chrono::seconds(5)));
}

std::atomic<int> g_woken{0};
void count_wake(void*) { g_woken.fetch_add(1); }

TEST(CallerGate, ClosingCutsAWaitInsideShortAndAWaitListedLateIsSkipped) {
  g_woken = 0;
  std::atomic<int> stage{0};
  std::thread caller([&] {
    CallerScope scope;
    GatePass pass;
    GateWait waiting(&count_wake, nullptr);
    stage = 1;
    // Stands for libcurl's poll, which the wake-up ends.
    while (g_woken.load() == 0) std::this_thread::sleep_for(milliseconds(1));
    stage = 2;
  });
  wait_for(stage, 1);
  close_caller_gate_for_fork();
  EXPECT_EQ(stage.load(), 2);
  EXPECT_EQ(g_woken.load(), 1);
  {
    GateWait late(&count_wake, nullptr);
    EXPECT_TRUE(late.closing());
  }
  open_caller_gate();
  caller.join();
  GateWait open(&count_wake, nullptr);
  EXPECT_FALSE(open.closing());
}

TEST(CallerGate, AThreadInsidePassesAgainAndCanFork) {
  CallerScope scope;
  GatePass outer;
  // Closing from inside does not wait for itself, and a step within the
  // step passes at once.
  const auto start = Clock::now();
  close_caller_gate_for_fork();
  EXPECT_LT(Clock::now() - start, milliseconds(500));
  {
    GatePass inner;  // would wait for ever were it not free
  }
  park_for_fork();
  const pid_t pid = ::fork();
  if (pid == 0) {
    restart_after_fork();
    open_caller_gate();
    int code = 0;
    if (!a_step_passes(std::chrono::seconds(5))) code = 1;
    ::_exit(code);
  }
  resume_after_fork();
  open_caller_gate();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

int exit_closes_for_good() {
  static std::atomic<int> stage{0};
  static std::atomic<bool> went_on{false};
  std::thread inside([] {
    CallerScope scope;
    {
      GatePass pass;
      stage = 1;
      std::this_thread::sleep_for(milliseconds(50));
    }
    stage = 2;
    GatePass next;  // sleeps for good
    went_on = true;
  });
  inside.detach();
  wait_for(stage, 1);
  const auto start = Clock::now();
  close_caller_gate_for_exit();
  const auto waited = Clock::now() - start;
  if (!caller_gate_closed_for_exit()) return 1;
  if (stage.load() != 2) return 2;             // waited for the step inside
  if (waited > milliseconds(400)) return 3;    // and no longer than that
  std::this_thread::sleep_for(milliseconds(50));
  if (went_on.load()) return 4;
  open_caller_gate();  // only a fork's closing is undone
  if (a_step_passes(milliseconds(100))) return 5;
  return 0;
}

TEST(CallerGate, ExitClosesItForGood) { EXPECT_EQ(in_child(&exit_closes_for_good), 0); }

int exit_wait_is_bounded() {
  std::thread stuck([] {
    CallerScope scope;
    GatePass pass;
    std::this_thread::sleep_for(std::chrono::seconds(30));
  });
  stuck.detach();
  std::this_thread::sleep_for(milliseconds(20));
  const auto start = Clock::now();
  close_caller_gate_for_exit();
  return Clock::now() - start < milliseconds(900) ? 0 : 1;
}

TEST(CallerGate, ExitWaitsABoundedTimeForAStepThatDoesNotEnd) {
  EXPECT_EQ(in_child(&exit_wait_is_bounded), 0);
}

}  // namespace
}  // namespace veltrane::core
