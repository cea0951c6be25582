// The multi handle an exchange thread drives (threads.hpp).
//
// One per exchange thread, shared by the awaited calls of every client tied
// to that thread: libcurl's multi interface in its socket form, with the
// sockets and the timeout that libcurl asks for watched by the thread's
// io_context. Each transfer runs on a kept connection of its own client
// (connection.hpp), so clients never share a connection; the handle
// costs its wake-up pair once per thread, whatever the number of clients.
//
// A transfer started on the exchange thread (the client's own request
// coroutines run there) goes to libcurl at once; from elsewhere it is
// queued to the thread, except one started on its caller's thread while
// the exchange thread sleeps (threads.hpp, start_here): the caller hands it
// to libcurl itself, under the lock every step on the handle takes, and the
// exchange thread wakes only for the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/curl_multi.hpp"

namespace veltrane::core {

class ExchangeMulti : public std::enable_shared_from_this<ExchangeMulti> {
 public:
  // The one of the exchange thread that runs `ex`, in this fork generation
  // (made on first use; never freed). Throws when it cannot be made.
  static std::shared_ptr<ExchangeMulti> of(boost::asio::io_context::executor_type ex);

  explicit ExchangeMulti(boost::asio::io_context::executor_type ex);
  ExchangeMulti(const ExchangeMulti&) = delete;
  ExchangeMulti& operator=(const ExchangeMulti&) = delete;

  const boost::asio::io_context::executor_type& executor() const noexcept { return ex_; }

  // Runs `t` (its connection lent to it already, or lent on the thread).
  void submit(const std::shared_ptr<Transfer>& t);
  // Takes `t` out (it was cancelled, and completed already).
  void cancel(const std::shared_ptr<Transfer>& t);

 private:
  // One socket of libcurl's, watched in this handle's own epoll set
  // (`poller_`, which the reactor watches as one descriptor): libcurl's
  // own descriptor, never a duplicate, so that a call costs its socket's
  // descriptor alone, connecting included.
  // - libcurl 7.88 closes a connect attempt it gives up on without its
  //   close callback, says it no longer wants it watched only afterwards,
  //   when the number may name another file already, and may open the
  //   next address under the same number without ever naming it. So
  //   every socket its open callback opens is watched at once (for
  //   writing, as it connects), named by libcurl or not; an event for one
  //   it never named drives every transfer (its state changes are then
  //   named), and a number is acted on only while its socket is the one
  //   recorded (socket_id.hpp).
  // - Each entry is one-shot and carries a tag, never a pointer: an entry
  //   can outlive its socket (a forked child that holds the socket keeps
  //   it alive), and an event whose tag is not the one recorded for its
  //   number now is dropped.
  struct Watch {
    std::uint64_t id = 0;    // socket_identity() as it was first seen
    std::uint32_t tag = 0;   // in its entry's event data
    int want = 0;            // CURL_POLL_IN, _OUT or _INOUT
    bool announced = false;  // libcurl named it (else only opened it)
    bool armed = false;      // its entry waits for an event
    CURL* easy = nullptr;    // the transfer that opened it
  };

  // Runs `f` on the exchange thread: at once when called there, else
  // queued to it.
  template <class F>
  void on_thread(F f);

  // With drive_ held, on whichever thread: lends `t` its connection if it
  // has none, makes the multi handle if there is none, and starts it.
  void begin(const std::shared_ptr<Transfer>& t);
  void start_on_caller(const std::shared_ptr<Transfer>& t);
  bool open_multi();
  void act(curl_socket_t fd, int event);
  void after_call();
  void after_step();
  void look_up();
  void looked_up(const std::shared_ptr<Transfer>& t, const LookupResult& result, std::uint64_t mark);
  static constexpr std::uint64_t kNoRoomRequest = ~std::uint64_t{0};  // parked for a lookup
  void resume_parked(std::uint64_t ticket, std::uint64_t mark) noexcept;
  void arm_park_timer() noexcept;
  void expire_parked() noexcept;
  void retire() noexcept;
  void retire_if_timer_lost() noexcept;

  void act_all();

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*);
  static int on_timer(CURLM*, long timeout_ms, void* user);
  static int arm_timer(CURLM*, long timeout_ms, void* user);
  void wait_for_due();
  static void opened_fd(void* self, curl_socket_t fd, CURL* easy) noexcept;
  static void forget_fd(void* self, curl_socket_t fd) noexcept;
  void fail_unwatched(CURL* easy, int err) noexcept;

  // The epoll set: made with the multi handle, closed (every entry with
  // it) when the handle retires.
  bool open_poller() noexcept;
  void close_poller() noexcept;
  bool wait_for_events() noexcept;  // false when the wait cannot be queued
  void on_events();
  // Sets the entry of `fd` to what `w` wants (`op`: EPOLL_CTL_ADD or _MOD);
  // the errno when it cannot be.
  int arm(curl_socket_t fd, Watch& w, int op) noexcept;
  // Drops the record of `fd`; `deregister` when its socket is still open
  // and its entry must go.
  void drop(std::unordered_map<curl_socket_t, Watch>::iterator it, bool deregister) noexcept;
  // Forgets the sockets opened by transfers no longer here that libcurl
  // never named.
  void sweep_unannounced() noexcept;

  boost::asio::io_context::executor_type ex_;
  boost::asio::steady_timer timer_;
  CurlMulti multi_;
  bool timer_armed_ = false;     // timer_ has a wait that has not fired
  // When libcurl wants to be called for its time-out (none: it wants no
  // call). The wait armed may end sooner: it then waits on until this.
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::uint64_t timer_generation_ = 0;
  bool kick_ = false;             // libcurl asked for a zero time-out inside its call
  // Transfers whose connect attempt libcurl closed without a word inside
  // its call: every transfer takes a step once the call is over, while one
  // of them still runs.
  std::vector<CURL*> kick_all_;
  bool timer_lost_ = false;       // a time-out libcurl asked for is watched by nothing
  // Held by whichever thread drives libcurl and the state below: the
  // exchange thread in each of its steps, or a caller in start_on_caller.
  std::mutex drive_;
  // Transfers waiting for room (after_step), with the count of requests
  // for room made, and the timer for the first of their time-outs.
  std::vector<std::shared_ptr<Transfer>> parked_;
  std::uint64_t room_tickets_ = 0;
  boost::asio::steady_timer park_timer_;
  std::uint64_t park_generation_ = 0;
  bool park_armed_ = false;
  std::unordered_map<curl_socket_t, Watch> watched_;
  std::size_t unannounced_ = 0;  // records in watched_ libcurl never named
  int epfd_ = -1;
  std::optional<boost::asio::posix::stream_descriptor> poller_;
  std::uint64_t poller_generation_ = 0;
  bool polling_ = false;  // a wait on poller_ is queued
  std::uint32_t next_tag_ = 0;
};

}  // namespace veltrane::core
