// libcurl running out of memory, one allocation at a time.
//
// The process gives libcurl an allocator of its own (hence an executable of
// its own) that can be told to fail on one thread: the Nth allocation only,
// or every one from the Nth on. A call is made for each N in turn, until N
// passes the last allocation of a call, on both paths a call takes (a
// blocking call's transfer driven by its own thread, an awaited one's by
// the exchange thread). Each call must end, either with the answer or with
// a failure that says memory ran out (MemoryError in Python), never as a
// network error; and the calls after it on the same client must answer.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <execinfo.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/caller_multi.hpp"
#include "core/curl_memory.hpp"
#include "core/threads.hpp"
#include "core/transport.hpp"
#include "core/url.hpp"
#include "core_test_server.hpp"
#include "core_test_util.hpp"

namespace veltrane::core {
namespace {

// ---- libcurl's allocator, failing on request -------------------------------------

// On the thread that armed it: allocations still to go before the failing
// one (-1: none fails), and whether the ones after it fail too.
thread_local long t_countdown = -1;
thread_local bool t_after_too = false;
thread_local bool t_failed = false;

bool fails_now() noexcept {
  if (t_countdown < 0) return false;
  if (t_countdown > 0) {
    --t_countdown;
    return false;
  }
  t_failed = true;
  count_curl_allocation_failure();  // as the module's own allocator would
  if (!t_after_too) t_countdown = -1;
  errno = ENOMEM;  // as malloc says it
  return true;
}

void* test_malloc(std::size_t n) { return fails_now() ? nullptr : std::malloc(n); }
void test_free(void* p) { std::free(p); }
void* test_realloc(void* p, std::size_t n) { return fails_now() ? nullptr : std::realloc(p, n); }
char* test_strdup(const char* s) {
  if (fails_now()) return nullptr;
  const std::size_t n = std::strlen(s) + 1;
  char* out = static_cast<char*>(std::malloc(n));
  if (out != nullptr) std::memcpy(out, s, n);
  return out;
}
void* test_calloc(std::size_t n, std::size_t size) { return fails_now() ? nullptr : std::calloc(n, size); }

// Before anything in the process starts libcurl (the transport's own
// curl_global_init then only counts one more user).
const bool g_allocator_set = curl_global_init_mem(CURL_GLOBAL_DEFAULT, test_malloc, test_free, test_realloc,
                                                  test_strdup, test_calloc) == CURLE_OK;

void arm(long n, bool after_too) {
  t_countdown = n;
  t_after_too = after_too;
  t_failed = false;
}

// Disarms; says whether an allocation failed since arm().
bool disarm() {
  t_countdown = -1;
  return t_failed;
}

// ---- calls --------------------------------------------------------------------------

enum class Path { Blocking, Awaited };

boost::asio::awaitable<ExchangeResult> exchange(std::shared_ptr<Transport> t, HttpRequest r) {
  co_return co_await t->async_exchange(std::move(r), boost::asio::use_awaitable);
}

// As a blocking call of the module runs: the transfer on a pool lent to
// this thread, which drives it.
ExchangeResult exchange_blocking(std::shared_ptr<Transport> t, HttpRequest r) {
  boost::asio::io_context& io = caller_context();
  io.restart();
  std::optional<ExchangeResult> out;
  boost::asio::co_spawn(io, exchange(std::move(t), std::move(r)),
                        [&](std::exception_ptr e, ExchangeResult v) {
                          if (e) std::rethrow_exception(e);
                          out.emplace(std::move(v));
                        });
  CallerScope scope;
  io.run();
  return std::move(*out);
}

// Runs `f` on the transport's exchange thread and waits for it.
template <class F>
void on_exchange_thread(const Transport& t, F f) {
  std::promise<void> done;
  post_to_exchange(t.executor(), [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// One call with the Nth allocation of libcurl failing (and the later ones
// too when `after_too`) on the thread that drives the transfer; says
// whether an allocation failed.
bool call_failing(Path path, const std::shared_ptr<Transport>& t, const HttpRequest& r, long n, bool after_too,
                  ExchangeResult& out) {
  if (path == Path::Blocking) {
    arm(n, after_too);
    out = exchange_blocking(t, r);
    return disarm();
  }
  on_exchange_thread(*t, [&] { arm(n, after_too); });
  out = testing::run_sync(exchange(t, r));
  bool failed = false;
  on_exchange_thread(*t, [&] { failed = disarm(); });
  return failed;
}

std::string outcome(const ExchangeResult& r) {
  return r ? "status " + std::to_string(r->status) + ", " + std::to_string(r->body.size()) + " bytes"
           : r.error().debug() + " (" + r.error().text() + ")";
}

struct Case {
  const char* name;
  Path path;
  bool after_too;
  bool by_name = false;  // the host by this machine's name: libcurl looks it up
};

// This machine's name, when it names 127.0.0.1 (where the test server
// listens); empty otherwise.
std::string own_name_on_loopback() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || std::string_view(name) == "localhost") return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
  bool loopback = false;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next)
    loopback |= reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  ::freeaddrinfo(found);
  return loopback ? std::string(name) : std::string();
}

// The process's descriptors of the kinds a multi handle takes for its
// wake-up (a unix socket pair in libcurl 7.88, an eventfd in 8.14), and
// epoll sets (an exchange thread's handle watches its sockets in one), by
// kind.
std::map<std::string, int> wake_up_kinds() {
  std::set<std::string> unix_inodes;
  std::ifstream table("/proc/self/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i <= 6 && fields >> field; ++i) {
    }
    unix_inodes.insert(field);
  }
  std::map<std::string, int> kinds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return kinds;
  while (const dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    char link[256] = {};
    const std::string path = std::string("/proc/self/fd/") + d->d_name;
    if (::readlink(path.c_str(), link, sizeof link - 1) <= 0) continue;
    const std::string_view l(link);
    if (l.starts_with("socket:[") && unix_inodes.contains(std::string(l.substr(8, l.size() - 9))))
      ++kinds["unix socket"];
    else if (l == "anon_inode:[eventfd]")
      ++kinds["eventfd"];
    else if (l == "anon_inode:[eventpoll]")
      ++kinds["epoll"];
  }
  ::closedir(dir);
  return kinds;
}

std::string shown(const std::map<std::string, int>& kinds) {
  std::string out;
  for (const auto& [kind, n] : kinds) out += kind + ": " + std::to_string(n) + "; ";
  return out;
}

class CurlMemory : public ::testing::TestWithParam<Case> {
 protected:
  testing::TestServer server;
};

TEST_P(CurlMemory, EachCallAnswersOrSaysMemoryRanOut) {
  ASSERT_TRUE(g_allocator_set);
  const Case c = GetParam();
  // An answer of a few reads, so that libcurl allocates while it arrives.
  const std::string body(300 * 1024, 'x');
  server.script("/a", {{.body = body}});
  HttpRequest request;
  // With a query: libcurl may go on past a failed allocation with a request
  // that lacks it, and the server answers that one all the same.
  const std::string target = "/a?token_id=x46";
  request.url = server.url(target);
  if (c.by_name) {
    const std::string name = own_name_on_loopback();
    if (name.empty()) GTEST_SKIP() << "this machine's name does not name 127.0.0.1";
    request.url = "http://" + name + request.url.substr(request.url.find(':', 5));
  }
  request.headers = {{"X-Call", "1"}};

  // What the process holds once the handles it keeps are made, those kept
  // idle closed: each exchange thread's (a blocking call that can have no
  // handle of its own goes by its exchange thread's).
  {
    std::vector<boost::asio::any_io_executor> warmed;
    for (int i = 0; i < 16 && warmed.size() < 2; ++i) {
      TransportConfig config;
      auto transport = Transport::create(config);
      ASSERT_TRUE(transport.has_value());
      if (std::find(warmed.begin(), warmed.end(), (*transport)->executor()) != warmed.end()) continue;
      warmed.push_back((*transport)->executor());
      ExchangeResult first = testing::run_sync(exchange(*transport, request));
      ASSERT_TRUE(first.has_value()) << outcome(first);
      first = exchange_blocking(*transport, request);
      ASSERT_TRUE(first.has_value()) << outcome(first);
    }
    ASSERT_EQ(warmed.size(), 2u);
  }
  close_idle_caller_multis();
  const auto held = wake_up_kinds();

  int memory_errors = 0;
  long n = 0;
  for (;; ++n) {
    ASSERT_LT(n, 5000) << "libcurl allocates without end";
    // A multi handle of its own, whose name cache is empty: the host's
    // addresses (looked up by the module, which libcurl's allocator does
    // not serve) are handed to libcurl's cache anew in each round.
    if (c.by_name) close_idle_caller_multis();
    // A pool of its own for each round (the settings differ), so that each
    // round goes the same way up to its failure.
    TransportConfig config;
    config.timeout_ms = 5000 + static_cast<std::uint64_t>(n);
    auto transport = Transport::create(config);
    ASSERT_TRUE(transport.has_value());
    ExchangeResult out;
    const bool failed = call_failing(c.path, *transport, request, n, c.after_too, out);
    if (out) {
      EXPECT_EQ(out->status, 200) << "N=" << n;
      EXPECT_EQ(out->body, body) << "N=" << n;
      // The answer is to the request as it was asked.
      const auto received = server.requests();
      ASSERT_FALSE(received.empty()) << "N=" << n;
      EXPECT_EQ(received.back().target, target) << "N=" << n;
    } else {
      EXPECT_TRUE(failed) << "N=" << n << ": " << outcome(out);
      // Memory, wherever it ran out: libcurl's name cache included.
      ++memory_errors;
      EXPECT_TRUE(out.error().out_of_memory()) << "N=" << n << ": " << outcome(out);
    }
    // The same client answers again once memory is back.
    ExchangeResult again = c.path == Path::Blocking ? exchange_blocking(*transport, request)
                                                    : testing::run_sync(exchange(*transport, request));
    ASSERT_TRUE(again.has_value()) << "N=" << n << ": " << outcome(again);
    EXPECT_EQ(again->body, body);
    if (!failed) break;  // past the last allocation of a call
  }
  // Many of the failures failed the call (the rest were ones libcurl
  // recovers from).
  EXPECT_GT(n, 10);
  EXPECT_GT(memory_errors, 0);
  // Each multi handle retired on the way (libcurl ran out of memory inside
  // it) gave its wake-up descriptors back.
  close_idle_caller_multis();
  EXPECT_EQ(shown(wake_up_kinds()), shown(held));
}

INSTANTIATE_TEST_SUITE_P(Paths, CurlMemory,
                         ::testing::Values(Case{"BlockingOne", Path::Blocking, false},
                                           Case{"BlockingFromThenOn", Path::Blocking, true},
                                           Case{"AwaitedOne", Path::Awaited, false},
                                           Case{"AwaitedFromThenOn", Path::Awaited, true},
                                           Case{"BlockingByNameOne", Path::Blocking, false, true},
                                           Case{"BlockingByNameFromThenOn", Path::Blocking, true, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// URLs are read and joined by the module alone: with every one of libcurl's
// allocations failing, each parse and join still answers as it would.
TEST(CurlMemoryUrl, ParseAndJoinNeverGoThroughLibcurl) {
  ASSERT_TRUE(g_allocator_set);
  const std::string base_text = "http://u:p@127.0.0.1:8080/base?x=1";
  const char* references[] = {"/markets?limit=1", "markets", "?q=1", "//other.example/x", "https://h.example/y",
                              "/a b?c d", "//\xc3\xa9.example/"};
  for (const char* ref : references) {
    arm(0, true);
    auto base = ParsedUrl::parse(base_text);
    ASSERT_TRUE(base.has_value());
    auto joined = base->join(ref);
    EXPECT_FALSE(disarm()) << ref;
    ASSERT_TRUE(joined.has_value()) << ref;
  }
}

}  // namespace
}  // namespace veltrane::core
