// Sockets libcurl closes or forgets, as the exchange thread's watch sees
// them.
//
// A host of several addresses of each family, all dropping the handshake
// but the last: the module tries them in turn, then hands libcurl the
// socket that answered. A caller's thread polls the attempts itself; the
// exchange thread is woken only by their events and its timers. An awaited
// call answers no later than a blocking one.
//
// An entry of the watch that cannot be armed again (its socket gone from
// under its number, or refused): the call ends at once, not at its
// time-out.
//
// The names are this executable's own (its getaddrinfo answers them),
// IPv6 by ::1 and IPv4-mapped addresses (loopback has one IPv6 address),
// and its epoll_ctl and curl_multi_socket_all can be made to fail or be
// counted: replaced for the whole process, hence an executable of its own.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/transport.hpp"
#include "core_test_server.hpp"
#include "core_tls_test_util.hpp"
#include "own_names.hpp"
#include "core_dropping.hpp"

using veltrane::testing::Dropping;

namespace {

// ---- names of several addresses ---------------------------------------------------------

std::mutex g_names_mutex;
std::map<std::string, std::vector<std::string>> g_names;  // name -> addresses, in order
// ---- the rearm that fails ---------------------------------------------------------------

// How the watch's first re-arming of an entry for reading of a socket to
// `port` that has received bytes (the answer's first) fails. Counted by what
// the socket received, not by the order of the re-armings: that order
// follows who connects and when libcurl reads, which differ by version.
enum class Refusal { None, Swapped, NoMemory };
struct Sabotage {
  std::atomic<Refusal> how{Refusal::None};
  std::atomic<int> port{0};
  std::atomic<bool> done{false};  // the refusal was made
  int source = -1;                // an open /dev/null, put under the socket's number (Swapped)
};
Sabotage g_sabotage;

std::atomic<int> g_steps_of_all{0};  // curl_multi_socket_all calls

int peer_port(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return 0;
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
  return 0;
}

// The C library's tcp_info ends before the kernel's count of the bytes a
// socket received; the kernel's layout goes on with four 64-bit counts.
struct TcpInfo {
  tcp_info base;
  std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
};
static_assert(offsetof(TcpInfo, bytes_received) == 128);

bool has_received(int fd) {
  TcpInfo info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && len >= sizeof info &&
         info.bytes_received > 0;
}

}  // namespace

// The names the test lists are answered with their addresses.
std::optional<std::vector<std::string>> veltrane::testing::own_addresses(const char* node) {
  std::lock_guard lock(g_names_mutex);
  if (auto it = g_names.find(node); it != g_names.end()) return it->second;
  return std::nullopt;
}

extern "C" [[gnu::visibility("default")]] int epoll_ctl(int epfd, int op, int fd, epoll_event* event) noexcept {
  Sabotage& s = g_sabotage;
  const Refusal how = s.how.load(std::memory_order_acquire);
  if (how != Refusal::None && op == EPOLL_CTL_MOD && event != nullptr && (event->events & EPOLLIN) &&
      peer_port(fd) == s.port.load() && has_received(fd) && !s.done.exchange(true)) {
    if (how == Refusal::NoMemory) {
      errno = ENOMEM;
      return -1;
    }
    // Its socket goes from under the number, which now names a file.
    ::dup3(s.source, fd, O_CLOEXEC);
  }
  return static_cast<int>(::syscall(SYS_epoll_ctl, epfd, op, fd, event));
}

extern "C" [[gnu::visibility("default")]] CURLMcode curl_multi_socket_all(CURLM* multi, int* running) {
  g_steps_of_all.fetch_add(1);
  using Real = CURLMcode (*)(CURLM*, int*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "curl_multi_socket_all"));
  return real(multi, running);
}

namespace veltrane::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::exchange;
using testing::exchange_blocking;
using testing::outcome;


std::shared_ptr<Transport> client(std::uint64_t timeout_ms) {
  TransportConfig config;
  config.timeout_ms = timeout_ms;
  auto made = Transport::create(config);
  if (!made) throw std::runtime_error(made.error().debug());
  return *made;
}

// ---- several addresses of each family ---------------------------------------------------

// The addresses of a host, in order; the server answers on 127.0.0.1, the
// last. "drop:" addresses drop every handshake; "none:" ones have nothing
// listening (the handshake is refused at once).
struct Layout {
  const char* name;
  std::vector<std::string> addresses;
};

struct Timed {
  ExchangeResult result;
  Clock::duration took{};
};

class SeveralAddresses : public ::testing::TestWithParam<Layout> {};

TEST_P(SeveralAddresses, AnAwaitedCallAnswersNoLaterThanABlockingOne) {
  const Layout& layout = GetParam();
  std::vector<std::string> addresses;
  std::vector<std::string> dropping;
  for (const std::string& a : layout.addresses) {
    const auto colon = a.find(':');
    const std::string kind = a.substr(0, colon), address = a.substr(colon + 1);
    addresses.push_back(address);
    if (kind == "drop") dropping.push_back(address.starts_with("::ffff:") ? address.substr(7) : address);
  }
  addresses.push_back("127.0.0.1");

  // Every address on the server's port; another server when that port is
  // taken on one of them.
  std::optional<testing::TestServer> server;
  std::vector<std::unique_ptr<Dropping>> drops;
  for (int i = 0; i < 10; ++i) {
    drops.clear();
    server.emplace();
    for (const std::string& d : dropping) {
      auto drop = std::make_unique<Dropping>(d, server->port());
      if (!drop->full()) break;
      drops.push_back(std::move(drop));
    }
    if (drops.size() == dropping.size()) break;
  }
  ASSERT_EQ(drops.size(), dropping.size()) << "no port free on every address";
  server->script("/a", {{.body = "answer"}});
  // A name for each way, so that neither finds the other's lookup cached.
  auto url_of = [&](const char* way) {
    const std::string name = std::string(layout.name) + "." + way + ".several.veltrane.test";
    std::lock_guard lock(g_names_mutex);
    g_names[name] = addresses;
    return "http://" + name + ":" + std::to_string(server->port()) + "/a";
  };
  HttpRequest awaited_request, blocking_request;
  awaited_request.url = url_of("awaited");
  blocking_request.url = url_of("blocking");

  // One after the other, each on a client of its own: a call beside would
  // take the numbers that libcurl's closed sockets free.
  const auto awaited_client = client(30000), blocking_client = client(30000);
  auto timed = [](auto call) {
    const auto start = Clock::now();
    ExchangeResult r = call();
    return Timed{std::move(r), Clock::now() - start};
  };
  const Timed a = timed([&] { return testing::run_sync(exchange(awaited_client, awaited_request)); });
  const Timed b = timed([&] { return exchange_blocking(blocking_client, blocking_request); });
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  ASSERT_TRUE(a.result.has_value()) << "awaited, after " << ms(a.took) << " ms: " << outcome(a.result);
  EXPECT_EQ(a.result->body, "answer");
  EXPECT_LE(a.took, b.took + 500ms) << "awaited " << ms(a.took) << " ms, blocking " << ms(b.took)
                                    << " ms: " << outcome(b.result);
}

// Two of each family, three of each; one whose second family's first
// address refuses the handshake at once; and two that refuse before one
// that answers.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SeveralAddresses,
    ::testing::Values(
        Layout{"two-of-each", {"drop:::1", "drop:127.0.0.2", "drop:::ffff:127.0.0.5", "drop:127.0.0.3"}},
        Layout{"three-of-each",
               {"drop:::1", "drop:127.0.0.2", "drop:::ffff:127.0.0.5", "drop:127.0.0.3", "drop:::ffff:127.0.0.6"}},
        Layout{"a-refusal-first",
               {"drop:::1", "none:127.0.0.7", "drop:::ffff:127.0.0.5", "drop:127.0.0.2", "drop:::ffff:127.0.0.6"}},
        Layout{"two-refusals", {"none:127.0.0.7", "none:127.0.0.8"}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& c : n)
        if (c == '-') c = '_';
      return n;
    });

// ---- an entry that cannot be armed again ------------------------------------------------

struct RefusalCase {
  const char* name;
  Refusal how;
};

class RearmRefused : public ::testing::TestWithParam<RefusalCase> {};

// The answer's bytes arrive, its last is held back: the watch re-arms the
// socket's entry for reading, and that fails. Whether the socket went from
// under its number (closed without a word: every transfer takes a step,
// and libcurl finds the connection ended) or is still there and cannot be
// watched (its transfer fails), the call ends at once, not at its
// time-out; the next call answers.
TEST_P(RearmRefused, TheCallEndsAtOnce) {
  testing::TestServer server;
  // The head comes a moment after the request, so that the entry waits
  // for it first, then the body a byte at a time. libcurl reads the socket
  // in any step of its transfer, its own time-outs' too (7.88 sets one
  // about 200 ms after the connect): bytes read there before the watch takes
  // their event leave the entry armed, not fired, and it fires for the
  // next bytes instead. One of them comes while no such step runs.
  server.script("/held", {{.delay = 100ms, .body = "a body held back", .hold_body = true, .trickle = 50ms}});
  server.script("/a", {{.body = "answer"}});
  g_sabotage.source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(g_sabotage.source, 0);
  g_sabotage.port.store(server.port());
  g_sabotage.done.store(false);
  const int steps = g_steps_of_all.load();
  g_sabotage.how.store(GetParam().how, std::memory_order_release);

  constexpr std::uint64_t kTimeoutMs = 20000;
  const auto c = client(kTimeoutMs);
  HttpRequest held;
  held.url = server.url("/held");
  const auto start = Clock::now();
  const ExchangeResult out = testing::run_sync(exchange(c, held));
  const auto took = Clock::now() - start;
  g_sabotage.how.store(Refusal::None);
  ::close(g_sabotage.source);

  ASSERT_TRUE(g_sabotage.done.load()) << "no entry was re-armed for reading once the answer's bytes came";
  ASSERT_FALSE(out.has_value());
  EXPECT_FALSE(out.error().timed_out()) << outcome(out);
  EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs / 2)) << outcome(out);
  if (GetParam().how == Refusal::Swapped)
    EXPECT_GT(g_steps_of_all.load(), steps) << "no step of every transfer";
  else
    EXPECT_TRUE(out.error().out_of_memory()) << outcome(out);

  HttpRequest again;
  again.url = server.url("/a");
  const ExchangeResult next = testing::run_sync(exchange(c, again));
  ASSERT_TRUE(next.has_value()) << outcome(next);
  EXPECT_EQ(next->body, "answer");
}

INSTANTIATE_TEST_SUITE_P(Refusals, RearmRefused,
                         ::testing::Values(RefusalCase{"SocketGone", Refusal::Swapped},
                                           RefusalCase{"NoMemory", Refusal::NoMemory}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::core
