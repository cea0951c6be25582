#include "core/socket_watch.hpp"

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

bool SocketWatch::open() noexcept {
  if (poller_) return true;
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return false;
  int err = 0;
  try {
    poller_.emplace(ex_);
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

void SocketWatch::close() noexcept {
  ++generation_;
  waiting_ = false;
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
      w.armed = true;
      return 0;
    }
    return errno != 0 ? errno : EIO;
  }
  w.armed = true;
  return 0;
}

void SocketWatch::drop(Map::iterator it, bool deregister) noexcept {
  if (deregister && epfd_ >= 0) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->first, nullptr);
  if (!it->second.named && unnamed_ > 0) --unnamed_;
  watched_.erase(it);
}

int SocketWatch::add(curl_socket_t fd, std::uint64_t id, int want, bool named, CURL* easy) noexcept {
  if (!poller_) return EBADF;
  try {
    Watch w;
    w.id = id;
    w.tag = ++next_tag_;
    w.want = want;
    w.named = named;
    w.easy = easy;
    auto it = watched_.emplace(fd, w).first;
    if (!named) ++unnamed_;
    const int failed = arm(fd, it->second, EPOLL_CTL_ADD);
    if (failed != 0) drop(it, false);
    return failed;
  } catch (...) {
    return ENOMEM;
  }
}

int SocketWatch::opened(curl_socket_t fd, CURL* easy) noexcept {
  if (auto it = watched_.find(fd); it != watched_.end()) {
    // The socket recorded under this number was closed without a word.
    drop(it, false);
    room_freed();
  }
  return add(fd, socket_identity(fd), CURL_POLL_OUT, false, easy);
}

int SocketWatch::named(CURL* easy, curl_socket_t fd, int what, bool& closed_without_word) noexcept {
  auto it = watched_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    // One it never named is a socket opened under the number since, which
    // this does not concern (the one it named was closed already).
    if (it == watched_.end() || !it->second.named) return 0;
    const bool open = socket_identity(fd) == it->second.id;
    drop(it, open);
    if (!open) {
      room_freed();
      closed_without_word = true;
    }
    return 0;
  }
  const std::uint64_t id = socket_identity(fd);
  if (it != watched_.end() && it->second.id != id) {
    drop(it, false);  // its socket was closed without a word
    room_freed();
    it = watched_.end();
  }
  if (it == watched_.end()) return add(fd, id, what, true, easy);
  Watch& w = it->second;
  if (!w.named) {
    w.named = true;
    --unnamed_;
  }
  const bool same = w.armed && w.want == what;
  w.want = what;
  if (same) return 0;
  const int failed = arm(fd, w, EPOLL_CTL_MOD);
  if (failed != 0) drop(it, false);
  return failed;
}

void SocketWatch::closing(curl_socket_t fd) noexcept {
  if (auto it = watched_.find(fd); it != watched_.end()) drop(it, true);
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
    out[got++] = Ready{fd, tag, bits, it->second.named};
  }
  return got;
}

void SocketWatch::rearm(const Ready& r) noexcept {
  auto it = watched_.find(r.fd);
  if (it == watched_.end() || it->second.tag != r.tag || it->second.armed || it->second.want == 0) return;
  // Its entry is gone: the socket was closed without a word.
  if (arm(r.fd, it->second, EPOLL_CTL_MOD) != 0) drop(it, false);
}

}  // namespace veltrane::core
