// A libcurl multi handle and the transfers it runs, without threads.
//
// It hands a transfer to libcurl on the connection lent to it, reads what
// libcurl finished, and finishes each transfer, or sends it again when its
// kept connection turned out stale, or sets it aside when a descriptor was
// refused it (its driver asks for room, room.hpp, and hands it back). A
// finished transfer gives its connection back to whoever lent it: the
// connections are not its own (connection.hpp), it only keeps the wake-up
// pair of descriptors that every multi handle has. Whoever drives it (an exchange
// thread, exchange_multi.hpp; a caller's thread, caller_multi.hpp) calls it
// from one thread at a time.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fork_generation.hpp"
#include "core/lookup.hpp"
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
  // used); errno is what the pair was refused, or EIO when that was not
  // told.
  bool open() noexcept;
  bool is_open() const noexcept { return multi_ != nullptr; }
  // Its driver could not open what it needs beside it (errno `err`): told
  // as the cause to a transfer started while it is not open.
  void open_failed(int err) noexcept { open_errno_ = err; }
  const std::uint64_t generation = fork_generation();  // the fork generation that made it
  CURLM* handle() const noexcept { return multi_; }

  // Hands `t` (its connection lent already) to libcurl, or fails it.
  void start(const std::shared_ptr<Transfer>& t) noexcept;

  // Reads what libcurl finished and deals with each (see above).
  void drain() noexcept;

  // Takes `t` out of libcurl as though libcurl had ended it with `rc`, and
  // deals with it as with any other: one of its sockets could not be
  // watched (CURLE_COULDNT_CONNECT, with what was refused noted in it), or
  // it was cancelled (completed already). Nothing when it is not here.
  void end(Transfer& t, CURLcode rc) noexcept;

  // libcurl ran out of memory inside a step of this handle, which it may
  // have left inconsistent: it is never stepped again. The transfers inside
  // it fail as memory. libcurl cleans the handle up through its public
  // interface (its transfers removed, then curl_multi_cleanup), which frees
  // its memory and its wake-up descriptors and closes, through their
  // connections' close callback, the sockets it closes; only then are the
  // sockets their connections' records still hold closed by hand
  // (Transfer::Handle::Stuck). Those its driver
  // recorded but no connection holds (a socket handed over that has carried
  // no request yet: socket_watch.hpp) are its driver's to close, after
  // this. Those waiting for room are outside libcurl: they stay, and their
  // driver still asks room for them. Connects the module makes are closed
  // with their transfers; the next open() makes a new handle. Never called
  // from inside one of libcurl's calls on this handle, nor while another
  // thread may wake it (curl_multi_wakeup).
  void retire() noexcept;

  // Transfers refused a descriptor wait aside for room (room.hpp): their
  // driver asks for it, then hands them back with the room mark it got.
  bool wants_room() const noexcept { return !wanting_room_.empty(); }
  std::vector<std::shared_ptr<Transfer>> take_wanting_room() noexcept { return std::exchange(wanting_room_, {}); }
  // Sets `t` aside to wait for room before it could be started (no
  // descriptor for the handle's own wake-up pair); its attempt counts as
  // begun at `mark`. False when there is no memory for that.
  bool set_aside(const std::shared_ptr<Transfer>& t, std::uint64_t mark) noexcept;
  // A transfer that waited for room goes again from the start (once only)
  // when `mark` is past the mark its attempt began with, or its failure
  // stands. One whose time-out ran out while it waited fails with what its
  // attempt met.
  void resume(const std::shared_ptr<Transfer>& t, std::uint64_t mark) noexcept;

  // Transfers whose attempt stopped for a name lookup of the module's own
  // (Transfer::wants_lookup) wait aside: their driver looks the name up,
  // then hands each back with what it found.
  bool wants_lookup() const noexcept { return !wanting_lookup_.empty(); }
  std::vector<std::shared_ptr<Transfer>> take_wanting_lookup() noexcept { return std::exchange(wanting_lookup_, {}); }
  // Goes on with `t` after its lookup (begun when the room mark was
  // `mark`): again with the addresses found; set aside for room when the
  // lookup was refused descriptors (as an attempt refused one); else its
  // failure stands (the name does not exist, or another resource was
  // refused, named as such).
  void looked_up(const std::shared_ptr<Transfer>& t, LookupResult result, std::uint64_t mark) noexcept;

  // Each call's time-out is the module's to keep: libcurl keeps a
  // transfer's timers in one list and may drop one that falls within a
  // millisecond of another as past, its own time-out among them. The
  // time-outs of the transfers here are kept in order, so that the first
  // is known at once and a time-out costs the same however many calls are
  // in flight. Its driver wakes for the first and calls expire(), which
  // reads what libcurl finished, then ends each transfer whose time-out has
  // run out by `now`, as libcurl ends one at its time-out, visiting those
  // alone; the first time-out of those left, if any.
  std::optional<Transfer::Clock::time_point> expire(Transfer::Clock::time_point now) noexcept;
  // The first time its driver is to wake for: a time-out of the transfers
  // in libcurl, or a connect's next address or time-out; none if none.
  std::optional<Transfer::Clock::time_point> first_deadline() const noexcept {
    std::optional<Transfer::Clock::time_point> first;
    if (!deadlines_.empty()) first = deadlines_.begin()->first;
    if (!connect_wakes_.empty() && (!first || connect_wakes_.begin()->first < *first))
      first = connect_wakes_.begin()->first;
    return first;
  }

  // ---- new connections, made by the module (connect.hpp) ----
  // A transfer whose attempt stopped for a connection waits aside while
  // the module connects (its time-out kept here, as expire() says), then
  // goes again with the socket that answered, or fails as libcurl's
  // connect would. Its driver watches the connects' sockets: through
  // `connect_watcher` (each watch told whose connect it is), or, left
  // empty, by asking check_connects() after its own wait on them.
  Connect::Watcher connect_watcher;
  bool connecting(const Transfer& t) const noexcept { return connecting_.contains(const_cast<Transfer*>(&t)); }
  // `fd`, a socket of the connect of `who` (as its watch was told), is
  // writable or in error.
  void connect_ready(void* who, int fd) noexcept;
  // Calls `f(fd)` for the socket of each connect attempt in flight.
  template <class F>
  void each_connect_socket(F f) const {
    for (const auto& [t, holder] : connecting_) t->connect().each(f);
  }
  // For a driver that polls: asks every connect whether it moved, and
  // serves what is due by `now`.
  void check_connects(Transfer::Clock::time_point now) noexcept;
  // For a driver that polled the sockets each_connect_socket() gave: those
  // of `fds` whose `revents` are set moved.
  void connects_ready(const curl_waitfd* fds, std::size_t n) noexcept;

  bool empty() const noexcept { return active_.empty(); }
  // Whether `t` is running here.
  bool holds(const Transfer& t) const noexcept { return holds_easy(t.easy()); }
  bool holds_easy(CURL* easy) const noexcept { return easy != nullptr && active_.contains(easy); }

  // Ends `t`, which is in no multi handle: its connection goes back to its
  // client, and its handler gets `result` (unless it was completed
  // already, by a cancellation).
  void finish(Transfer& t, ExchangeResult result) noexcept;

  // Said of each transfer's sockets while it runs here, to the record its
  // driver keeps of them (socket_watch.hpp).
  SocketEvents socket_events;

  // Its driver's step of this handle (a socket action, a perform, a poll)
  // has returned; curl_allocation_failures() read `before` when it began,
  // on this thread. Should one of libcurl's allocations have failed
  // meanwhile, every transfer in libcurl here is marked as one that memory
  // ran out under (Transfer::mark_curl_memory_failed): libcurl does not say
  // which transfer an allocation served, and one step may work on any of
  // them. Its own calls into libcurl (add, remove) are checked alike.
  void stepped(std::uint64_t before, Transfer* also = nullptr) noexcept;

 private:
  // Takes `e` out of `active_` and its time-out out of `deadlines_`; the
  // transfer, or null when it is not here.
  std::shared_ptr<Transfer> take_out(CURL* e) noexcept;
  // Every transfer that leaves libcurl comes here with how it ended: it is
  // finished, sent again on a fresh connection (its kept one was stale), or
  // set aside for room.
  void ended(const std::shared_ptr<Transfer>& t, CURLcode rc, long status) noexcept;
  // An attempt of `t` stopped (Transfer::stopped): what comes next.
  void after_stop(const std::shared_ptr<Transfer>& t) noexcept;
  // Sets `t` aside for its name's lookup; false for want of memory (noted
  // in it).
  bool set_aside_for_lookup(const std::shared_ptr<Transfer>& t) noexcept;
  // Starts the connect of `t`, or fails it.
  void begin_connect(const std::shared_ptr<Transfer>& t) noexcept;
  // After its connect moved: goes on waiting, goes again with the socket
  // that answered, or fails.
  void connect_moved(Transfer& t) noexcept;
  // Takes `t` out of the connecting ones; null when it is not there.
  std::shared_ptr<Transfer> take_connecting(Transfer& t) noexcept;
  // Whether a failed `t` is to wait for room: a descriptor was refused it,
  // and it has not gone again for that already.
  static bool wants_room_for(const Transfer& t, CURLcode rc) noexcept;

  CURLM* multi_ = nullptr;
  int open_errno_ = 0;  // why the last open() failed
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<std::shared_ptr<Transfer>> wanting_room_;
  std::vector<std::shared_ptr<Transfer>> wanting_lookup_;
  // The time-outs of those in `active_` that have one, in order.
  std::set<std::pair<Transfer::Clock::time_point, CURL*>> deadlines_;
  // Those whose connect the module makes, and when each is next due
  // (Transfer::connect_wake), in order.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> connecting_;
  std::set<std::pair<Transfer::Clock::time_point, Transfer*>> connect_wakes_;
};

}  // namespace veltrane::core
