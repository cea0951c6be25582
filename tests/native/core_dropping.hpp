// A listener whose accept queue is full, so that every handshake to it is
// dropped and a connect to it hangs: an address of a host that never
// answers, for tests of connects that do not complete.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::testing {

// On `address` (IPv4 or IPv6 text) and `port` (0: any); full() says
// whether the queue could be filled, port() which port it has.
class Dropping {
 public:
  Dropping(const std::string& address, int port) {
    sockaddr_storage a{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof *v4;
    } else {
      ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof *v6;
    }
    listener_ = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 0) != 0) return;
    socklen_t got = len;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &got);  // the port, when any was asked for
    port_ = ntohs(a.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    // A backlog of 0 queues one connection: once it is made the queue is
    // full. The others only make sure of it.
    std::vector<pollfd> waits;
    for (int i = 0; i < 4; ++i) {
      const int c = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), len);
      fillers_.push_back(c);
      waits.push_back(pollfd{c, POLLOUT, 0});
    }
    if (::poll(waits.data(), waits.size(), 10000) <= 0) return;
    for (const pollfd& p : waits) {
      int err = -1;
      socklen_t l = sizeof err;
      if ((p.revents & POLLOUT) && ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err == 0) full_ = true;
    }
  }
  ~Dropping() {
    for (const int c : fillers_) ::close(c);
    if (listener_ >= 0) ::close(listener_);
  }
  Dropping(const Dropping&) = delete;
  Dropping& operator=(const Dropping&) = delete;
  bool full() const { return full_; }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

}  // namespace veltrane::testing
