// A handle that retires for want of memory closes only the sockets its
// transfers still hold.
//
// libcurl gives the first of a host's two addresses half of the connect
// time-out, then closes that connect attempt without its close callback and
// opens a socket for the next address. The number it closed may name
// another file by then: here, a file of the test's put under it at that
// very moment. Then an allocation on the exchange thread fails (the Nth
// after the next address's socket opened, N going up) until the handle
// retires with the transfer inside it: its connection's sockets are closed
// by hand, and the file under the old number must still be open, the same
// file, while the socket the connection still held is closed. Whatever N
// does, the file stays open, and the client answers afterwards.
//
// Both addresses drop every handshake (a listener whose accept queue is
// full). The name is this executable's own: its getaddrinfo answers it, as
// its socket() puts the file under the closed number; both, like the
// allocators (libcurl's, operator new, Asio's aligned_alloc), are replaced
// for the whole process, hence an executable of its own.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/socket_watch.hpp"
#include "core/threads.hpp"
#include "core/transport.hpp"
#include "core_failing_memory.hpp"
#include "core_test_server.hpp"
#include "core_test_util.hpp"
#include "own_names.hpp"
#include "core_dropping.hpp"

using veltrane::testing::Dropping;

namespace {

// ---- a name with two addresses ------------------------------------------------------------

constexpr char kName[] = "two.veltrane.test";
constexpr const char* kAddresses[] = {"127.0.0.2", "127.0.0.3"};
// ---- the file put under the number libcurl closed -----------------------------------------

// What socket() does while a round runs (all on the exchange thread, inside
// libcurl's call, but for `stage`, which the test thread sets and reads).
struct Round {
  std::atomic<int> stage{0};  // 0 off; 1 before the first address's socket; 2 before the next's; 3 done
  long fail_at = -1;          // the allocation to fail once the next socket is open
  int source = -1;            // an open /dev/null, copied under the closed number
  int first = -1;             // the first address's socket
  bool first_closed = false;  // ... was closed when the next one was opened
  bool placed = false;        // the copy of `source` now has that number
  int next = -1;              // the next address's socket
  std::uint64_t next_id = 0;  // ... its identity
};
Round g_round;

// Counted on the exchange thread: a handle that retired makes a new epoll
// set for its next transfer.
constinit thread_local bool t_count_sets = false;
std::atomic<int> g_sets{0};

}  // namespace

// The name is answered with both addresses, the dropping ones.
std::optional<std::vector<std::string>> veltrane::testing::own_addresses(const char* node) {
  if (std::strcmp(node, kName) != 0) return std::nullopt;
  return std::vector<std::string>(std::begin(kAddresses), std::end(kAddresses));
}

extern "C" [[gnu::visibility("default")]] int socket(int domain, int type, int protocol) noexcept {
  Round& r = g_round;
  const int stage = domain == AF_INET ? r.stage.load(std::memory_order_acquire) : 0;
  if (stage == 2) {
    // The first attempt is over: when its number is free, the test's file
    // takes it before the next socket can.
    r.first_closed = ::fcntl(r.first, F_GETFD) == -1 && errno == EBADF;
    if (r.first_closed) r.placed = ::dup3(r.source, r.first, O_CLOEXEC) == r.first;
  }
  const int fd = static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
  if (fd < 0 || stage == 0 || stage == 3) return fd;
  if (stage == 1) {
    r.first = fd;
    r.stage.store(2, std::memory_order_release);
  } else {
    r.next = fd;
    r.next_id = veltrane::core::socket_identity(fd);
    t_failed = false;
    t_countdown = r.fail_at;
    r.stage.store(3, std::memory_order_release);
  }
  return fd;
}

extern "C" [[gnu::visibility("default")]] int epoll_create1(int flags) noexcept {
  if (t_count_sets) g_sets.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_epoll_create1, flags));
}

namespace veltrane::core {
namespace {

namespace asio = boost::asio;

asio::awaitable<ExchangeResult> exchange(std::shared_ptr<Transport> t, HttpRequest r) {
  co_return co_await t->async_exchange(std::move(r), asio::use_awaitable);
}

std::string outcome(const ExchangeResult& r) {
  return r ? "status " + std::to_string(r->status) : r.error().debug() + " (" + r.error().text() + ")";
}


TEST(RetireAfterSilentClose, AFileUnderANumberLibcurlClosedStaysOpen) {
  // libcurl no longer makes connect attempts of its own: the module
  // connects (connect.hpp), keeps every attempt open until one answers or
  // the call ends, and hands libcurl the socket that answered. No attempt
  // is closed behind the module's back any more, so the number this test
  // puts a file under never comes free while the call runs.
  GTEST_SKIP() << "libcurl closes no connect attempt of its own: the module makes the connections";
  ASSERT_TRUE(g_allocator_set);
  testing::TestServer live;
  live.script("/a", {{.body = "answer"}});
  HttpRequest check;
  check.url = live.url("/a");

  // Both addresses on one port, both dropping every handshake.
  std::optional<Dropping> first, second;
  for (int i = 0; i < 10 && !second; ++i) {
    first.emplace(kAddresses[0], 0);
    ASSERT_TRUE(first->full()) << "no connection filled the first address's accept queue";
    second.emplace(kAddresses[1], first->port());
    if (!second->full()) second.reset();  // that port is taken on the second address: another one
  }
  ASSERT_TRUE(second.has_value()) << "no port free on both addresses";
  HttpRequest hanging;
  hanging.url = "http://" + std::string(kName) + ":" + std::to_string(first->port()) + "/a";

  g_round.source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(g_round.source, 0);
  struct stat null_stat {};
  ASSERT_EQ(::fstat(g_round.source, &null_stat), 0);

  int retired = 0;
  long n = 0;
  for (;; ++n) {
    ASSERT_LT(n, 2000) << "allocates without end";
    TransportConfig config;
    // The first address gets half of it; the other half leaves the next
    // one time to be tried on a busy machine.
    config.timeout_ms = 2000;
    auto made = Transport::create(config);
    ASSERT_TRUE(made.has_value());
    const std::shared_ptr<Transport> client = *made;
    const asio::io_context::executor_type ex = *client->executor().target<asio::io_context::executor_type>();
    on_thread(ex, [] { t_count_sets = true; });

    g_round.fail_at = n;
    g_round.first = g_round.next = -1;
    g_round.first_closed = g_round.placed = false;
    g_round.stage.store(1, std::memory_order_release);
    const ExchangeResult out = testing::run_sync(exchange(client, hanging));
    bool failed = false;
    on_thread(ex, [&failed] {
      failed = t_failed;
      t_countdown = -1;
    });
    const int stage = g_round.stage.exchange(0);
    ASSERT_EQ(stage, 3) << "N=" << n << ": no socket for the next address (" << outcome(out) << ")";
    ASSERT_TRUE(g_round.first_closed) << "N=" << n << ": the first attempt was still open when the next began";
    ASSERT_TRUE(g_round.placed) << "N=" << n << ": the file could not take the number";
    ASSERT_FALSE(out.has_value()) << "N=" << n;

    // The file under the old number is still open, and still the file.
    const int taken = g_round.first;
    struct stat now {};
    EXPECT_NE(::fcntl(taken, F_GETFD), -1) << "N=" << n << ": the file under " << taken << " was closed";
    EXPECT_EQ(::fstat(taken, &now), 0) << "N=" << n;
    EXPECT_EQ(now.st_ino, null_stat.st_ino) << "N=" << n;
    EXPECT_EQ(now.st_dev, null_stat.st_dev) << "N=" << n;
    // The socket the connection held is closed: by libcurl, or by hand.
    EXPECT_NE(socket_identity(g_round.next), g_round.next_id) << "N=" << n << ": the next address's socket leaked";
    ::close(taken);

    // The client answers; a handle that retired made a new epoll set for it.
    const int sets = g_sets.load();
    const ExchangeResult again = testing::run_sync(exchange(client, check));
    ASSERT_TRUE(again.has_value()) << "N=" << n << ": " << outcome(again);
    EXPECT_EQ(again->body, "answer");
    const bool retire = g_sets.load() != sets;
    if (retire) {
      EXPECT_TRUE(failed) << "N=" << n << ": retired with no allocation failed";
      EXPECT_TRUE(out.error().out_of_memory()) << "N=" << n << ": " << outcome(out);
      ++retired;
    }
    if (!failed) {
      // Past the last allocation of the round: it ended by its time-out.
      EXPECT_TRUE(out.error().timed_out()) << outcome(out);
      break;
    }
  }
  ::close(g_round.source);
  EXPECT_GT(retired, 0) << "no round retired the handle with the transfer inside";
}

}  // namespace
}  // namespace veltrane::core
