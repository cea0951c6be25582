// A new connection made by the module: every address of a host tried in
// turn, on time, until one answers.
//
// libcurl then speaks TLS, a proxy's handshake and HTTP over the socket
// that answered (transfer.hpp); its own connect phase decides nothing, so
// which address is tried when is the same whatever libcurl's version, and
// no timer of libcurl's has to be kept going.
//
// The addresses are tried in the order of the lookup with the two families
// interleaved, the first of the other family second; the next attempt
// starts as soon as the last one fails (a refusal costs no wait), or
// kStagger after it started, whichever comes first; attempts run on until
// one connects, and the first to connect is kept while the others are
// closed at once. When the connect has an end (its owner's time-out for
// the connection set-up), the time left is shared among the addresses not
// yet tried: the next one may start sooner than kStagger, down to
// kShortestStagger, so that a short time-out still reaches a live address
// after a few dead ones. The end itself is its owner's to keep: it ends
// the connect by destroying it (or close()), every socket with it.
//
// An attempt that cannot have a socket for want of a descriptor while
// others are in flight keeps its address and waits: it goes when one of
// them ends, or when the oldest has had its share of the time (it is then
// given up, as libcurl gives up an address whose share is spent), or when
// a retry finds a descriptor free. With none in flight the connect fails
// with that refusal, and its owner waits for room (room.hpp).
//
// It knows no driver: it says which sockets to watch for writing, and when
// it next wants to be woken; its driver tells it what happened (an
// exchange thread on its reactor, a blocking caller in its poll). Each
// attempt costs one descriptor, a socket libcurl would have made alike:
// non-blocking, closed on exec (libcurl sets its own options, TCP_NODELAY
// among them, once it is handed the socket).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::core {

// One address of a host, with its port.
struct PeerAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family() const noexcept { return addr.ss_family; }
  // "1.2.3.4", or "[::1]" for IPv6 (as a name's entry lists it).
  std::string text() const;
  bool operator==(const PeerAddress& o) const noexcept;
};

// The addresses of an entry's list ("1.2.3.4,[::1]", as lookup.hpp makes
// it) at `port`, in order; those that do not read as an address are
// skipped. Throws std::bad_alloc.
std::vector<PeerAddress> parse_addresses(std::string_view list, int port);
// One address in text ("1.2.3.4", "::1" or "[::1]") at `port`.
std::optional<PeerAddress> parse_address(std::string_view text, int port) noexcept;
// The address a socket address names (IPv4 or IPv6), for comparing.
std::optional<PeerAddress> peer_address(const sockaddr* a, socklen_t len) noexcept;
// `in` in the order they are tried: the families interleaved, the first
// address's family first. Throws std::bad_alloc.
std::vector<PeerAddress> interleave(const std::vector<PeerAddress>& in);

// How a driver watches the attempts' sockets: `watch(arg, who, fd)`
// once an attempt's socket waits to connect (0, or the errno of a watch
// that cannot be had: the attempt then fails as refused that resource);
// `unwatch(arg, fd)` before a socket is closed or handed over. `who`
// tells the driver whose connect it is. Either may be null (a driver that
// polls the attempts itself: each(), check()).
struct ConnectWatcher {
  int (*watch)(void* arg, void* who, int fd) noexcept = nullptr;
  void (*unwatch)(void* arg, int fd) noexcept = nullptr;
  void* arg = nullptr;
  void* who = nullptr;
};

class Connect {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kStagger = std::chrono::milliseconds(250);
  static constexpr auto kShortestStagger = std::chrono::milliseconds(100);

  using Watcher = ConnectWatcher;

  Connect() noexcept = default;
  ~Connect() { close(); }
  Connect(const Connect&) = delete;
  Connect& operator=(const Connect&) = delete;

  // Starts on `addresses` (in lookup order): the first attempt now. `end`,
  // when the connect will be given up (its owner ends it then), shares the
  // time among the addresses. Throws std::bad_alloc, nothing started then.
  void start(const std::vector<PeerAddress>& addresses, Clock::time_point now, Watcher watcher = {},
             std::optional<Clock::time_point> end = std::nullopt);

  enum class State { Idle, Connecting, Connected, Failed };
  State state() const noexcept { return state_; }

  // The sockets of the attempts in flight, each to be watched for writing.
  template <class F>
  void each(F f) const {
    for (const Attempt& a : attempts_) f(a.fd);
  }
  std::size_t in_flight() const noexcept { return attempts_.size(); }
  // When the next address is due (kStagger, or its share of the time left,
  // after the last attempt began; while it waits for a descriptor, when it
  // tries again or gives the oldest attempt up); none when every address
  // has been tried, or it is over.
  std::optional<Clock::time_point> next_due() const noexcept;
  // Whether the next address waits for a descriptor.
  bool waiting_for_descriptor() const noexcept { return starved_; }

  // `fd`, one of the attempts, is writable (or in error): connected, or
  // failed and the next address started at once.
  void on_writable(int fd, Clock::time_point now) noexcept;
  // The time next_due() said has come: the next address starts.
  void on_due(Clock::time_point now) noexcept;
  // For a driver that polls: asks each attempt, without waiting, whether
  // it connected or failed, and starts what is due by `now`.
  void check(Clock::time_point now) noexcept;

  // Once Connected: the socket and address that answered. take() hands
  // the socket over (the connect no longer closes it).
  int take() noexcept;
  const PeerAddress& winner() const noexcept { return winner_; }
  // Once Failed: the errno of the failure told (the last address's, say
  // ECONNREFUSED), and what local resource was refused on the way (a
  // socket, its watch: EMFILE and the like; closed while an address waited
  // for a descriptor, that refusal), 0 if none. A resource refused is what
  // is told: with room, the host may well answer.
  int error() const noexcept { return error_; }
  int resource_errno() const noexcept { return resource_errno_; }
  // The address tried last (for the failure's words).
  std::optional<PeerAddress> last_tried() const noexcept;

  // Closes every socket it holds (not one taken): the call is over.
  void close() noexcept;

 private:
  struct Attempt {
    int fd;
    std::size_t index;
    Clock::time_point share_ends;  // given up then, should a later address want its descriptor
  };
  // Starts the next address not yet tried, and those after it that fail at
  // once, until one is in flight or none is left, or a descriptor is wanted.
  void start_next(Clock::time_point now) noexcept;
  // How long after `now` the address starting now (with `left` addresses
  // not yet tried, itself included) lets the next one wait.
  Clock::duration stagger(Clock::time_point now, std::size_t left) const noexcept;
  void fail(std::size_t i, int err, Clock::time_point now) noexcept;
  void won(std::size_t i) noexcept;
  void end_attempt(int fd) noexcept;
  void settle() noexcept;

  std::vector<PeerAddress> addresses_;
  std::vector<Attempt> attempts_;
  std::size_t next_ = 0;  // the next address to try
  Clock::time_point last_began_{};
  Clock::duration delay_ = kStagger;  // from last_began_ to the next address
  std::optional<Clock::time_point> end_;
  bool starved_ = false;  // the next address waits for a descriptor
  int starved_errno_ = 0;  // what its socket was refused with
  Clock::time_point starved_retry_{};
  State state_ = State::Idle;
  Watcher watcher_;
  int winner_fd_ = -1;
  PeerAddress winner_;
  int error_ = 0;
  int resource_errno_ = 0;
  std::size_t last_index_ = 0;
};

}  // namespace veltrane::core
