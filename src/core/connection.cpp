#include "core/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "core/fork_generation.hpp"
#include "core/room_mark.hpp"
#include "core/socket_watch.hpp"
#include "core/threads.hpp"

namespace veltrane::core {

namespace {

// A connection is known by its peer's address and its own port, as libcurl
// names it before a request.
std::string conn_key(std::string_view ip, int port, int local_port) {
  std::string key(ip);
  key += ' ';
  key += std::to_string(port);
  key += ' ';
  key += std::to_string(local_port);
  return key;
}

std::string socket_key(curl_socket_t fd) {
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
  return conn_key(ip, port, local_port);
}

}  // namespace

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
  if (conn->share_ == nullptr ||
      curl_share_setopt(conn->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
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
  curl_easy_reset(easy);
  easy_ = easy;
}

std::size_t Connection::descriptors() noexcept {
  forget_closed();
  return sockets_.size();
}

void Connection::forget_closed() noexcept {
  const auto gone = std::remove_if(sockets_.begin(), sockets_.end(),
                                   [](const Socket& s) { return socket_identity(s.fd) != s.id; });
  if (gone == sockets_.end()) return;
  sockets_.erase(gone, sockets_.end());
  room_freed();  // libcurl closed them: descriptors came back
}

void Connection::abandon(bool close_sockets) noexcept {
  abandoned_ = true;
  if (close_sockets) {
    // The multi handle that holds them is never called again, so nothing
    // else closes these meanwhile: a number whose socket is still the one
    // opened is still ours to close.
    forget_closed();
    for (const Socket& s : sockets_) ::close(s.fd);
    if (!sockets_.empty()) room_freed();
  }
  sockets_.clear();
}

int Connection::on_sockopt(void* user, curl_socket_t fd, curlsocktype) noexcept {
  auto* self = static_cast<Connection*>(user);
  // A socket listed under this number before was closed without a word:
  // libcurl has just opened another under it.
  auto& v = self->sockets_;
  if (const auto old = std::remove_if(v.begin(), v.end(), [fd](const Socket& s) { return s.fd == fd; });
      old != v.end()) {
    v.erase(old, v.end());
    room_freed();
  }
  try {
    v.push_back(Socket{fd, socket_identity(fd), {}, false});
  } catch (...) {
    // Not counted: it still closes with the connection.
  }
  return CURL_SOCKOPT_OK;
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

bool Connection::stale_before_request(const char* ip, int port, int local_port) noexcept {
  try {
    const std::string key = conn_key(ip != nullptr ? ip : "", port, local_port);
    forget_closed();  // a stale number may name another thread's socket: never shut that down
    Socket* found = nullptr;
    for (Socket& s : sockets_) {
      if (s.key.empty()) s.key = socket_key(s.fd);  // known once connected
      if (s.key == key) found = &s;
    }
    if (found == nullptr) return false;
    if (!found->served) {  // a new connection
      found->served = true;
      return false;
    }
    pollfd p{found->fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return false;
    // Nothing was sent: end the connection, so that the cache cannot offer
    // it again.
    ::shutdown(found->fd, SHUT_RDWR);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace veltrane::core
