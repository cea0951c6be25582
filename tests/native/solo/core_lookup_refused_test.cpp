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
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/lookup.hpp"

namespace veltrane::core {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A check inside the child: a failure ends it with a message.
#define CHILD_CHECK(cond)                                             \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ::_exit(1);                                                     \
    }                                                                 \
  } while (0)

void in_child(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(60);
        try {
          body();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "escaped: %s\n", e.what());
          ::_exit(2);
        }
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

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
  in_child([] {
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

rlimit g_saved{};

const NoThread kNoThreads[] = {
    // A user of its own (none other runs as it), allowed no thread beside
    // the calling one; setting it up needs root.
    {"a limit on threads", [] { return ::geteuid() == 0; },
     [] {
       const auto id = static_cast<uid_t>(100000 + ::getpid());
       CHILD_CHECK(::setgid(id) == 0 && ::setuid(id) == 0);
       CHILD_CHECK(::getrlimit(RLIMIT_NPROC, &g_saved) == 0);
       rlimit lim = g_saved;
       lim.rlim_cur = 1;
       CHILD_CHECK(::setrlimit(RLIMIT_NPROC, &lim) == 0);
     },
     [] {
       rlimit lim = g_saved;
       lim.rlim_cur = lim.rlim_max;
       CHILD_CHECK(::setrlimit(RLIMIT_NPROC, &lim) == 0);
     }},
    // Room for the call's own memory, not for a thread's stack (8 MiB);
    // the sanitizers' own mappings do not fit under such a limit.
    {"an address space too small for a stack", [] { return !kSanitized; },
     [] {
       std::size_t mapped = 0;
       std::ifstream in("/proc/self/status");
       for (std::string line; std::getline(in, line);)
         if (line.rfind("VmSize:", 0) == 0) mapped = std::stoul(line.substr(7)) * 1024;
       CHILD_CHECK(mapped != 0);
       CHILD_CHECK(::getrlimit(RLIMIT_AS, &g_saved) == 0);
       rlimit lim = g_saved;
       lim.rlim_cur = mapped + (std::size_t{4} << 20);
       CHILD_CHECK(::setrlimit(RLIMIT_AS, &lim) == 0);
     },
     [] { CHILD_CHECK(::setrlimit(RLIMIT_AS, &g_saved) == 0); }},
};

class LookupThreadRefused : public ::testing::TestWithParam<NoThread> {};

// The thread is refused: start_lookup says EAGAIN and leaves `done` as it
// was, never called; the same `done` serves the next lookup once threads
// can start again.
TEST_P(LookupThreadRefused, StartLookupSaysEAGAINAndLeavesDoneToTheCaller) {
  const NoThread& way = GetParam();
  if (!way.usable()) GTEST_SKIP() << way.name << " cannot be set up here";
  in_child([&way] {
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
