// A libcurl multi handle and the transfers it runs, without threads.
//
// It hands a transfer to libcurl on the connection lent to it, reads what
// libcurl finished, and completes each transfer, or sends it again when its
// kept connection turned out stale, or sets it aside when no descriptor was
// left for it (its driver makes room and starts it again). The connections
// are not its own (connection.hpp): it only keeps the wake-up pair of
// descriptors that every multi handle has. Whoever drives it (an exchange
// thread, exchange_multi.hpp; a caller's thread, caller_multi.hpp) calls it
// from one thread at a time.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/threads.hpp"
#include "core/transfer.hpp"

namespace veltrane::core {

class CurlMulti {
 public:
  CurlMulti() = default;
  ~CurlMulti();  // what is still inside is abandoned: handlers destroyed, not called
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Makes the multi handle. False (errno set) when it cannot be made: no
  // memory, or no descriptor for its wake-up pair (libcurl makes the handle
  // without one then, and such a handle could not be woken: it is not
  // used).
  bool open() noexcept;
  bool is_open() const noexcept { return multi_ != nullptr; }
  const std::uint64_t generation = fork_generation();  // the fork generation that made it
  CURLM* handle() const noexcept { return multi_; }

  // Hands `t` (its connection lent already) to libcurl, or fails it.
  void start(const std::shared_ptr<Transfer>& t) noexcept;

  // Reads what libcurl finished and deals with each (see above).
  void drain() noexcept;

  // Ends `t`, one of whose sockets could not be watched (no descriptor
  // left for that, no memory): as a transfer that could not connect, whose
  // cause is in its resource_errno.
  void end_unwatched(Transfer& t) noexcept;

  // Takes `t` out of the multi handle (cancelled: completed already).
  void remove(Transfer& t) noexcept;

  // Takes out and drops every transfer for which `drop(t)` is true: their
  // handlers are destroyed, never called.
  template <class Pred>
  void abandon_if(Pred drop) noexcept {
    for (auto it = active_.begin(); it != active_.end();) {
      if (!drop(*it->second)) {
        ++it;
        continue;
      }
      auto t = std::move(it->second);
      it = active_.erase(it);
      curl_multi_remove_handle(multi_, t->easy);
      settle(*t, false);
    }
  }

  // libcurl ran out of memory inside a step of this handle, which it may
  // have left inconsistent: it is never called again. Its transfers fail as
  // memory, their connections' sockets are closed by hand, and the handle
  // is left for good (the next open() makes a new one).
  void retire() noexcept;

  // Some transfers found no descriptor left, while idle connections may be
  // closed to make room: the driver closes what it can, then resumes them.
  bool wants_room() const noexcept { return !wanting_room_.empty(); }
  // Each goes again from the start when `room_made` (once only), or fails.
  void resume_wanting_room(bool room_made) noexcept;

  bool empty() const noexcept { return active_.empty(); }
  // Whether `t` is running here.
  bool holds(const Transfer& t) const noexcept { return t.easy != nullptr && active_.contains(t.easy); }

  // Fails `t`, which is in no multi handle, with `error`; its connection
  // goes back to its client.
  void fail(Transfer& t, HttpError error) noexcept;

  // Said to each transfer's connection while the transfer runs here: a
  // socket of it closed (for a driver that watches them).
  void (*on_socket_closed)(void* arg, curl_socket_t fd) noexcept = nullptr;
  void* on_socket_closed_arg = nullptr;

 private:
  // `t` left the multi handle with `rc`: it is completed, sent again on a
  // fresh connection (its kept one was stale), or set aside for room.
  void ended(const std::shared_ptr<Transfer>& t, CURLcode rc, long status) noexcept;
  void finish(Transfer& t, CURLcode rc, long status) noexcept;
  // `t` taken out of the multi handle, held; null when it is not here.
  std::shared_ptr<Transfer> take_out(Transfer& t) noexcept;
  // Whether a failed `t` is to go again once room is made: it found no
  // descriptor left (libcurl's resolver says only that it could not
  // resolve, so a failure is checked), while idle connections are open.
  bool wants_room_for(Transfer& t, CURLcode rc) noexcept;
  // `t` left the multi handle: its handle goes back to its connection, and
  // the connection to its client.
  void settle(Transfer& t, bool failed) noexcept;

  CURLM* multi_ = nullptr;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<std::shared_ptr<Transfer>> wanting_room_;
};

}  // namespace veltrane::core
