#include "core/socket_watch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "core/room_mark.hpp"

namespace veltrane::core {

namespace {
constexpr std::uint64_t event_data(curl_socket_t fd, std::uint32_t tag) noexcept {
  return (std::uint64_t{tag} << 32) | static_cast<std::uint32_t>(fd);
}
}  // namespace

std::string connection_ends(std::string_view ip, int port, int local_port) {
  std::string ends(ip);
  ends += ' ';
  ends += std::to_string(port);
  ends += ' ';
  ends += std::to_string(local_port);
  return ends;
}

std::string socket_ends(curl_socket_t fd) {
  sockaddr_storage peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0)
    return {};
  char ip[INET6_ADDRSTRLEN] = {};
  int port = 0, local_port = 0;
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    port = ntohs(a->sin_port);
    local_port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    port = ntohs(a->sin6_port);
    local_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  } else {
    return {};
  }
  return connection_ends(ip, port, local_port);
}

bool SocketWatch::open() noexcept {
  if (poller_) return true;
  if (!ex_) {
    errno = EINVAL;  // records alone: no reactor to watch a set
    return false;
  }
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return false;
  int err = 0;
  try {
    poller_.emplace(*ex_);
    boost::system::error_code ec;
    poller_->assign(fd, ec);
    if (ec) err = ec.value() != 0 ? ec.value() : EIO;
  } catch (...) {
    err = ENOMEM;
  }
  if (err != 0) {
    poller_.reset();  // holds nothing: `fd` was not assigned, and is closed here
    ::close(fd);
    errno = err;
    return false;
  }
  epfd_ = fd;
  return true;
}

void SocketWatch::close(bool close_sockets) noexcept {
  ++generation_;
  waiting_ = false;
  bool freed = false;
  for (const auto& [fd, w] : watched_) {
    if (socket_identity(fd) != w.id) {
      freed = true;  // closed without a word
    } else if (close_sockets && w.opened && !w.handed) {
      // The handle that libcurl would have closed it through is never
      // called again; the number is still this socket's.
      ::close(fd);
      freed = true;
    }
  }
  if (freed) room_freed();
  watched_.clear();
  unnamed_ = 0;
  if (!poller_) return;
  boost::system::error_code ignored;
  poller_->close(ignored);  // `epfd_` with it
  poller_.reset();
  epfd_ = -1;
}

int SocketWatch::arm(curl_socket_t fd, Watch& w, int op) noexcept {
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  if (w.want & CURL_POLL_IN) ev.events |= EPOLLIN;
  if (w.want & CURL_POLL_OUT) ev.events |= EPOLLOUT;
  ev.data.u64 = event_data(fd, w.tag);
  if (::epoll_ctl(epfd_, op, fd, &ev) != 0) {
    if (op == EPOLL_CTL_ADD && errno == EEXIST && ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0) {
      w.armed = w.added = true;
      return 0;
    }
    return errno != 0 ? errno : EIO;
  }
  w.armed = w.added = true;
  return 0;
}

void SocketWatch::forget(Map::iterator it) noexcept {
  if (!it->second.named && unnamed_ > 0) --unnamed_;
  watched_.erase(it);
}

bool SocketWatch::drop(Map::iterator it) noexcept {
  const bool gone = socket_identity(it->first) != it->second.id;
  if (!gone && epfd_ >= 0) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->first, nullptr);
  forget(it);
  if (gone) room_freed();
  return gone;
}

int SocketWatch::add(curl_socket_t fd, std::uint64_t id, int want, bool named, bool opened, CURL* easy) noexcept {
  if (ex_ && !poller_) return EBADF;  // a watch whose set is closed
  try {
    Watch w;
    w.id = id;
    w.tag = ++next_tag_;
    w.want = want;
    w.named = named;
    w.opened = opened;
    w.easy = easy;
    auto it = watched_.emplace(fd, w).first;
    if (!named) ++unnamed_;
    if (!poller_ || want == 0) return 0;  // records alone, or nothing to watch yet
    const int failed = arm(fd, it->second, EPOLL_CTL_ADD);
    if (failed != 0) forget(it);
    return failed;
  } catch (...) {
    return ENOMEM;
  }
}

SocketWatch::Told SocketWatch::opened(curl_socket_t fd, CURL* easy) noexcept {
  Told told;
  if (auto it = watched_.find(fd); it != watched_.end()) {
    // The socket recorded under this number was closed without the record
    // being told: libcurl has just been handed another under it.
    forget(it);
    room_freed();
  }
  if (const int failed = add(fd, socket_identity(fd), 0, false, true, easy); failed != 0) {
    told.unwatched = easy;
    told.err = failed;
  }
  return told;
}

SocketWatch::Told SocketWatch::named(CURL* easy, curl_socket_t fd, int what) noexcept {
  Told told;
  auto it = watched_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == watched_.end()) return told;
    // One it never named that is still open was opened under the number
    // since, for a transfer that names it next: this does not concern it.
    // Any other goes (one still open may be about to be closed through the
    // close callback, which finds it gone from here: libcurl says REMOVE
    // first).
    if (!it->second.named && socket_identity(fd) == it->second.id) return told;
    (void)drop(it);
    return told;
  }
  const std::uint64_t id = socket_identity(fd);
  if (it != watched_.end() && it->second.id != id) {
    forget(it);  // its socket was closed without the record being told
    room_freed();
    it = watched_.end();
  }
  if (it == watched_.end()) {
    if (const int failed = add(fd, id, what, true, false, easy); failed != 0) {
      told.unwatched = easy;
      told.err = failed;
    }
    return told;
  }
  Watch& w = it->second;
  if (!w.named) {
    w.named = true;
    --unnamed_;
  }
  const bool same = w.armed && w.want == what;
  w.want = what;
  if (same) return told;
  if (const int failed = arm(fd, w, w.added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD); failed != 0) {
    forget(it);
    told.unwatched = easy;
    told.err = failed;
  }
  return told;
}

void SocketWatch::closing(curl_socket_t fd) noexcept {
  if (auto it = watched_.find(fd); it != watched_.end()) (void)drop(it);
}

curl_socket_t SocketWatch::connected(CURL* easy, curl_socket_t handed, const std::string& ends) noexcept {
  if (handed != CURL_SOCKET_BAD) {
    // The module's connect handed it over within this attempt, and libcurl
    // opens no socket of its own: that one, asked nothing of the kernel.
    const auto it = watched_.find(handed);
    if (it == watched_.end() || it->second.easy != easy || !it->second.opened || it->second.handed)
      return CURL_SOCKET_BAD;
    it->second.handed = true;
    return handed;
  }
  for (auto& [fd, w] : watched_) {
    if (w.easy != easy || !w.opened || w.handed) continue;
    if (socket_identity(fd) != w.id) continue;  // gone: the number may name another file
    try {
      if (socket_ends(fd) != ends) continue;
    } catch (...) {
      continue;
    }
    w.handed = true;
    return fd;
  }
  return CURL_SOCKET_BAD;
}

std::size_t SocketWatch::take(std::array<Ready, kBatch>& out) noexcept {
  if (epfd_ < 0) return 0;
  std::array<epoll_event, kBatch> events{};
  const int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), 0);
  std::size_t got = 0;
  for (int i = 0; i < n; ++i) {
    const auto fd = static_cast<curl_socket_t>(static_cast<std::uint32_t>(events[i].data.u64));
    const auto tag = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
    auto it = watched_.find(fd);
    if (it == watched_.end() || it->second.tag != tag) continue;  // a socket closed since
    it->second.armed = false;
    const std::uint32_t e = events[i].events;
    int bits = 0;
    if (e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) bits |= CURL_CSELECT_IN;
    if (e & EPOLLOUT) bits |= CURL_CSELECT_OUT;
    if (e & EPOLLERR) bits |= CURL_CSELECT_ERR;
    out[got++] = Ready{fd, tag, bits};
  }
  return got;
}

SocketWatch::Told SocketWatch::rearm(const Ready& r) noexcept {
  Told told;
  auto it = watched_.find(r.fd);
  if (it == watched_.end() || it->second.tag != r.tag || it->second.armed || it->second.want == 0) return told;
  const int failed = arm(r.fd, it->second, EPOLL_CTL_MOD);
  if (failed == 0) return told;
  // Its entry is gone with its socket, closed without the record being
  // told; or the socket is still there and cannot be watched.
  CURL* was = it->second.easy;
  if (drop(it)) {
    told.lost = was;
  } else {
    told.unwatched = was;
    told.err = failed;
  }
  return told;
}

}  // namespace veltrane::core
