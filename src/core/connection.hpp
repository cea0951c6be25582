// One kept connection of a client.
//
// A libcurl share that holds a connection cache of its own, and the easy
// handle its transfers go by. One transfer uses it at a time, so its cache
// holds the one connection that transfer left open (more only for a moment,
// while a stale one is replaced). The share keeps the TLS sessions its
// connections may resume too: a resumed session skips the check of the
// server's certificate, so a session must never reach a transfer of
// another client, which may trust other roots. It belongs to one client for its whole
// life: two client objects never share a connection. It costs the
// descriptors of its connections and nothing more: whichever multi handle
// drives its transfer (an exchange thread's, or one a caller's thread
// drives) is not its own, and the wake-up pair of descriptors every multi
// handle keeps is paid once per such handle, not per client.
//
// Not thread-safe: the lender (connection_shelf.hpp) hands it to one
// transfer at a time, and a handing-over between threads goes through its
// lock. Closing it goes into libcurl and OpenSSL: on an exchange thread, or
// inside the caller gate on a caller's thread.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::core {

using ClientId = std::uint64_t;

class Connection {
 public:
  // Null (errno set) when libcurl cannot make its share or its handle.
  static std::shared_ptr<Connection> make(ClientId client) noexcept;
  explicit Connection(ClientId client) noexcept;
  ~Connection();  // closes its connections (see above for where)
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ClientId client;
  const std::uint64_t generation;  // the fork generation that made it

  CURLSH* share() const noexcept { return share_; }
  // The handle for the next transfer: the one kept, or a new one; null when
  // none can be made (memory).
  CURL* take_easy() noexcept;
  // The transfer that used `easy` is over and left no multi handle holding
  // it. A handle whose transfer failed is not used again: libcurl may leave
  // one that ran out of memory half way in a state that a reset does not
  // clear.
  void return_easy(CURL* easy, bool failed) noexcept;

  // The descriptors it holds: its open connections.
  std::size_t descriptors() const noexcept { return sockets_.size(); }
  // Whether libcurl holds no connection for it: none recorded, and none
  // made that went unrecorded (no memory, or no record kept by the multi
  // handle that drove it), which libcurl may still keep and reuse.
  bool holds_none() const noexcept { return sockets_.empty() && !unrecorded_; }

  // Its sockets are closed by hand, and its libcurl objects are left for
  // good: a multi handle that broke holds its transfer (retired for want of
  // memory), or it is a parent process's (a forked child). It closes the
  // sockets of its connections, which are still theirs: libcurl closes a
  // connection only through its close callback, which it is told of. A
  // socket handed to libcurl that has not yet carried a request is the
  // multi handle's record's to close (socket_watch.hpp).
  void abandon(bool close_sockets) noexcept;

  // libcurl's close callback for its connections' sockets (user data is
  // the connection).
  static int on_close_socket(void* user, curl_socket_t fd) noexcept;

  // Before a request goes out on the connection libcurl names by `ip`,
  // `port` and `local_port` (its pre-request callback):
  // - Held: one of its own, ready (or no memory to tell);
  // - Stale: one of its own that served an earlier answer, and bytes, or
  //   its end, wait on it now (the connection is then shut down, so that
  //   libcurl's cache cannot offer it again);
  // - New: none of its own, a connection just made: `ends` is set to its
  //   ends (connection_ends), for hold().
  enum class Carrier { Held, Stale, New };
  Carrier before_request(const char* ip, int port, int local_port, std::string& ends) noexcept;
  // Room to hold one more connection; false when memory ran out.
  bool make_room() noexcept;
  // Holds `fd` from now on, the socket of a connection just made, known by
  // `ends` (after make_room()).
  void hold(curl_socket_t fd, std::string ends) noexcept;

  // Told when one of its sockets is closed, so that the multi handle's
  // record of it (socket_watch.hpp) lets go of it; null when none does.
  void (*on_socket_closed)(void* arg, curl_socket_t fd) noexcept = nullptr;
  void* on_socket_closed_arg = nullptr;

 private:
  // The socket of one of its connections, from the first request it
  // carried until libcurl closes it through the close callback.
  struct Socket {
    curl_socket_t fd;
    std::string ends;  // connection_ends()
  };
  CURLSH* share_ = nullptr;
  CURL* easy_ = nullptr;
  std::vector<Socket> sockets_;
  bool unrecorded_ = false;
  bool abandoned_ = false;
};

}  // namespace veltrane::core
