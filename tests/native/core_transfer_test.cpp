// A transfer's outcome reaches its handler even when memory runs out as it
// is posted: on a blocking call's own thread the handler then runs where
// the call waits, so that the call ends. What a failed transfer ran out of
// is what was refused, and a call whose time-out ends it after a refusal
// says so; a multi handle that could not get its wake-up pair is never
// used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "core/cause.hpp"
#include "core/peer_names.hpp"
#include "core/curl_multi.hpp"
#include "core/transfer.hpp"
#include "core/transport.hpp"

namespace veltrane::core {
namespace {

namespace asio = boost::asio;

// An io_context's executor whose next `failures` posts fail for want of
// memory.
struct FailingExecutor {
  asio::io_context::executor_type inner;
  int* failures;

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner, asio::execution::context);
  }
  FailingExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    if (*failures > 0) {
      --*failures;
      throw std::bad_alloc();
    }
    asio::require(inner, asio::execution::blocking.never).execute(std::forward<F>(f));
  }
  friend bool operator==(const FailingExecutor& a, const FailingExecutor& b) noexcept {
    return a.inner == b.inner && a.failures == b.failures;
  }
  friend bool operator!=(const FailingExecutor& a, const FailingExecutor& b) noexcept { return !(a == b); }
};

struct Case {
  int failures;
  bool posted;  // the post went through (with the memory held back, at worst)
};

class TransferDelivery : public ::testing::TestWithParam<Case> {};

TEST_P(TransferDelivery, TheOutcomeReachesTheHandlerOnce) {
  asio::io_context io;
  int failures = GetParam().failures;
  int calls = 0;
  std::optional<ExchangeResult> got;
  hold_back_memory();
  auto t = std::make_shared<Transfer>(
      HttpRequest{}, nullptr, nullptr,
      ExchangeHandler([&](boost::system::error_code, ExchangeResult r) {
        ++calls;
        got = std::move(r);
      }),
      asio::any_io_executor(FailingExecutor{io.get_executor(), &failures}));
  HttpError error{HttpError::Kind::Request, "http://h.example/x", 0, "refused"};
  EXPECT_TRUE(t->complete({}, std::unexpected(error)));
  EXPECT_FALSE(t->complete({}, ExchangeResult{}));  // claimed already
  io.run();
  EXPECT_EQ(calls, GetParam().posted ? 1 : 0);
  EXPECT_EQ(t->delivery().undelivered(), !GetParam().posted);
  t->delivery().complete_undelivered_here();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(got->error().url, "http://h.example/x");
  hold_back_memory();  // as the next transfer takes it again
}

INSTANTIATE_TEST_SUITE_P(Posts, TransferDelivery,
                         ::testing::Values(Case{0, true}, Case{1, true}, Case{2, false}),
                         [](const auto& info) { return "failing_" + std::to_string(info.param.failures); });

// ---- causes ----------------------------------------------------------------------------

struct CauseCase {
  const char* name;
  int seen;
  CURLcode rc;
  const char* errbuf;
  bool allocations_failed;
  int cause;
};

class FailureCause : public ::testing::TestWithParam<CauseCase> {};

TEST_P(FailureCause, IsWhatWasRefused) {
  const CauseCase c = GetParam();
  EXPECT_EQ(failure_errno(c.seen, c.rc, c.errbuf, c.allocations_failed), c.cause);
}

constexpr const char* kNoThread = "getaddrinfo() thread failed to start";

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureCause,
    ::testing::Values(
        CauseCase{"SocketRefused", EMFILE, CURLE_COULDNT_CONNECT, "", false, EMFILE},
        CauseCase{"LookupDescriptorsRefused", EMFILE, CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: h", false, EMFILE},
        CauseCase{"LookupThreadRefused", 0, CURLE_COULDNT_RESOLVE_HOST, kNoThread, false, EAGAIN},
        CauseCase{"LookupThreadWithoutMemory", 0, CURLE_COULDNT_RESOLVE_HOST, kNoThread, true, ENOMEM},
        CauseCase{"ProxyLookupThreadRefused", 0, CURLE_COULDNT_RESOLVE_PROXY, kNoThread, false, EAGAIN},
        CauseCase{"NoSuchName", 0, CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: h", false, 0},
        CauseCase{"NameCacheWithoutMemory", 0, CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: h", true, ENOMEM},
        CauseCase{"RefusedPort", 0, CURLE_COULDNT_CONNECT, "Failed to connect", false, 0},
        CauseCase{"SizeLimitIsNotMemory", 0, CURLE_OUT_OF_MEMORY, "", false, 0},
        CauseCase{"AllocationFailed", 0, CURLE_OUT_OF_MEMORY, "", true, ENOMEM},
        CauseCase{"AnswerStorage", ENOMEM, CURLE_WRITE_ERROR, "", false, ENOMEM}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what a time-out tells ---------------------------------------------------------------

// A transfer of a call with time-out `timeout`, made now, that no attempt
// has started yet: a driver (curl_multi.hpp) steps it by hand below.
std::shared_ptr<Transfer> timed_transfer(asio::io_context& io, std::chrono::milliseconds timeout) {
  auto config = std::make_shared<TransportConfig>();
  config->timeout_ms = static_cast<std::uint64_t>(timeout.count());
  HttpRequest request;
  request.url = "http://h.example/x";
  return std::make_shared<Transfer>(std::move(request), std::move(config), nullptr,
                                    ExchangeHandler([](boost::system::error_code, ExchangeResult) {}),
                                    io.get_executor());
}

// The milliseconds an error's words tell ("Connection timed out after N
// milliseconds"), or -1.
long told_ms(const HttpError& e) {
  long ms = -1;
  if (std::sscanf(e.detail.c_str(), "%*s timed out after %ld milliseconds", &ms) != 1) return -1;
  return ms;
}

// What came before a call's time-out ran out: an attempt refused `err`
// (0: refused nothing), then the call went again from the start `restarts`
// times (a blocking call handed to its exchange thread's handle, a retry
// once room was made), and maybe a connection was made since.
struct RefusalCase {
  const char* name;
  int err;
  int restarts;
  bool connected_since;
  int cause;  // the errno its error names, or 0
};

class RefusalBeforeTimeOut : public ::testing::TestWithParam<RefusalCase> {};

// A call that ran out of time still without a connection, after an attempt
// was refused a descriptor, ran out for want of one: it says so, however
// many waits and new attempts came between. Once a connection is made, a
// time-out is the network's again; what is not a descriptor is not kept.
TEST_P(RefusalBeforeTimeOut, IsToldWhenTheTimeOutEndsTheCall) {
  const RefusalCase c = GetParam();
  asio::io_context io;
  auto t = timed_transfer(io, std::chrono::seconds(3));
  t->refused(c.err);
  for (int i = 0; i < c.restarts; ++i) t->restart(false);
  if (c.connected_since) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    t->connected(fd, *parse_address("127.0.0.1", 80));  // the transfer closes it
  }
  for (const HttpError& e : {t->timed_out(0).error(), t->lookup_timed_out()}) {
    EXPECT_EQ(e.curl_code, CURLE_OPERATION_TIMEDOUT) << e.debug();
    EXPECT_EQ(e.cause_errno, c.cause) << e.debug();
    if (c.cause == EMFILE) EXPECT_EQ(e.text(), "error sending request for url (http://h.example/x): Too many open files");
    if (c.cause == 0) EXPECT_EQ(e.text(), "error sending request for url (http://h.example/x)");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalBeforeTimeOut,
    ::testing::Values(RefusalCase{"RefusedThisAttempt", EMFILE, 0, false, EMFILE},
                      RefusalCase{"RefusedThenHandedOn", EMFILE, 1, false, EMFILE},
                      RefusalCase{"RefusedThenHandedOnThenRetried", EMFILE, 2, false, EMFILE},
                      RefusalCase{"SystemTableFull", ENFILE, 2, false, ENFILE},
                      RefusalCase{"RefusedThenConnected", EMFILE, 1, true, 0},
                      RefusalCase{"MemoryIsNotKept", ENOMEM, 1, false, 0},
                      RefusalCase{"NothingRefused", 0, 1, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The time a time-out's words tell counts from the exchange's start (the
// transfer made for its call), not from its first attempt: a call whose
// first attempt waited (a busy thread, a lookup, room) and whose time-out
// then ran out says how long it has been, never "after 0 milliseconds".
TEST(TransferTimeOut, TheTimeToldCountsFromTheExchangesStart) {
  asio::io_context io;
  auto t = timed_transfer(io, std::chrono::milliseconds(150));
  std::this_thread::sleep_for(std::chrono::milliseconds(160));
  ASSERT_TRUE(t->expired());
  // The first attempt begins only now, and ends by the time-out at once.
  t->restart(false);
  const long ms = told_ms(t->timed_out(0).error());
  EXPECT_GE(ms, 150);
  EXPECT_LT(ms, 60000);
}

// ---- a multi handle without its wake-up pair ------------------------------------------

// Takes every descriptor but `free` under a soft limit of 128; gives them
// back, and the limit, when it goes.
class FullTable {
 public:
  explicit FullTable(int free) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 128);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < free && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~FullTable() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// The descriptors a new multi handle of the linked libcurl takes for its
// wake-up: a pair of sockets (7.88), one eventfd (8.14).
int wake_up_descriptors() {
  auto open_now = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
    return n;
  };
  const int before = open_now();
  CURLM* m = curl_multi_init();
  const int taken = open_now() - before;
  curl_multi_cleanup(m);
  return taken;
}

// libcurl makes a multi handle without its wake-up when not enough
// descriptors are free for it, and nothing could then cut a wait in it
// short (a fork, the exit): such a handle is closed at once, never used,
// and the refusal is told as what it was.
TEST(CurlMultiOpen, AHandleThatGotNoWakeUpPairIsNeverUsed) {
  ensure_curl_global_init();
  const int wake_up = wake_up_descriptors();
  ASSERT_GE(wake_up, 1) << "a multi handle of this libcurl takes no descriptor for its wake-up";
  for (int free = 0; free < wake_up; ++free) {
    CurlMulti multi;
    {
      FullTable table(free);
      EXPECT_FALSE(multi.open()) << free << " free";
      EXPECT_EQ(errno, EMFILE) << free << " free";
    }
    EXPECT_FALSE(multi.is_open());
    EXPECT_TRUE(multi.open());  // once descriptors are back
    EXPECT_TRUE(multi.is_open());
  }
}

}  // namespace
}  // namespace veltrane::core
