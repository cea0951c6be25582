// Lookups the system refuses: a full descriptor table, a thread that cannot
// start. Each case lowers a limit of the process, so it runs in a child
// process of its own, made afresh (this program run again: no thread has
// run and no name has been looked up there yet), ended by SIGALRM if it
// hangs; the child must end well.
//
// getaddrinfo is this executable's own for names under ".refused.test"
// (own_names.hpp): those beginning with "held" are held until the test
// lets them go, every one is 127.0.0.1; other names are the system's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_child_util.hpp"
#include "core/lookup.hpp"
#include "own_names.hpp"

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
int g_held = 0;  // lookups of "held" names begun
bool g_let_go = false;

}  // namespace

std::optional<std::vector<std::string>> veltrane::testing::own_addresses(const char* node) {
  const std::string_view name(node);
  if (!name.ends_with(".refused.test")) return std::nullopt;
  if (name.starts_with("held")) {
    std::unique_lock lock(g_mutex);
    ++g_held;
    g_changed.notify_all();
    g_changed.wait(lock, [] { return g_let_go; });
  }
  return std::vector<std::string>{"127.0.0.1"};
}

namespace veltrane::core {
namespace {

using namespace std::chrono_literals;

// Waits until `n` lookups of "held" names have begun.
void held_begun(int n) {
  std::unique_lock lock(g_mutex);
  CHILD_CHECK(g_changed.wait_for(lock, 20s, [n] { return g_held >= n; }));
}

void let_go() {
  std::lock_guard lock(g_mutex);
  g_let_go = true;
  g_changed.notify_all();
}

using Done = std::move_only_function<void(LookupResult)>;

// A `done` that hands the result to `result`.
Done deliver_to(std::future<LookupResult>& result) {
  auto got = std::make_shared<std::promise<LookupResult>>();
  result = got->get_future();
  return [got](LookupResult r) { got->set_value(std::move(r)); };
}

// Whether the `done` behind `result` was destroyed without being called.
bool destroyed_uncalled(std::future<LookupResult>& result) {
  if (result.wait_for(0s) != std::future_status::ready) return false;
  try {
    (void)result.get();
  } catch (const std::future_error& e) {
    return e.code() == std::future_errc::broken_promise;
  }
  return false;
}

// Looks `host` up and waits for the result; nothing when the lookup could
// not start or did not end in time.
std::optional<LookupResult> look_up(const std::string& host, int port) {
  std::future<LookupResult> result;
  Done done = deliver_to(result);
  if (start_lookup(host, port, done) != 0) return std::nullopt;
  if (result.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// In the child: a descriptor table of its own, a little larger than what
// is open, every slot of it taken.
class FullTable {
 public:
  FullTable() {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    CHILD_CHECK(probe >= 0);
    rlimit lim{};
    CHILD_CHECK(::getrlimit(RLIMIT_NOFILE, &lim) == 0);
    lim.rlim_cur = static_cast<rlim_t>(probe) + 64;
    CHILD_CHECK(::setrlimit(RLIMIT_NOFILE, &lim) == 0);
    held_.push_back(probe);
    fill();
  }
  void fill() {
    for (;;) {
      const int fd = ::fcntl(held_.front(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        CHILD_CHECK(errno == EMFILE);
        return;
      }
      held_.push_back(fd);
    }
  }
  void give_back(std::size_t n) {
    for (; n > 0; --n) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  void give_back_all() { give_back(held_.size()); }

 private:
  std::vector<int> held_;
};

// Under a full table the lookup is refused a descriptor: the hosts file,
// the query's socket, or the name service's own configuration in a process
// that has not read it yet (the first round). That is what it says, for a
// name the hosts file has and for one that does not exist alike, and
// nothing is kept. One descriptor is enough for a lookup, and once the
// table has room again, lookups find and keep names again.
TEST(LookupRefused, AFullDescriptorTableRefusesTheLookupNamingEMFILE) {
  in_children(1, 60, [] {
    char own[256] = {};
    CHILD_CHECK(::gethostname(own, sizeof own - 1) == 0);
    const std::vector<std::string> names = {"localhost", own, "nonexistent.invalid"};
    FullTable table;
    for (const char* round : {"before the name service is read", "after"}) {
      for (const std::string& name : names) {
        const std::optional<LookupResult> r = look_up(name, 41101);
        CHILD_CHECK(r.has_value());
        if (r->refused != EMFILE || r->found || !r->entry.empty()) {
          std::fprintf(stderr, "%s, %s: refused %d, found %d, entry '%s'\n", round, name.c_str(), r->refused,
                       int{r->found}, r->entry.c_str());
          ::_exit(1);
        }
        CHILD_CHECK(!cached_lookup(name, 41101));
      }
      table.give_back(1);
      const std::optional<LookupResult> r = look_up("localhost", 41102);
      CHILD_CHECK(r && r->refused == 0 && r->found);
      table.fill();
    }
    table.give_back_all();
    const std::optional<LookupResult> r = look_up("localhost", 41101);
    CHILD_CHECK(r && r->refused == 0 && r->found);
    CHILD_CHECK(cached_lookup("localhost", 41101) == r->entry);
  });
}

// A limit under which no new thread can start, and the way to lift it.
struct NoThread {
  const char* name;
  bool (*usable)();
  void (*impose)();
  void (*lift)();
};

// The limit `impose` sets in the child, for `lift` to raise.
std::optional<ThreadLimit> g_threads;
std::optional<AddressLimit> g_space;

const NoThread kNoThreads[] = {
    // A user of its own, allowed no thread beside the calling one; setting
    // it up needs root.
    {"a limit on threads", [] { return ::geteuid() == 0; }, [] { g_threads.emplace(0); },
     [] { g_threads->raise(); }},
    // Room for the call's own memory, not for a thread's stack (8 MiB).
    {"an address space too small for a stack", [] { return !kSanitized; },
     [] {
       CHILD_CHECK(testing::address_space() != 0);
       g_space.emplace(std::size_t{4} << 20);
     },
     [] { g_space->raise(); }},
};

class LookupThreadRefused : public ::testing::TestWithParam<NoThread> {};

// The thread is refused: start_lookup says EAGAIN and leaves `done` as it
// was, never called; the same `done` serves the next lookup once threads
// can start again.
TEST_P(LookupThreadRefused, StartLookupSaysEAGAINAndLeavesDoneToTheCaller) {
  const NoThread& way = GetParam();
  if (!way.usable()) GTEST_SKIP() << way.name << " cannot be set up here";
  in_children(1, 60, [&way] {
    std::future<LookupResult> result;
    Done done = deliver_to(result);
    way.impose();
    const int refused = start_lookup("localhost", 41201, done);
    if (refused != EAGAIN) {
      std::fprintf(stderr, "%s: start_lookup gave %d\n", way.name, refused);
      ::_exit(1);
    }
    CHILD_CHECK(static_cast<bool>(done));
    CHILD_CHECK(result.wait_for(200ms) == std::future_status::timeout);  // never called
    way.lift();
    CHILD_CHECK(start_lookup("localhost", 41201, done) == 0);
    CHILD_CHECK(result.wait_for(30s) == std::future_status::ready);
    const LookupResult r = result.get();
    CHILD_CHECK(r.refused == 0 && r.found);
  });
}

// While a lookup runs, the next ones (of other names) need threads of their
// own, which the system refuses: they wait for the running thread. A call
// that leaves such a wait before a thread took its lookup is told the
// refusal (it is why the lookup had not begun); one that leaves a lookup
// under way is told nothing. Once the running lookup ends, its thread
// takes the one still waited for, which is found.
TEST(LookupRefused, ALookupWhoseThreadWasRefusedWaitsForTheRunningOneAndTellsTheRefusalWhenLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "a limit on threads of a user of its own needs root";
  in_children(1, 60, [] {
    std::future<LookupResult> held, joined, left, served;
    Done held_done = deliver_to(held);
    CHILD_CHECK(start_lookup("held.refused.test", 41301, held_done) == 0);
    held_begun(1);
    ThreadLimit limit(0);
    Done joined_done = deliver_to(joined), left_done = deliver_to(left), served_done = deliver_to(served);
    LookupWait joined_wait = 0, left_wait = 0, served_wait = 0;
    CHILD_CHECK(start_lookup("held.refused.test", 41301, joined_done, &joined_wait) == 0);
    CHILD_CHECK(start_lookup("a.refused.test", 41302, left_done, &left_wait) == 0);
    CHILD_CHECK(start_lookup("b.refused.test", 41303, served_done, &served_wait) == 0);
    CHILD_CHECK(served.wait_for(200ms) == std::future_status::timeout);
    int refused = -1;
    CHILD_CHECK(leave_lookup(left_wait, &refused) && refused == EAGAIN);
    refused = -1;
    CHILD_CHECK(leave_lookup(joined_wait, &refused) && refused == 0);
    let_go();
    CHILD_CHECK(held.wait_for(20s) == std::future_status::ready && held.get().found);
    CHILD_CHECK(served.wait_for(20s) == std::future_status::ready);
    const LookupResult r = served.get();
    CHILD_CHECK(r.refused == 0 && r.found);
    CHILD_CHECK(destroyed_uncalled(left));
    refused = -1;
    CHILD_CHECK(!leave_lookup(served_wait, &refused) && refused == 0);  // answered already
  });
}

// A lookup whose thread was refused, begun by a thread that another lookup
// started, leaves that lookup waiting in its place: the pool is still a
// thread short, and the refusal goes with the one that waits.
TEST(LookupRefused, ARefusalStaysWithTheLookupThatWaitsInItsPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a limit on threads of a user of its own needs root";
  in_children(1, 60, [] {
    std::future<LookupResult> first, second, third;
    Done first_done = deliver_to(first), second_done = deliver_to(second), third_done = deliver_to(third);
    CHILD_CHECK(start_lookup("held1.refused.test", 41311, first_done) == 0);
    held_begun(1);
    ThreadLimit limit(0);
    CHILD_CHECK(start_lookup("held2.refused.test", 41312, second_done) == 0);  // refused a thread
    limit.raise();
    LookupWait third_wait = 0;
    CHILD_CHECK(start_lookup("c.refused.test", 41313, third_done, &third_wait) == 0);
    held_begun(2);  // the new thread took the older lookup
    CHILD_CHECK(third.wait_for(200ms) == std::future_status::timeout);
    int refused = -1;
    CHILD_CHECK(leave_lookup(third_wait, &refused) && refused == EAGAIN);
    let_go();
    CHILD_CHECK(first.wait_for(20s) == std::future_status::ready && first.get().found);
    CHILD_CHECK(second.wait_for(20s) == std::future_status::ready && second.get().found);
  });
}

INSTANTIATE_TEST_SUITE_P(Ways, LookupThreadRefused, ::testing::ValuesIn(kNoThreads),
                         [](const ::testing::TestParamInfo<NoThread>& info) {
                           return info.index == 0 ? std::string("ThreadLimit") : std::string("AddressSpace");
                         });

}  // namespace
}  // namespace veltrane::core
