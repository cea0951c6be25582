// The multi handle an exchange thread drives (threads.hpp).
//
// One per exchange thread, shared by the awaited calls of every client tied
// to that thread: libcurl's multi interface in its socket form. The sockets
// libcurl holds for its transfers are watched in an epoll set of the
// handle's own (socket_watch.hpp), which the thread's io_context watches as
// one descriptor, and the time-out libcurl asks for on a timer of that
// io_context; each call's own time-out on another timer, since libcurl's
// list of a transfer's timers may lose it. Each transfer runs on a kept
// connection of its own client
// (connection.hpp), so clients never share a connection; the handle costs
// its wake-up pair and its epoll set, three descriptors once per thread,
// whatever the number of clients.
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
#include "core/lookup.hpp"
#include "core/queued_step.hpp"
#include "core/socket_watch.hpp"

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
  // Runs `f` on the exchange thread: at once when called there, else
  // queued to it.
  template <class F>
  void on_thread(F f);

  // With drive_ held, on whichever thread: lends `t` its connection if it
  // has none, makes the multi handle if there is none, and starts it. On a
  // caller's thread (submit) libcurl sends the request there and then, and
  // the time-outs it asks for meanwhile leave the exchange thread asleep
  // (arm_timer keeps the wait it has armed).
  void begin(const std::shared_ptr<Transfer>& t);
  bool open_multi();
  void act(curl_socket_t fd, int event);
  void after_call();
  void after_step();
  void look_up();
  void looked_up(const std::shared_ptr<Transfer>& t, LookupResult result, std::uint64_t mark);
  struct LookupAnswer;
  static constexpr std::uint64_t kNoRoomRequest = ~std::uint64_t{0};  // parked for a lookup
  void resume_parked(std::uint64_t ticket, std::uint64_t mark) noexcept;
  void arm_park_timer() noexcept;
  void expire_parked() noexcept;
  void end_parked(const std::shared_ptr<Transfer>& t) noexcept;
  void expire_active();
  void retire() noexcept;
  void retire_if_timer_lost() noexcept;

  void step_all();

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*);
  static int on_timer(CURLM*, long timeout_ms, void* user);
  static int arm_timer(CURLM*, long timeout_ms, void* user);
  void wait_for_due();
  static void opened_fd(void* self, curl_socket_t fd, CURL* easy) noexcept;
  static void forget_fd(void* self, curl_socket_t fd) noexcept;
  static curl_socket_t connected_fd(void* self, CURL* easy, curl_socket_t handed, const std::string& ends) noexcept;
  void heed(const SocketWatch::Told& told) noexcept;
  void fail_unwatched(CURL* easy, int err) noexcept;

  // The sockets' watch (socket_watch.hpp): opened with the multi handle,
  // closed (every entry with it) when the handle retires.
  bool open_watch() noexcept;
  bool wait_for_events() noexcept;  // false when the wait cannot be queued
  void on_events();

  boost::asio::io_context::executor_type ex_;
  boost::asio::steady_timer timer_;
  CurlMulti multi_;
  bool timer_armed_ = false;     // timer_ has a wait that has not fired
  // When libcurl wants to be called for its time-out (none: it wants no
  // call). The wait armed may end sooner: it then waits on until this.
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::uint64_t timer_generation_ = 0;
  bool kick_ = false;             // libcurl asked for a zero time-out inside its call
  bool timer_lost_ = false;       // a time-out libcurl asked for is watched by nothing
  // Held by whichever thread drives libcurl and the state below: the
  // exchange thread in each of its steps, or a caller in begin (submit).
  std::mutex drive_;
  // Transfers waiting for room (after_step), with the count of requests
  // for room made, and the timer for the first of their time-outs.
  std::vector<std::shared_ptr<Transfer>> parked_;
  std::uint64_t room_tickets_ = 0;
  // A timer for the first of several time-outs, armed anew only for a
  // sooner one (arm_first).
  struct FirstDue {
    explicit FirstDue(const boost::asio::io_context::executor_type& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::uint64_t generation = 0;
    bool armed = false;  // a wait that has not fired
    void cancel() noexcept {
      timer.cancel();
      armed = false;
      ++generation;
    }
  };
  // Arms `due` for `at` unless it waits for no later already; `on_due`
  // runs under drive_ once it fires, unless armed anew meanwhile.
  void arm_first(FirstDue& due, Transfer::Clock::time_point at, void (ExchangeMulti::*on_due)()) noexcept;
  FirstDue park_due_;
  // The first time-out of the transfers in libcurl (CurlMulti::expire).
  FirstDue deadline_due_;
  // The sockets of the connects the module makes (connect.hpp), each
  // watched for writing on the reactor, by its own number (no duplicate),
  // from the moment the connect opens it until it closes it or hands it
  // over; `tag` tells a wait's completion from that of an earlier socket
  // under the same number.
  struct ConnectWatch {
    std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor;
    std::uint64_t tag = 0;
    void* who = nullptr;  // whose connect (CurlMulti::connect_ready)
  };
  std::unordered_map<int, ConnectWatch> connect_watches_;
  std::uint64_t connect_tags_ = 0;
  static int watch_connect(void* self, void* who, int fd) noexcept;
  static void unwatch_connect(void* self, int fd) noexcept;
  bool await_connect(int fd, ConnectWatch& w) noexcept;
  SocketWatch watch_;
};

}  // namespace veltrane::core
