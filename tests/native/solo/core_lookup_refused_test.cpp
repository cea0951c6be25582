// Lookups the system refuses: a full descriptor table, a thread that cannot
// start. Each case lowers a limit of the process, so it runs in a child
// process of its own, made afresh (this program run again: no thread has
// run and no name has been looked up there yet), ended by SIGALRM if it
// hangs; the child must end well.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_child_util.hpp"
#include "core/lookup.hpp"

namespace veltrane::core {
namespace {

using namespace std::chrono_literals;

using Done = std::move_only_function<void(LookupResult)>;

// A `done` that hands the result to `result`.
Done deliver_to(std::future<LookupResult>& result) {
  auto got = std::make_shared<std::promise<LookupResult>>();
  result = got->get_future();
  return [got](LookupResult r) { got->set_value(std::move(r)); };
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

INSTANTIATE_TEST_SUITE_P(Ways, LookupThreadRefused, ::testing::ValuesIn(kNoThreads),
                         [](const ::testing::TestParamInfo<NoThread>& info) {
                           return info.index == 0 ? std::string("ThreadLimit") : std::string("AddressSpace");
                         });

}  // namespace
}  // namespace veltrane::core
