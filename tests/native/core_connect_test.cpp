// The module's own connect: addresses in the order they are tried, the
// next one started as soon as the last fails or when its turn comes, the
// first to connect kept and the others closed, and nothing left open.
// Loopback listeners stand for the hosts: one that listens (its handshake
// completes, accepted or not), a port where nothing listens (refused), and
// one whose accept queue is full (the handshake is dropped: it hangs).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "core/connect.hpp"
#include "core_dropping.hpp"

namespace veltrane::core {
namespace {

using namespace std::chrono_literals;
using Clock = Connect::Clock;

// A listener on 127.0.0.1 whose handshakes complete.
class Listening {
 public:
  Listening() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listening() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens: connects to it are refused.
int refusing_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

PeerAddress at(const std::string& text, int port) {
  const auto a = parse_address(text, port);
  EXPECT_TRUE(a.has_value()) << text;
  return *a;
}

std::set<int> open_descriptors() {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') out.insert(std::stoi(e->d_name));
  ::closedir(d);
  out.erase(own);
  return out;
}

// Waits for the attempts' sockets (up to `wait`) and tells `c` which are
// writable; the next address is started only by a failure, never by the
// clock.
void step_on_sockets(Connect& c, std::chrono::milliseconds wait) {
  std::vector<pollfd> fds;
  c.each([&](int fd) { fds.push_back(pollfd{fd, POLLOUT, 0}); });
  if (fds.empty()) return;
  if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return;
  for (const pollfd& p : fds)
    if (p.revents != 0) c.on_writable(p.fd, Clock::now());
}

// Steps on sockets alone until the connect is over, or `wait` has passed.
void run_on_sockets(Connect& c, std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  while (c.state() == Connect::State::Connecting && Clock::now() < until) step_on_sockets(c, 50ms);
}

std::string peer_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "none";
  const auto p = peer_address(reinterpret_cast<sockaddr*>(&a), len);
  const int port = a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                          : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return p ? p->text() + ":" + std::to_string(port) : "none";
}

TEST(Connect, TheFamiliesAreInterleavedTheFirstOfTheOtherSecond) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const std::vector<Case> cases = {
      {{"::1", "::2", "10.0.0.1", "10.0.0.2", "10.0.0.3"}, {"[::1]", "10.0.0.1", "[::2]", "10.0.0.2", "10.0.0.3"}},
      {{"10.0.0.1", "10.0.0.2", "::1"}, {"10.0.0.1", "[::1]", "10.0.0.2"}},
      {{"10.0.0.1", "::1", "::2", "10.0.0.2"}, {"10.0.0.1", "[::1]", "10.0.0.2", "[::2]"}},
      {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
      {{"::1"}, {"[::1]"}},
  };
  for (const Case& c : cases) {
    std::vector<PeerAddress> in;
    for (const auto& t : c.in) in.push_back(at(t, 80));
    std::vector<std::string> got;
    for (const PeerAddress& a : interleave(in)) got.push_back(a.text());
    EXPECT_EQ(got, c.out);
  }
  // An entry's list reads in its order, in brackets or not.
  const auto listed = parse_addresses("127.0.0.2,[::1],bad,10.1.2.3", 443);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].text(), "[::1]");
  EXPECT_EQ(listed[2], at("10.1.2.3", 443));
}

// A refused address costs no wait: the next one starts as soon as the
// refusal is seen, with no turn of the clock.
TEST(Connect, ARefusalMovesToTheNextAddressAtOnce) {
  Listening live;
  const int refused = refusing_port();
  // Refused on another port of the same address: listed as addresses of
  // one host at one port, so two loopback addresses stand for them.
  Connect c;
  const auto before = open_descriptors();
  c.start({at("127.0.0.1", refused), at("127.0.0.1", live.port())}, Clock::now());
  run_on_sockets(c, 5s);
  ASSERT_EQ(c.state(), Connect::State::Connected);
  EXPECT_EQ(c.winner(), at("127.0.0.1", live.port()));
  const int fd = c.take();
  EXPECT_EQ(peer_of(fd), "127.0.0.1:" + std::to_string(live.port()));
  // Made as libcurl makes its sockets: non-blocking, closed on exec.
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ::close(fd);
  EXPECT_EQ(open_descriptors(), before);  // the refused attempt's socket closed
}

// An address that drops the handshake holds its attempt: the next address
// starts when its turn comes (kStagger after the last began), not before;
// the first to connect is kept and the one still hanging closed at once.
TEST(Connect, AnAddressThatHangsGivesWayWhenItsTurnIsOverAndIsClosedOnceAnotherAnswers) {
  Listening live;
  testing::Dropping dropping("127.0.0.2", live.port());
  ASSERT_TRUE(dropping.full());
  const auto before = open_descriptors();
  std::vector<int> watched, unwatched;
  struct Record {
    std::vector<int>* watched;
    std::vector<int>* unwatched;
  } record{&watched, &unwatched};
  Connect::Watcher w;
  w.arg = &record;
  w.watch = [](void* arg, void*, int fd) noexcept {
    static_cast<Record*>(arg)->watched->push_back(fd);
    return 0;
  };
  w.unwatch = [](void* arg, int fd) noexcept { static_cast<Record*>(arg)->unwatched->push_back(fd); };
  Connect c;
  const auto began = Clock::now();
  c.start({at("127.0.0.2", live.port()), at("127.0.0.1", live.port())}, began, w);
  ASSERT_EQ(c.in_flight(), 1u);
  ASSERT_TRUE(c.next_due().has_value());
  EXPECT_EQ(*c.next_due(), began + Connect::kStagger);
  step_on_sockets(c, 300ms);  // the dropped handshake says nothing
  EXPECT_EQ(c.state(), Connect::State::Connecting);
  c.on_due(began + Connect::kStagger - 1ms);  // not yet its turn
  EXPECT_EQ(c.in_flight(), 1u);
  c.on_due(began + Connect::kStagger);
  EXPECT_EQ(c.in_flight(), 2u);
  EXPECT_FALSE(c.next_due().has_value());  // none left to start
  run_on_sockets(c, 5s);
  ASSERT_EQ(c.state(), Connect::State::Connected);
  EXPECT_EQ(c.winner(), at("127.0.0.1", live.port()));
  ASSERT_EQ(watched.size(), 2u);
  // Both let go of before they were closed or handed over.
  EXPECT_EQ(std::set<int>(unwatched.begin(), unwatched.end()), std::set<int>(watched.begin(), watched.end()));
  const int fd = c.take();
  auto now_open = open_descriptors();
  now_open.erase(fd);
  EXPECT_EQ(now_open, before);  // the hanging attempt was closed
  ::close(fd);
}

// Every address refused: the connect fails with the refusal, and nothing
// is left open.
TEST(Connect, EveryAddressRefusedFailsWithTheRefusal) {
  const int refused = refusing_port();
  const auto before = open_descriptors();
  Connect c;
  c.start({at("127.0.0.1", refused), at("127.0.0.1", refused)}, Clock::now());
  run_on_sockets(c, 5s);
  ASSERT_EQ(c.state(), Connect::State::Failed);
  EXPECT_EQ(c.error(), ECONNREFUSED);
  EXPECT_EQ(c.resource_errno(), 0);
  EXPECT_EQ(open_descriptors(), before);
}

// The call's time-out ends a connect whose addresses all hang: closing it
// closes every attempt in flight.
TEST(Connect, ClosingItClosesEveryAttemptInFlight) {
  testing::Dropping first("127.0.0.2", 0);
  ASSERT_TRUE(first.full());
  testing::Dropping second("127.0.0.3", first.port());
  ASSERT_TRUE(second.full());
  const auto before = open_descriptors();
  Connect c;
  const auto began = Clock::now();
  c.start({at("127.0.0.2", first.port()), at("127.0.0.3", first.port())}, began);
  c.on_due(began + Connect::kStagger);
  EXPECT_EQ(c.in_flight(), 2u);
  EXPECT_EQ(open_descriptors().size(), before.size() + 2);
  c.close();
  EXPECT_EQ(c.state(), Connect::State::Failed);
  EXPECT_EQ(open_descriptors(), before);
}

// A socket refused for want of descriptors is what the connect fails
// with: a resource, which with room may well answer.
TEST(Connect, ASocketRefusedADescriptorFailsWithThatCause) {
  Listening live;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const auto open = open_descriptors();
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(*open.rbegin() + 1);  // every number up to the highest taken
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The gaps below the limit filled: no number is free.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  Connect c;
  c.start({at("127.0.0.1", live.port())}, Clock::now());
  ::setrlimit(RLIMIT_NOFILE, &old);
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(c.state(), Connect::State::Failed);
  EXPECT_EQ(c.resource_errno(), EMFILE);
}

// A short time to connect in is shared among the addresses: the next one
// starts when the time left, shared among those not yet tried, is up, not
// after the whole kStagger; never sooner than kShortestStagger.
TEST(Connect, AShortEndSharesItsTimeAmongTheAddresses) {
  Listening live;
  testing::Dropping first("127.0.0.2", live.port()), second("127.0.0.3", live.port());
  ASSERT_TRUE(first.full() && second.full());
  struct Case {
    std::chrono::milliseconds end;
    std::chrono::milliseconds next;
  };
  for (const Case k : {Case{300ms, 100ms}, Case{450ms, 150ms}, Case{3s, Connect::kStagger}, Case{150ms, 100ms}}) {
    Connect c;
    const auto began = Clock::now();
    c.start({at("127.0.0.2", live.port()), at("127.0.0.3", live.port()), at("127.0.0.1", live.port())}, began, {},
            began + k.end);
    ASSERT_TRUE(c.next_due().has_value());
    EXPECT_EQ(*c.next_due() - began, k.next) << k.end.count() << " ms";
  }
}

// An attempt that finds no descriptor free while another is in flight
// keeps its address and waits: it starts once the one in flight has had
// its share of the time (given up then), and connects.
TEST(Connect, AnAttemptRefusedADescriptorWaitsAndKeepsItsAddress) {
  Listening live;
  testing::Dropping dropping("127.0.0.2", live.port());
  ASSERT_TRUE(dropping.full());
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  const auto open = open_descriptors();
  rlimit low = old;
  // One number above the highest taken, so at least one is there to fill
  // even when the numbers below have no gaps.
  low.rlim_cur = static_cast<rlim_t>(*open.rbegin() + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());  // one descriptor free
  fillers.pop_back();
  Connect c;
  const auto began = Clock::now();
  c.start({at("127.0.0.2", live.port()), at("127.0.0.1", live.port())}, began, {}, began + 2s);
  ASSERT_EQ(c.in_flight(), 1u);
  c.on_due(began + Connect::kStagger);  // the second's turn: no descriptor for it
  EXPECT_EQ(c.in_flight(), 1u);
  EXPECT_TRUE(c.waiting_for_descriptor());
  EXPECT_EQ(c.state(), Connect::State::Connecting);
  ASSERT_TRUE(c.next_due().has_value());
  EXPECT_LE(*c.next_due(), began + 1s);  // the first's share: half the time
  c.on_due(began + 1s);  // its share spent: the first given up, the second started
  EXPECT_FALSE(c.waiting_for_descriptor());
  run_on_sockets(c, 5s);
  ::setrlimit(RLIMIT_NOFILE, &old);
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(c.state(), Connect::State::Connected);
  EXPECT_EQ(c.winner(), at("127.0.0.1", live.port()));
  ::close(c.take());
}

// A connect given up (its owner's time-out) while its next address still
// waits for a descriptor met that refusal: it is what the connect tells.
TEST(Connect, OneGivenUpWhileAnAddressWaitsForADescriptorToldThatRefusal) {
  Listening live;
  testing::Dropping dropping("127.0.0.2", live.port());
  ASSERT_TRUE(dropping.full());
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  const auto open = open_descriptors();
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(*open.rbegin() + 2);  // as above: at least one number to fill
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());  // one descriptor free
  fillers.pop_back();
  Connect c;
  const auto began = Clock::now();
  c.start({at("127.0.0.2", live.port()), at("127.0.0.1", live.port())}, began, {}, began + 2s);
  c.on_due(began + Connect::kStagger);
  const bool waiting = c.waiting_for_descriptor();
  c.close();  // its owner's time-out
  ::setrlimit(RLIMIT_NOFILE, &old);
  for (const int fd : fillers) ::close(fd);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(c.resource_errno(), EMFILE);
}

}  // namespace
}  // namespace veltrane::core
