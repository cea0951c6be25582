#include "core/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "core/curl_memory.hpp"
#include "core/fork_generation.hpp"
#include "core/room_mark.hpp"
#include "core/socket_watch.hpp"
#include "core/threads.hpp"
#include "core/trusted_roots.hpp"

namespace veltrane::core {

Connection::Connection(ClientId c) noexcept : client(c), generation(fork_generation()) {}

std::shared_ptr<Connection> Connection::make(ClientId client) noexcept {
  std::shared_ptr<Connection> conn;
  try {
    conn = std::make_shared<Connection>(client);
  } catch (...) {
    errno = ENOMEM;
    return nullptr;
  }
  conn->share_ = curl_share_init();
  // TLS sessions kept here rather than where libcurl keeps them otherwise:
  // in the easy handle up to libcurl 8.11, in the multi handle from 8.12,
  // which every client's transfers borrow.
  if (conn->share_ == nullptr ||
      curl_share_setopt(conn->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(conn->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
      !watch_tls_setup(conn->share_)) {
    errno = ENOMEM;
    return nullptr;
  }
  return conn;
}

Connection::~Connection() {
  if (abandoned_) return;
  // A parent's, in a forked child: closing it would end (over TLS,
  // corrupt) the parent's connection. Left as it is.
  if (generation != fork_generation()) return;
  // Closing the connections goes into libcurl and OpenSSL: on a caller's
  // thread, through the caller gate; at the very end of exit, not at all
  // (whatever is left goes with the process).
  if (caller_gate_closed_for_exit()) return;
  {
    GatePass pass;
    if (easy_ != nullptr) curl_easy_cleanup(easy_);  // lets go of the share
    if (share_ != nullptr) curl_share_cleanup(share_);  // closes the connections
  }
  if (!sockets_.empty()) room_freed();
}

CURL* Connection::take_easy() noexcept {
  CURL* e = std::exchange(easy_, nullptr);
  return e != nullptr ? e : curl_easy_init();
}

void Connection::return_easy(CURL* easy, bool failed) noexcept {
  if (easy == nullptr) return;
  if (failed || easy_ != nullptr) {
    curl_easy_cleanup(easy);
    return;
  }
  // A reset that found no memory leaves the handle without some of its
  // defaults (it says nothing): not kept, the next transfer makes its own.
  const std::uint64_t failures = curl_allocation_failures();
  curl_easy_reset(easy);
  if (curl_allocation_failures() != failures) {
    curl_easy_cleanup(easy);
    return;
  }
  easy_ = easy;
}

void Connection::abandon(bool close_sockets) noexcept {
  abandoned_ = true;
  if (close_sockets) {
    // The multi handle that holds them is never called again, so nothing
    // else closes these meanwhile, and libcurl closed none of them without
    // its close callback: each number still names its connection's socket.
    for (const Socket& s : sockets_) ::close(s.fd);
    if (!sockets_.empty()) room_freed();
  }
  sockets_.clear();
}

int Connection::on_close_socket(void* user, curl_socket_t fd) noexcept {
  auto* self = static_cast<Connection*>(user);
  auto& v = self->sockets_;
  v.erase(std::remove_if(v.begin(), v.end(), [fd](const Socket& s) { return s.fd == fd; }), v.end());
  // Watched no more once closed, whatever libcurl says later.
  if (self->on_socket_closed != nullptr) self->on_socket_closed(self->on_socket_closed_arg, fd);
  const int rc = ::close(fd);
  room_freed();
  return rc;
}

Connection::Carrier Connection::before_request(const char* ip, int port, int local_port, std::string& ends) noexcept {
  try {
    ends = connection_ends(ip != nullptr ? ip : "", port, local_port);
  } catch (...) {
    unrecorded_ = true;  // it may be one not held here
    return Carrier::Held;  // no memory to tell which: it goes as it is
  }
  const auto found = std::find_if(sockets_.begin(), sockets_.end(), [&](const Socket& s) { return s.ends == ends; });
  if (found == sockets_.end()) {
    unrecorded_ = true;  // until hold() records it
    return Carrier::New;
  }
  pollfd p{found->fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return Carrier::Held;
  // Nothing was sent: end the connection, so that the cache cannot offer
  // it again.
  ::shutdown(found->fd, SHUT_RDWR);
  return Carrier::Stale;
}

bool Connection::make_room() noexcept {
  try {
    sockets_.reserve(sockets_.size() + 1);
    return true;
  } catch (...) {
    return false;
  }
}

void Connection::hold(curl_socket_t fd, std::string ends) noexcept {
  if (sockets_.size() < sockets_.capacity()) {
    sockets_.push_back(Socket{fd, std::move(ends)});
    unrecorded_ = false;
  }
}

}  // namespace veltrane::core
