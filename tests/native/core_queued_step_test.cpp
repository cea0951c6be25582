// A step queued with no allocation: queued at most once at a time, and safe
// to post from a thread that holds nothing of the context it posts to.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/queued_step.hpp"

namespace veltrane::core {
namespace {

namespace asio = boost::asio;

// A step that writes its name into `ran` each time it runs (and a '-' when
// its context went with it still queued), and posts itself again from its
// run while `again` is above zero.
struct Named {
  Named(char n, std::string* r) : name(n), ran(r) {}
  static void run(void* arg, bool ran_here) {
    auto* self = static_cast<Named*>(arg);
    *self->ran += ran_here ? self->name : '-';
    if (ran_here && self->again > 0) {
      --self->again;
      self->reposted = self->step.post(*self->io);
    }
  }
  char name;
  std::string* ran;
  asio::io_context* io = nullptr;
  int again = 0;
  bool reposted = false;
  QueuedStep step{&Named::run, this};
};

TEST(QueuedStep, ASecondPostWhileQueuedIsRefusedAndEveryOtherStepStillRuns) {
  asio::io_context io;
  std::string ran;
  Named a('a', &ran), b('b', &ran), c('c', &ran);
  EXPECT_TRUE(a.step.post(io));
  EXPECT_TRUE(b.step.post(io));
  // Queued again, `a` would cut the queue after itself: `b` lost.
  EXPECT_FALSE(a.step.post(io));
  EXPECT_TRUE(c.step.post(io));
  EXPECT_EQ(io.poll(), 3u);
  EXPECT_EQ(ran, "abc");
  // Run, it may be queued again; and its own run may queue it again.
  a.io = &io;
  a.again = 1;
  EXPECT_TRUE(a.step.post(io));
  EXPECT_TRUE(b.step.post(io));
  io.restart();
  // Nothing is left queued: run() returns only once no work is left.
  io.run();
  EXPECT_TRUE(a.reposted);
  EXPECT_EQ(ran, "abcaba");
}

TEST(QueuedStep, AStepQueuedWhenItsContextGoesIsToldAndMayBeQueuedAgain) {
  std::string ran;
  Named a('a', &ran);
  {
    asio::io_context io;
    EXPECT_TRUE(a.step.post(io));
    EXPECT_FALSE(a.step.post(io));
  }
  EXPECT_EQ(ran, "-");
  asio::io_context io;
  EXPECT_TRUE(a.step.post(io));
  io.run();
  EXPECT_EQ(ran, "-a");
}

// The step lets go of the only thing that kept its context running; the
// context's thread then returns from run() and destroys the context. The
// posting thread holds nothing of it: the post must be over before that.
// (ThreadSanitizer saw the post wake the context's thread after the
// context was gone.)
struct LastWork {
  static void run(void* arg, bool) { static_cast<LastWork*>(arg)->work.reset(); }
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  QueuedStep step{&LastWork::run, this};
};

TEST(QueuedStep, APostFromAThreadHoldingNothingOfTheContextIsOverBeforeTheContextGoes) {
  for (int round = 0; round < 200; ++round) {
    // Every other round as a blocking caller's context, made for one thread.
    auto io = round % 2 == 0 ? std::make_unique<asio::io_context>() : std::make_unique<asio::io_context>(1);
    asio::io_context* target = io.get();
    LastWork last;
    last.work.emplace(io->get_executor());
    std::atomic<bool> running{false};
    std::thread context_thread([&] {
      running.store(true);
      io->run();
      io.reset();
    });
    while (!running.load()) std::this_thread::yield();
    bool posted = false;
    std::thread poster([&last, &posted, target] { posted = last.step.post(*target); });
    poster.join();
    context_thread.join();
    ASSERT_TRUE(posted) << round;
    ASSERT_FALSE(last.work.has_value()) << round;
  }
}

}  // namespace
}  // namespace veltrane::core
