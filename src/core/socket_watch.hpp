// The sockets libcurl holds for the transfers of one multi handle, what
// their numbers name, and, for a handle driven by its sockets, their watch.
//
// libcurl makes no connection of its own: the module connects
// (connect.hpp) and hands it the socket that answered, connected already,
// through the open-socket callback; libcurl closes such a socket through
// its close callback. This one owner still holds every socket libcurl
// holds for the handle's transfers, from the moment it is handed over to
// its closing, because a number outlives its socket:
// - a number is told apart from whatever took it later by the socket's
//   identity (socket_identity): a record whose number no longer names its
//   socket is forgotten as closed without the record being told, and room
//   is told (room.hpp); a number is deregistered, or closed by hand, only
//   while it still names the socket recorded;
// - once a connection handed over carries a request, its socket is handed
//   to that connection (connection.hpp), which holds it until libcurl
//   closes it through its close callback;
// - when the handle breaks with its transfers inside, the sockets still
//   open that no connection holds (handed over, not yet carrying a
//   request) are closed by hand.
// Its watch (a handle that polls libcurl, caller_multi.hpp, keeps the
// records alone):
// - a socket is watched once libcurl names it in its socket callback, for
//   what libcurl wants;
// - it watches libcurl's descriptors themselves (no duplicate), in an
//   epoll set of its own that the reactor watches as one descriptor: a
//   call costs its socket's descriptor alone;
// - each entry is one-shot and carries a tag, never a pointer: an entry
//   can outlive its socket (a forked child that holds the socket keeps it
//   alive), and an event whose tag is not the one recorded for its number
//   is dropped. A number gets a new tag whenever it is recorded anew, and
//   a record goes as soon as libcurl is seen to close its socket (the
//   close callback, a REMOVE, the number opened or named again), so an
//   event with the recorded tag concerns the socket libcurl holds under
//   that number: the driver acts on it without asking the number what it
//   names. Arming an entry again by its number reaches only the entry of
//   the file the number names now: when that fails, the socket is asked
//   for, and one gone is forgotten.
// Not thread-safe: its driver calls it under the lock that every step on
// the handle takes.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace veltrane::core {

// What a descriptor number names, told apart from whatever took the same
// number later: the kernel's cookie of the socket (unique for the system's
// uptime); where a kernel has none, its inode in the socket file system,
// tagged so that the two kinds never compare equal. 0 when `fd` names no
// socket (closed, or a file).
inline std::uint64_t socket_identity(int fd) noexcept {
  constexpr int kSoCookie = 57;  // SO_COOKIE: Linux's number, older headers lack it
  std::uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, kSoCookie, &cookie, &len) == 0 && len == sizeof cookie && cookie != 0)
    return cookie;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_ino) | (std::uint64_t{1} << 63);
}

// A connection's ends as libcurl names them before a request: its peer's
// address and port, and its own port.
std::string connection_ends(std::string_view ip, int port, int local_port);
// The ends of the connected socket `fd`, in the same form; empty when it
// has none (not connected, not a socket, closed).
std::string socket_ends(curl_socket_t fd);

class SocketWatch {
 public:
  // Records alone, for a handle that polls libcurl: it never opens a set.
  SocketWatch() noexcept = default;
  // Records and watches, on `ex`'s reactor, once open().
  explicit SocketWatch(boost::asio::io_context::executor_type ex) : ex_(std::move(ex)) {}
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // The epoll set, and the reactor's watch on it. False (errno set) when
  // it cannot be had (no descriptor, no memory).
  bool open() noexcept;
  // Forgets every socket, and closes the set, every entry with it (nothing
  // is deregistered by a number that may name another file by now). With
  // `close_sockets` (the handle broke with its transfers inside), first
  // closes the sockets still open that no connection holds.
  void close(bool close_sockets = false) noexcept;
  bool is_open() const noexcept { return poller_.has_value(); }
  // Counts close(): a wait queued before it finds it changed.
  std::uint64_t generation() const noexcept { return generation_; }

  // Queues the reactor's wait for the set to have events: `handler(ec)`
  // runs on the executor's thread. A wait queued anew sees what is ready
  // already (the reactor asks the set again). True when one is queued (or
  // was already); false when none can be (no memory).
  template <class Handler>
  bool wait(Handler handler) noexcept {
    if (!poller_) return false;
    if (waiting_) return true;
    try {
      poller_->async_wait(boost::asio::posix::descriptor_base::wait_read, std::move(handler));
    } catch (...) {
      return false;
    }
    waiting_ = true;
    return true;
  }
  // The wait queued has completed.
  void waited() noexcept { waiting_ = false; }

  // What the driver is to do after a call below.
  struct Told {
    // A transfer one of whose sockets cannot be watched, and the errno: it
    // fails.
    CURL* unwatched = nullptr;
    int err = 0;
    // A transfer whose socket went from under its number while libcurl
    // still held it (closed by someone else: libcurl closes its own through
    // its close callback): no event comes for it any more, so the transfer
    // takes a step, and libcurl finds its connection ended.
    CURL* lost = nullptr;
  };
  // libcurl opened `fd` for `easy` (a connection the module made, handed
  // over connected): recorded; watched once libcurl names it.
  Told opened(curl_socket_t fd, CURL* easy) noexcept;
  // libcurl's socket callback for `fd` (CURL_POLL_*).
  Told named(CURL* easy, curl_socket_t fd, int what) noexcept;
  // `fd` is about to be closed through its connection's close callback.
  void closing(curl_socket_t fd) noexcept;
  // The socket opened for `easy` that is now a connection with `ends`
  // (socket_ends), about to carry a request: handed to its connection,
  // which holds it from now on. CURL_SOCKET_BAD when none is recorded.
  // `handed`, when not CURL_SOCKET_BAD, is the socket the module's connect
  // handed to libcurl for `easy`: that one, without a look at the kernel.
  curl_socket_t connected(CURL* easy, curl_socket_t handed, const std::string& ends) noexcept;

  // One event read from the set.
  struct Ready {
    curl_socket_t fd;
    std::uint32_t tag;
    int bits;  // CURL_CSELECT_IN, _OUT, _ERR
  };
  static constexpr std::size_t kBatch = 64;
  // The events ready now, those of sockets still recorded (others are
  // stale), each entry disarmed until rearm().
  std::size_t take(std::array<Ready, kBatch>& out) noexcept;
  // Whether `r` still concerns the socket recorded under its number (acting
  // on another event may have changed that).
  bool current(const Ready& r) const noexcept {
    const auto it = watched_.find(r.fd);
    return it != watched_.end() && it->second.tag == r.tag;
  }
  // After the driver acted on `r`: its entry waits again while its socket
  // is still wanted. An entry that cannot be armed again is forgotten: its
  // socket is gone (`lost`, room told), or, still open, it cannot be
  // watched (`unwatched`).
  Told rearm(const Ready& r) noexcept;

  // The transfer of `easy` leaves the handle: the sockets libcurl opened
  // for it but never named are forgotten now, their entries deregistered,
  // while no other thread can hold them yet (its connection, given back
  // next, may be closed by a caller's thread at any time after).
  void released(CURL* easy) noexcept {
    if (unnamed_ == 0) return;
    for (auto it = watched_.begin(); it != watched_.end();) {
      auto next = std::next(it);
      if (!it->second.named && it->second.easy == easy) drop(it);
      it = next;
    }
  }

  // Forgets the sockets libcurl opened but never named, of transfers that
  // `holds(easy)` says are gone; deregisters those still open.
  template <class Holds>
  void sweep(Holds holds) noexcept {
    if (unnamed_ == 0) return;
    for (auto it = watched_.begin(); it != watched_.end();) {
      auto next = std::next(it);
      if (!it->second.named && !holds(it->second.easy)) drop(it);
      it = next;
    }
  }

 private:
  struct Watch {
    std::uint64_t id = 0;   // socket_identity() as it was first seen
    std::uint32_t tag = 0;  // in its entry's event data
    int want = 0;           // CURL_POLL_IN, _OUT or _INOUT
    bool named = false;     // libcurl named it (else only opened it)
    bool opened = false;    // libcurl opened it for this handle (else it came with a kept connection)
    bool handed = false;    // handed to its connection (connected())
    bool armed = false;     // its entry waits for an event
    bool added = false;     // it has an entry in the set
    CURL* easy = nullptr;   // the transfer that opened or named it
  };
  using Map = std::unordered_map<curl_socket_t, Watch>;

  // Sets the entry of `fd` to what `w` wants (`op`: EPOLL_CTL_ADD or _MOD);
  // the errno when it cannot be.
  int arm(curl_socket_t fd, Watch& w, int op) noexcept;
  // Forgets the record, and nothing more.
  void forget(Map::iterator it) noexcept;
  // Forgets the record. A socket still open has its entry deregistered;
  // one gone was closed without the record being told: room is told, and
  // true returned.
  bool drop(Map::iterator it) noexcept;
  // A new record for `fd`, its entry added while a set is open; the errno
  // when it cannot be.
  int add(curl_socket_t fd, std::uint64_t id, int want, bool named, bool opened, CURL* easy) noexcept;

  std::optional<boost::asio::io_context::executor_type> ex_;
  std::optional<boost::asio::posix::stream_descriptor> poller_;
  int epfd_ = -1;
  bool waiting_ = false;
  std::uint64_t generation_ = 0;
  std::uint32_t next_tag_ = 0;
  Map watched_;
  std::size_t unnamed_ = 0;  // records of sockets libcurl never named
};

}  // namespace veltrane::core
