// Memory running out on the exchange thread while a transfer waits for room
// in the descriptor table.
//
// Each round fills the table, so that an awaited call on a fresh client is
// refused its socket and waits for room, which the round has left to make
// (an idle multi handle and an idle connection to close). The Nth
// allocation on the exchange threads involved then fails: libcurl's (an
// allocator of its own), C++'s (operator new) or Asio's (aligned_alloc),
// whichever comes Nth; hence an executable of its own. N goes up until a
// round has no allocation left to fail. At each N the call must end, with
// the answer or with a failure that names what ran out (memory, or
// descriptors when the room could not be asked for), and the same client
// must answer once the table has room again. The server runs in a process
// of its own, with a table of its own.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/caller_multi.hpp"
#include "core/connection_shelf.hpp"
#include "core/room_mark.hpp"
#include "core/threads.hpp"
#include "core/transport.hpp"
#include "core_failing_memory.hpp"
#include "core_test_server.hpp"
#include "core_test_util.hpp"

namespace veltrane::core {
namespace {

namespace asio = boost::asio;

asio::awaitable<ExchangeResult> exchange(std::shared_ptr<Transport> t, HttpRequest r) {
  co_return co_await t->async_exchange(std::move(r), asio::use_awaitable);
}

// A blocking call as the module makes one: driven by this thread's own
// multi handle, which stays idle afterwards.
ExchangeResult exchange_blocking(std::shared_ptr<Transport> t, HttpRequest r) {
  asio::io_context& io = caller_context();
  io.restart();
  std::optional<ExchangeResult> out;
  asio::co_spawn(io, exchange(std::move(t), std::move(r)), [&](std::exception_ptr e, ExchangeResult v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  CallerScope scope;
  io.run();
  return std::move(*out);
}

// Every free descriptor taken, until released.
class FullTable {
 public:
  FullTable() {
    for (;;) {
      const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~FullTable() { release(); }
  void release() {
    for (const int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  std::vector<int> held_;
};

std::string outcome(const ExchangeResult& r) {
  return r ? "status " + std::to_string(r->status) : r.error().debug() + " (" + r.error().text() + ")";
}

// The test server, in a process of its own: the table filled here must not
// starve its accept.
class ServerProcess {
 public:
  ServerProcess() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(fds[0]);
      testing::TestServer server;
      server.script("/a", {{.body = "answer"}});
      const std::string url = server.url("/a");
      (void)!::write(fds[1], url.data(), url.size());
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char buf[256];
    ssize_t got = 0;
    while (pid_ > 0 && (got = ::read(fds[0], buf, sizeof buf)) > 0) url_.append(buf, static_cast<std::size_t>(got));
    ::close(fds[0]);
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

class RoomMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.url().empty());
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);  // a table quick to fill
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  ServerProcess server;  // made before the limit is lowered
  rlimit saved_{};
};

TEST_F(RoomMemory, ATransferWaitingForRoomEndsWhereverMemoryRunsOut) {
  ASSERT_TRUE(g_allocator_set);
  HttpRequest request;
  request.url = server.url();
  auto other = Transport::create(TransportConfig{});  // leaves what the room closes
  ASSERT_TRUE(other.has_value());

  int failed_waiting = 0;  // rounds in which memory ran out after the call asked for room
  int memory_errors = 0;
  long n = 0;
  for (;; ++n) {
    ASSERT_LT(n, 5000) << "allocates without end";
    // Room to make: an idle multi handle (its wake-up pair) and an idle
    // connection.
    ASSERT_TRUE(exchange_blocking(*other, request).has_value());
    TransportConfig config;
    config.timeout_ms = 5000;
    auto made = Transport::create(config);
    ASSERT_TRUE(made.has_value());
    const std::shared_ptr<Transport> fresh = *made;
    const asio::io_context::executor_type ex = *fresh->executor().target<asio::io_context::executor_type>();
    const std::optional<asio::io_context::executor_type> room = room_executor();
    ASSERT_TRUE(room.has_value());

    FullTable full;
    const std::uint64_t mark = room_mark();
    std::promise<ExchangeResult> got;
    auto arm = [n] {
      t_failed = false;
      t_countdown = n;
    };
    if (*room != ex) on_thread(*room, arm);
    on_thread(ex, [&] {
      arm();
      try {
        fresh->async_exchange(request, [&got](boost::system::error_code, ExchangeResult r) {
          got.set_value(std::move(r));
        });
      } catch (const std::bad_alloc&) {
        // The call could not even begin: it says so at once.
        got.set_value(std::unexpected(no_memory_error(HttpError::Kind::Request, request.url, 0)));
      }
    });
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "N=" << n << ": the call never ended";
    bool failed = false;
    auto disarm = [&failed] {
      failed |= t_failed;
      t_countdown = -1;
    };
    on_thread(ex, disarm);
    if (*room != ex) on_thread(*room, disarm);
    full.release();
    failed_waiting += failed && room_mark() != mark;

    const ExchangeResult out = future.get();
    if (out) {
      EXPECT_EQ(out->body, "answer") << "N=" << n;
    } else {
      EXPECT_TRUE(failed) << "N=" << n << ": " << outcome(out);
      memory_errors += out.error().out_of_memory();
      EXPECT_TRUE(out.error().out_of_memory() || out.error().cause_errno == EMFILE)
          << "N=" << n << ": " << outcome(out);
    }
    // The same client answers with room in the table again.
    const ExchangeResult again = testing::run_sync(exchange(fresh, request));
    ASSERT_TRUE(again.has_value()) << "N=" << n << ": " << outcome(again);
    if (!failed) {
      // Past the last allocation of a round: it answered after room was made.
      EXPECT_TRUE(out.has_value()) << outcome(out);
      EXPECT_NE(room_mark(), mark) << "the call never waited for room";
      break;
    }
  }
  EXPECT_GT(n, 10);
  EXPECT_GT(failed_waiting, 0);
  EXPECT_GT(memory_errors, 0);
}

// The wait for room is inside a call's time-out. The room thread is held
// still here, as it is while it closes the connections of thousands of
// clients just dropped: a call refused a descriptor meanwhile ends by its
// time-out, with what it met, while no room has been made, and the same
// client answers once the table has room again.
using RoomWait = RoomMemory;

TEST_F(RoomWait, ACallEndsByItsTimeOutWhileTheRoomThreadIsHeld) {
  HttpRequest request;
  request.url = server.url();
  const std::optional<asio::io_context::executor_type> room = room_executor();
  ASSERT_TRUE(room.has_value());
  for (const bool blocking : {false, true}) {
    // A client whose exchange thread is not the room's.
    std::shared_ptr<Transport> client;
    for (int i = 0; i < 8 && !client; ++i) {
      TransportConfig config;
      config.timeout_ms = 500;
      auto made = Transport::create(config);
      ASSERT_TRUE(made.has_value());
      if (*(*made)->executor().target<asio::io_context::executor_type>() != *room) client = *made;
    }
    if (!client) GTEST_SKIP() << "a single exchange thread";

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    post_to_exchange(*room, [released, &holding] {
      holding.set_value();
      released.wait();
    });
    holding.get_future().wait();

    FullTable full;
    auto call = std::async(std::launch::async, [&] {
      return blocking ? exchange_blocking(client, request) : testing::run_sync(exchange(client, request));
    });
    const bool ended = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    release.set_value();  // the room thread goes on only now
    ASSERT_TRUE(ended) << (blocking ? "blocking" : "awaited") << ": the call waited for room past its time-out";
    full.release();
    const ExchangeResult out = call.get();
    ASSERT_FALSE(out.has_value()) << (blocking ? "blocking" : "awaited");
    EXPECT_TRUE(out.error().cause_errno == EMFILE || out.error().timed_out())
        << (blocking ? "blocking: " : "awaited: ") << outcome(out);

    const ExchangeResult again = testing::run_sync(exchange(client, request));
    EXPECT_TRUE(again.has_value()) << outcome(again);
  }
}

}  // namespace
}  // namespace veltrane::core
